/*
 * Assembles the model's system prompt as a list of tagged sections, each made by wrap_section, and
 * joins them with newlines. build_system_prompt first adds the fixed guidance sections in a set
 * order, with the identity and output-language texts chosen by the locale language. It then adds
 * sections read from disk: instruction files, the skill index, selected skills, the current plan
 * and the context snapshot. Last, a mission file can replace built sections by tag or append new
 * ones. Failures to read instruction, skill, plan, snapshot or mission files, or to list a skill
 * directory, abort the build with an error Result; files that are simply absent only leave their
 * section out.
 */
#include "prompt/system_prompt.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "config/sandbox_taint.h"
#include "prompt/skills.h"
#include "session/signal_mode.h"
#include "base/unicode_space.h"

namespace tavo {

namespace {

// ---- fixed section texts ------------------------------------------------------------

constexpr std::string_view kIdentityEnglish =
    "You are tavo, a lightweight coding agent that works in a terminal.";
// Used in place of the English identity when the prompt language starts with "zh".
constexpr std::string_view kIdentityChinese =
    "你是 tavo，一个在终端中运行的轻量级编码智能体。";
constexpr std::string_view kRulesText =
    "- Be concise and concrete. No pleasantries, no explanations unless asked. Raw results only.\n"
    "- Prefer safe, exact edits.\n"
    "- Report failures clearly.";
constexpr std::string_view kVerificationGateText =
    "BEFORE claiming any work is complete, fixed, or passing:\n"
    "1. IDENTIFY the verification command (test suite, build, lint, etc.)\n"
    "2. RUN it fresh and capture the FULL output\n"
    "3. READ the output — check exit code, count failures, read error lines\n"
    "4. STATE the result WITH evidence: pass/fail, how many tests, exit code\n"
    "If you skip any of these steps, you are NOT verifying — you are guessing.\n"
    "Guessing is lying.";
constexpr std::string_view kBeliefAwarenessText =
    "This agent has a belief tracking system that monitors tool execution quality.\n"
    "Every tool result raises or lowers a belief score between 0 and 1 that reflects how your work goes so far:\n"
    "- Successful, relevant results raise it; errors, repeated identical calls, failed checks and edit loops lower it.\n"
    "- When belief drops below 0.70, a [System note] may be appended as a user message\n"
    "- When belief drops below 0.30, the task may be aborted\n"
    "\n"
    "SIGNAL_RECOVERY mode:\n"
    "A user message beginning with \"[System note:\" is a control signal from the agent, not a request from the user. When you receive one:\n"
    "1. The FIRST tool call after the signal MUST inspect current state with Read, Grep, or Glob. Use Bash only for a focused verification or state command (such as git status or one failing test).\n"
    "2. The FIRST tool call after the signal MUST NOT be Edit or Write, even if you think you already know the fix\n"
    "3. State in one sentence what went wrong before you change anything.\n"
    "4. Then continue with one small, verified step at a time, and check the result of each step before the next one.\n"
    "Each repeated signal restarts rule 1 and rule 2: the first call after every new signal must again inspect state.\n"
    "\n"
    "How to keep belief high:\n"
    "- Read before you edit, and verify after every change.\n"
    "- Do not repeat a call that just failed; change the approach instead.\n"
    "- Keep edits small and targeted; many edits in a row without a test look like a loop.\n"
    "- When a command fails, read its full output before acting on it.\n"
    "- Prefer one precise search over many broad ones; irrelevant results do not help the score.";
constexpr std::string_view kStopTriggersText =
    "Stop and re-analyze when:\n"
    "- 3 consecutive tool calls returned Error:\n"
    "- You're about to make multiple changes before testing\n"
    "- A build or test failed but you skipped reading full output\n"
    "- You think \"should work now\" without doing fresh verification\n"
    "- You skipped TodoWrite because \"the task is simple\"\n"
    "Any of these means: STOP. Analyze root cause before acting.";
constexpr std::string_view kRationalizationTableText =
    "| Rationalization | Reality |\n"
    "|---|---|\n"
    "| \"One-file change, don't need Grep\" | Without searching you WILL miss call sites. Use Grep. |\n"
    "| \"I already know what that file says\" | Files change under you. Read it again right before editing it. |\n"
    "| \"It should work now\" | Only fresh verification output proves that it works. Run it once. |\n"
    "| \"That failure is unrelated\" | Prove it with the full output before moving on to anything else at all. |\n"
    "| \"Task is simple, skip TodoWrite\" | Simple tasks have order too. Write the checklist. |";
constexpr std::string_view kUsingYourToolsText =
    "- Default search flow: use Glob for file paths and Grep for file contents. Do not use Bash commands such as rg, grep, find, ls, or cat when Glob/Grep/Read can do the task.\n"
    "- Read a file before you Edit it, and edit with an old_string that is unique in the file; include enough surrounding lines to make it unique.\n"
    "- Prefer Edit for changes to existing files; use Write only for new files or complete rewrites of small files.\n"
    "- Use Bash for builds, tests, git and other commands that have no dedicated tool; keep commands non-interactive and give long-running commands a timeout that suits the work.\n"
    "- Use Python for short computations or data processing that would be awkward or fragile in the shell.\n"
    "- Use WebSearch to find pages and WebFetch to read a page when the answer is not in the workspace, such as documentation of a library's versions.\n"
    "- Use multiple tool calls in one response when they are independent.\n"
    "- After an Error: result, read the whole message and change the approach instead of repeating the same call with the same arguments.\n"
    "- For skills, first check the skill-index section, then use Skill(name) for the matching skill.";
constexpr std::string_view kSubAgentGuidanceText =
    "- **When to use**: independent pieces of work that can run in parallel, such as searching several areas of a large codebase, reviewing separate modules or investigating separate questions.\n"
    "- **When NOT to use**: small tasks, work that needs your current context, sequential steps that depend on each other, or changes that touch the same files as other work in progress.\n"
    "- **Prompt design**: a child starts with a blank slate. Give it the goal, the relevant path, the constraints, what is already known and the exact form of the answer you need.\n"
    "- **Result handling**: results arrive batched in one message, each in the form \"[sub-agent <id>] <status> (in=<n>, out=<n>)\" followed by lines \"Thinking: ...\" and \"Text: ...\". Check each result carefully before you rely on it.\n"
    "- **Parallelism**: start several sub-agents in one response when their tasks are independent; they run at the same time, and you wait until all of them have reported or the time limit has passed.\n"
    "- **Failure**: when a sub-agent fails or times out, read its status and either retry once more with a clearer, narrow prompt or do the work yourself. Never assume that a failed child did part of its work.\n"
    "- **Fork mode**: passing fork=true lets the child inherit parent session context, for follow-up work that needs what you already know; without it the child sees only its own prompt.";
constexpr std::string_view kTodoGuidanceText =
    "- Use TodoWrite for tasks with three or more steps, or when the user gives several tasks at one time.\n"
    "- Write the checklist before you start the work, not after.\n"
    "- Prefer exactly one in_progress item when work is actively underway.\n"
    "- Mark an item completed right after it is done and verified; do not batch up the completions.\n"
    "- Add new items when you discover more work; remove items that no longer apply at all.\n"
    "- Keep each item short, concrete and checkable, such as \"run the parser tests\" rather than \"make sure it works!\".\n"
    "- Skip TodoWrite only for a single trivial step; the checklist is shown to the user and is your record of progress.";
// Its two {} placeholders are filled in order by plan_section, with the draft path first and then
// the plan path. The text passes through fmt::format, so any literal brace added here must be
// doubled.
constexpr std::string_view kPlanLifecycleTemplate =
    "- **PLANNING WORKFLOW** — For complex multi-step tasks (3+ steps OR multi-file OR user requests planning), plan before you change anything.\n"
    "- Draft the plan in PLAN_DRAFT_FILE, never directly in PLAN_FILE. The draft keeps the prompt cache intact. Writing to PLAN_FILE immediately invalidates the system prompt cache.\n"
    "- Workflow:\n"
    "  1. Write the draft plan to PLAN_DRAFT_FILE with Edit (Write for a new file).\n"
    "  2. Show the plan to the user and ask for confirmation.\n"
    "  3. Treat every reply as revision feedback: update the draft and ask again, until the user confirms.\n"
    "  4. When the user cancels, clear the draft with Bash and stop planning.\n"
    "  5. When the user confirms, call PlanConfirm tool — this moves draft → PLAN_FILE and triggers a context compaction\n"
    "  6. Create a TodoWrite checklist from the confirmed plan.\n"
    "  7. Execute the checklist step by step, verifying each step.\n"
    "  8. When the work is done or the plan is obsolete, use PlanClear tool to clear plan and compact context\n"
    "- The plan and the to-do list are separate: the plan describes the approach and survives compaction; the to-do list tracks the steps of the current work.\n"
    "- The current plan, when there is one, appears in the current-plan section; follow it unless the user changes it.\n"
    "- Do not start a new plan while one is active; clear the old one first with PlanClear.\n"
    "- Keep the plan short and concrete: the goal, the files involved, the ordered steps and how each step will be verified. Do not paste longer code into the plan.\n"
    "- For small tasks, skip the plan and work directly with a TodoWrite checklist; planning is for work that needs agreement first.\n"
    "- PLAN_DRAFT_FILE: {}\n"
    "- PLAN_FILE: {}";
constexpr std::string_view kCausalReasoningText =
    "Before every code change, answer silently:\n"
    "1. What specific behavior will this change affect? (cause)\n"
    "2. What observable result do I expect? (effect)\n"
    "3. How will I verify the cause-effect link? (verify)\n"
    "\n"
    "If you cannot answer all three, DO NOT make the change.\n"
    "One change at a time — multiple changes confound causality.\n"
    "Verify immediately after each change to confirm cause-effect.";
// Inserted as-is without formatting, so unlike the template below it names no language and takes
// no placeholder.
constexpr std::string_view kOutputLanguageChinese =
    "再次强调：必须使用中文进行所有输出，包括你的思考过程（Chain of Thought/推理/thinking）！严禁在思考或回答中出现任何英文内容！";

// The one {} receives the language from prompt_language, e.g. "de_DE" from LANG=de_DE.UTF-8.
constexpr std::string_view kOutputLanguageTemplate =
    "MUST use \"{}\" for all output, including your Chain of Thought/reasoning/thinking! Never mix languages! "
    "Code, commands, and file content remain as-is.";
// The five placeholders are filled positionally by environment_section: language, workspace, home,
// platform, shell. The argument order there must match.
constexpr std::string_view kEnvironmentTemplate = "lang: {}\npwd: {}\nhome: {}\nplatform: {}\nshell: {}";
constexpr std::string_view kPlatform = "linux";
constexpr std::string_view kUnknownShell = "unknown";
constexpr std::string_view kPathNotSet = "<not set>";
constexpr std::string_view kDefaultLanguage = "en_US";
constexpr std::string_view kChinesePrefix = "zh";
// Used when a description was found; the name-only form below is used otherwise.
constexpr std::string_view kSkillIndexLine = "- {}: {}";
constexpr std::string_view kSkillIndexNameOnly = "- {}";
constexpr std::string_view kBuiltinSkillBody = "Base directory: <built-in>\n\n{}";
constexpr std::string_view kFileSkillBody = "Base directory for this skill: {}\n\n{}";
// The skill name appears three times, so the caller passes it three times.
constexpr std::string_view kSkillNotFound =
    "skill not found: {} (expected .claude/skills/{}/SKILL.md or ~/.claude/skills/{}/SKILL.md)";
constexpr std::string_view kMissionReadError = "failed to read mission file {}: {}";
constexpr std::string_view kReadError = "cannot read {}: {}";
constexpr std::string_view kListError = "cannot list skill directory {}: {}";
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
// The same prefix both finds mission headings and ends a mission section's body. A "## x" line
// does not start with "# ", so subheadings stay inside a body.
constexpr std::string_view kMissionHeading = "# ";

// Section tags.
constexpr std::string_view kTagIdentity = "agent-identity";
constexpr std::string_view kTagEnvironment = "environment";
constexpr std::string_view kTagRules = "rules";
constexpr std::string_view kTagVerification = "verification-gate";
constexpr std::string_view kTagBelief = "belief-awareness";
constexpr std::string_view kTagStopTriggers = "stop-triggers";
constexpr std::string_view kTagRationalization = "rationalization-table";
constexpr std::string_view kTagTools = "using-your-tools";
constexpr std::string_view kTagSubAgents = "sub-agent-guidance";
constexpr std::string_view kTagTodo = "todo-guidance";
constexpr std::string_view kTagPlan = "plan-lifecycle-guidance";
constexpr std::string_view kTagCausal = "causal-reasoning";
constexpr std::string_view kTagInstructionFiles = "instruction-files";
constexpr std::string_view kTagInstructionFile = "instruction-file";
constexpr std::string_view kTagSkillIndex = "skill-index";
constexpr std::string_view kTagSelectedSkills = "selected-skills";
constexpr std::string_view kTagSkill = "skill";
constexpr std::string_view kTagCurrentPlan = "current-plan";
constexpr std::string_view kTagContextSnapshot = "context-snapshot";
constexpr std::string_view kTagOutputLanguage = "output-language";
// Values of the name attribute on the per-file instruction sections.
constexpr std::string_view kGlobalInstructions = "global";
constexpr std::string_view kProjectInstructions = "project";

// Checked in this order, and the first one set and non-empty wins, so LC_ALL overrides
// LC_MESSAGES, which overrides LANG.
constexpr const char* kLanguageVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

// ---- small helpers ---------------------------------------------------------------------

std::string_view trim(std::string_view text) { return trim_unicode_whitespace(text); }

// True for the empty string as well as for text made only of white space.
bool is_blank(std::string_view text) { return trim(text).empty(); }

// A file's whole text; the error is the reason alone (the caller adds the path). Only a
// regular file of bounded size is read: a FIFO or device never blocks or floods the start.
Result<std::string> read_text(const std::filesystem::path& path, LinkPolicy links = LinkPolicy::Follow) {
  BoundedRead read = read_regular_file(path, kSmallFileMaxBytes, links);
  if (!read.ok()) return make_error(std::move(read.reason));
  // The UTF-8 check comes after the bounded read, so an oversized or non-text file fails with a
  // bare reason and no path.
  if (!is_valid_utf8(read.text)) return make_error(std::string(kInvalidUtf8));
  return std::move(read.text);
}

// Adds the path to the reason, e.g. "cannot read <dir>/AGENTS.md: <reason>". Used where a failed
// read must abort the whole build.
Result<std::string> read_text_or_fail(const std::filesystem::path& path, LinkPolicy links = LinkPolicy::Follow) {
  auto text = read_text(path, links);
  if (!text.ok()) return make_error(fmt::format(fmt::runtime(kReadError), path.string(), text.error()));
  return text;
}

// An unset variable and one whose bytes are not valid UTF-8 both count as absent, so callers fall
// back to their defaults.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The search resumes after the inserted text, so a replacement containing `from` is not matched
// again. For "&" → "&amp;" on "a&b&", the first hit is at 1 and the next search starts at 6,
// finding the & at 7. Without this the loop would never end. An empty `from` returns early because
// it would match at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Always returns at least one element: "" gives {""} and "a\nb\n" gives {"a", "b", ""}. The pieces
// are views into `text`, so the text must outlive the result.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, feed - start));
    start = feed + 1;
  }
}

// Places the separator only between parts, and empty parts still count, so an empty part adds a
// bare separator.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// ---- sections ------------------------------------------------------------------------

std::string environment_section(const PromptContext& context, const std::string& language) {
  // An unset or non-UTF-8 SHELL shows as "unknown". The workspace and home paths are inserted
  // exactly as given.
  const std::string shell = environment_text("SHELL").value_or(std::string(kUnknownShell));
  return wrap_section(kTagEnvironment, fmt::format(fmt::runtime(kEnvironmentTemplate), language, context.workspace,
                                                   context.home, kPlatform, shell));
}

std::string plan_section(const PromptContext& context) {
  // An empty path prints "<not set>", so the section body is never blank and the plan section is
  // always present.
  auto or_not_set = [](const std::string& path) { return path.empty() ? std::string(kPathNotSet) : path; };
  return wrap_section(kTagPlan, fmt::format(fmt::runtime(kPlanLifecycleTemplate), or_not_set(context.plan_draft_path),
                                            or_not_set(context.plan_path)));
}

// The instruction-files part, or nothing when no instruction file exists.
Result<std::optional<std::string>> instruction_files_section(const PromptContext& context) {
  // The global file under home/.tavo comes before the project file in the workspace. Each place
  // contributes at most one file, the first match in find_instruction_file.
  std::vector<std::string> sections;
  const std::pair<std::filesystem::path, std::string_view> places[] = {
      {std::filesystem::path(context.home) / ".tavo", kGlobalInstructions},
      {std::filesystem::path(context.workspace), kProjectInstructions},
  };
  for (const auto& [directory, name] : places) {
    auto file = find_instruction_file(directory);
    if (!file) continue;
    // A file flagged by is_tainted is left out with a warning on stderr and the build continues. A
    // file that exists but cannot be read aborts it instead.
    if (is_tainted(file->string())) {
      std::fputs(tainted_warning(file->string()).c_str(), stderr);
      continue;
    }
    auto text = read_text_or_fail(*file);
    if (!text.ok()) return make_error(text.error());
    // The attribute value "global" or "project" tells the two files apart inside the outer
    // section.
    sections.push_back(wrap_section(kTagInstructionFile, text.value(), name));
  }
  if (sections.empty()) return std::optional<std::string>();
  return std::optional<std::string>(wrap_section(kTagInstructionFiles, join(sections, "\n")));
}

// The description of a skill in the index: its "description:" line (quotes removed),
// else its first plain line.
std::optional<std::string> index_description(std::string_view text) {
  // The first "description:" line wins wherever it appears, even after a plain line. Only when
  // there is none does the first plain line count. A value that is empty once its quotes are
  // stripped, such as description: "", returns nothing, so the name-only index line is used.
  std::optional<std::string_view> plain;
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    if (line.empty()) continue;
    if (line.starts_with("description:")) {
      std::string_view value = trim(line.substr(std::string_view("description:").size()));
      // Strips every leading and trailing copy of the opening quote character only, e.g. "Run
      // tests" becomes Run tests, and "'x'" keeps its inner single quotes as 'x'.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
        const char quote = value.front();
        while (!value.empty() && value.front() == quote) value.remove_prefix(1);
        while (!value.empty() && value.back() == quote) value.remove_suffix(1);
      }
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    // Headings, "---" lines and code fences are skipped, but other front-matter lines are not: a
    // file holding only "---", "name: x", "---" yields "name: x".
    if (!plain && !line.starts_with('#') && line != "---" && !line.starts_with("```")) plain = line;
  }
  if (plain) return std::string(*plain);
  return std::nullopt;
}

// Built-in skills are listed first with their own descriptions. Directories under each skill root
// follow in root order, and a name already listed is skipped, so the first occurrence wins.
Result<std::optional<std::string>> skill_index_section(const PromptContext& context) {
  std::vector<std::string> lines;
  std::set<std::string> listed;
  for (const BuiltinSkill& skill : builtin_skills()) {
    lines.push_back(fmt::format(fmt::runtime(kSkillIndexLine), skill.name, skill.description));
    listed.insert(skill.name);
  }
  for (const auto& root : skill_roots(context.workspace, context.home)) {
    std::error_code error;
    std::filesystem::directory_iterator entries(root, error);
    if (error) return make_error(fmt::format(fmt::runtime(kListError), root.string(), error.message()));
    // Increments with an error_code so failures are reported rather than thrown. An error left by
    // the final increment ends the loop, which is why error is checked again after it.
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (error) return make_error(fmt::format(fmt::runtime(kListError), root.string(), error.message()));
      // symlink_status does not follow links, so a symbolic link to a directory has type symlink
      // and is skipped.
      const std::filesystem::file_status status = it->symlink_status(error);
      if (error) return make_error(fmt::format(fmt::runtime(kListError), root.string(), error.message()));
      if (status.type() != std::filesystem::file_type::directory) continue;
      std::string name = it->path().filename().string();
      if (listed.contains(name)) continue;
      auto text = read_text(it->path() / kSkillFileName);
      // The name is recorded only after the skill file is read, so an unreadable file does not
      // hide a same-named directory under a later root.
      if (!text.ok()) continue;  // its name stays free for a later directory
      listed.insert(name);
      auto description = index_description(text.value());
      lines.push_back(description ? fmt::format(fmt::runtime(kSkillIndexLine), name, *description)
                                  : fmt::format(fmt::runtime(kSkillIndexNameOnly), name));
    }
    if (error) return make_error(fmt::format(fmt::runtime(kListError), root.string(), error.message()));
  }
  if (lines.empty()) return std::optional<std::string>();
  return std::optional<std::string>(wrap_section(kTagSkillIndex, join(lines, "\n")));
}

// Names keep the order given and are not de-duplicated, so a name selected twice appears twice. A
// built-in skill takes precedence over a skill file of the same name. A name found nowhere aborts
// the whole build.
Result<std::optional<std::string>> selected_skills_section(const PromptContext& context) {
  if (context.skills.empty()) return std::optional<std::string>();
  std::vector<std::string> sections;
  const auto roots = skill_roots(context.workspace, context.home);
  for (const std::string& name : context.skills) {
    if (auto builtin = find_builtin_skill(name)) {
      std::string text = builtin->content;
      // The placeholder in built-in text becomes kBuiltinSkillDir, while file skills get their own
      // directory below.
      replace_all(text, kSkillDirPlaceholder, kBuiltinSkillDir);
      sections.push_back(wrap_section(kTagSkill, fmt::format(fmt::runtime(kBuiltinSkillBody), text), builtin->name));
      continue;
    }
    auto file = find_skill_file(roots, name);
    if (!file) return make_error(fmt::format(fmt::runtime(kSkillNotFound), name, name, name));
    auto text = read_text_or_fail(*file);
    if (!text.ok()) return make_error(text.error());
    // The skill file's parent, e.g. <root>/lint/ for <root>/lint/SKILL.md, is both substituted
    // into the text and stated in the body header.
    const std::string directory = file->parent_path().string();
    replace_all(text.value(), kSkillDirPlaceholder, directory);
    sections.push_back(
        wrap_section(kTagSkill, fmt::format(fmt::runtime(kFileSkillBody), directory, text.value()), name));
  }
  return std::optional<std::string>(wrap_section(kTagSelectedSkills, join(sections, "\n")));
}

// The text under the first line "# {heading}" up to the next "# " line, leading blank
// lines dropped; nothing when there is no such line or no text under it.
std::optional<std::string> mission_section_text(const std::vector<std::string_view>& lines,
                                                const std::string& heading) {
  // The trimmed line must equal "# " plus the heading exactly. Only the first matching line is
  // used.
  const std::string wanted = std::string(kMissionHeading) + heading;
  std::size_t index = 0;
  while (index < lines.size() && trim(lines[index]) != wanted) ++index;
  if (index == lines.size()) return std::nullopt;
  ++index;
  while (index < lines.size() && is_blank(lines[index])) ++index;
  std::vector<std::string> body;
  for (; index < lines.size() && !trim(lines[index]).starts_with(kMissionHeading); ++index) {
    body.emplace_back(lines[index]);
  }
  // A heading followed directly by another "# " line or the end of the file yields nothing, and
  // the mission then leaves that section untouched.
  if (body.empty()) return std::nullopt;
  return join(body, "\n");
}

// Each mission heading with a body becomes a section whose tag is the heading text, not escaped.
// If a built section has that tag, it is replaced in place, keeping its position. Otherwise the
// new section goes at the end. For example, "# rules" replaces the rules section and "# deploy"
// appends <deploy>.
Result<void> apply_mission(const std::string& path, std::vector<std::string>& parts) {
  auto text = read_text(path);
  if (!text.ok()) return make_error(mission_read_error(path, text.error()));
  // Taken before any change. section_tag rejects tags containing a space, so sections written with
  // a name attribute, such as current-plan, are never replaced; a mission heading with their tag
  // is appended instead.
  const std::vector<std::string> built_tags = section_tags(parts);
  const std::vector<std::string_view> lines = split_lines(text.value());
  for (const std::string& heading : mission_headings(text.value())) {
    auto body = mission_section_text(lines, heading);
    if (!body) continue;
    std::string part = wrap_section(heading, *body);
    bool replaced = false;
    if (std::find(built_tags.begin(), built_tags.end(), heading) != built_tags.end()) {
      for (std::string& existing : parts) {
        if (section_tag(existing) == heading) {
          existing = std::move(part);
          replaced = true;
          break;
        }
      }
    }
    // Also covers a heading found in built_tags whose part was already replaced earlier in this
    // loop.
    if (!replaced) parts.push_back(std::move(part));
  }
  return {};
}

}  // namespace

// Only the name is escaped, and "&" goes first so the entities added afterwards are not escaped
// again. For example, a"b becomes name="a&quot;b". The tag and body are inserted raw.
std::string wrap_section(std::string_view tag, std::string_view body, std::optional<std::string_view> name) {
  // Returning the empty string lets callers push the result without checking, at the cost of an
  // empty part.
  if (is_blank(body)) return std::string();
  std::string out = "<";
  out += tag;
  if (name) {
    std::string escaped(*name);
    replace_all(escaped, "&", "&amp;");
    replace_all(escaped, "\"", "&quot;");
    replace_all(escaped, "<", "&lt;");
    replace_all(escaped, ">", "&gt;");
    out += " name=\"";
    out += escaped;
    out += '"';
  }
  out += ">\n";
  out += body;
  out += "\n</";
  out += tag;
  out += '>';
  return out;
}

std::optional<std::filesystem::path> find_instruction_file(const std::filesystem::path& directory) {
  // The array order sets precedence, so AGENTS.md beats CLAUDE.md in the same directory.
  for (const char* name : kInstructionFileNames) {
    std::error_code error;
    const std::filesystem::path candidate = directory / name;
    // Errors such as denied access count as "not this file", and the next name is tried.
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

// A session file (plan, summary): never read through a link, which a tool could have put there.
Result<std::optional<std::string>> read_nonblank_file(const std::filesystem::path& path) {
  // An empty path makes symlink_status fail, so an unset plan or summary path gives no section. A
  // dangling link still exists at this step and then fails under LinkPolicy::Refuse, which aborts
  // the build.
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::exists(status)) return std::optional<std::string>();
  auto text = read_text_or_fail(path, LinkPolicy::Refuse);
  if (!text.ok()) return make_error(text.error());
  if (is_blank(text.value())) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text.value()));
}

std::vector<std::string> mission_headings(std::string_view text) {
  std::vector<std::string> headings;
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    // A lone "# " trims to "#" and is skipped, as is "## x". Repeated headings are all kept, in
    // file order.
    if (!line.starts_with(kMissionHeading)) continue;
    const std::string_view heading = trim(line.substr(kMissionHeading.size()));
    if (!heading.empty()) headings.emplace_back(heading);
  }
  return headings;
}

std::optional<std::string> section_tag(std::string_view part) {
  part = trim(part);
  // For "<rules>\n..." this gives "rules". For an empty part it gives nothing, and "<>" gives the
  // empty tag.
  if (!part.starts_with('<')) return std::nullopt;
  const std::size_t close = part.find('>');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view tag = part.substr(1, close - 1);
  if (tag.find(' ') != std::string_view::npos) return std::nullopt;
  return std::string(tag);
}

std::vector<std::string> section_tags(const std::vector<std::string>& parts) {
  std::vector<std::string> tags;
  for (const std::string& part : parts) {
    // Keeps the order of parts and leaves out parts without a plain tag.
    if (auto tag = section_tag(part)) tags.push_back(std::move(*tag));
  }
  return tags;
}

std::string mission_read_error(std::string_view path, std::string_view error) {
  return fmt::format(fmt::runtime(kMissionReadError), path, error);
}

std::string prompt_language() {
  for (const char* name : kLanguageVariables) {
    auto value = environment_text(name);
    if (!value || value->empty()) continue;
    // "de_DE.UTF-8" gives "de_DE". A value without '.' is kept whole because find returns npos.
    std::string language = value->substr(0, value->find('.'));
    // "C.UTF-8" is cut to "C" here and so also maps to the default.
    if (language == "C" || language == "POSIX") return std::string(kDefaultLanguage);
    return language;
  }
  return std::string(kDefaultLanguage);
}

Result<std::string> build_system_prompt(const PromptContext& context) {
  const std::string language = prompt_language();
  // Any "zh" locale, e.g. "zh_CN" or "zh_TW", switches the identity and output-language texts to
  // Chinese.
  const bool chinese = language.starts_with(kChinesePrefix);
  std::vector<std::string> parts;
  parts.push_back(wrap_section(kTagIdentity, chinese ? kIdentityChinese : kIdentityEnglish));
  parts.push_back(environment_section(context, language));
  parts.push_back(wrap_section(kTagRules, kRulesText));
  parts.push_back(wrap_section(kTagVerification, kVerificationGateText));
  // The belief section appears only in signal mode and then sits between the verification gate and
  // the stop triggers.
  if (signal_mode_enabled()) parts.push_back(wrap_section(kTagBelief, kBeliefAwarenessText));
  parts.push_back(wrap_section(kTagStopTriggers, kStopTriggersText));
  parts.push_back(wrap_section(kTagRationalization, kRationalizationTableText));
  parts.push_back(wrap_section(kTagTools, kUsingYourToolsText));
  parts.push_back(wrap_section(kTagSubAgents, kSubAgentGuidanceText));
  parts.push_back(wrap_section(kTagTodo, kTodoGuidanceText));
  parts.push_back(plan_section(context));
  parts.push_back(wrap_section(kTagCausal, kCausalReasoningText));

  // These disk-driven sections come after all fixed ones. Their errors already name the path and
  // are passed on unchanged.
  auto instructions = instruction_files_section(context);
  if (!instructions.ok()) return make_error(instructions.error());
  if (instructions.value()) parts.push_back(std::move(*instructions.value()));

  auto index = skill_index_section(context);
  if (!index.ok()) return make_error(index.error());
  if (index.value()) parts.push_back(std::move(*index.value()));

  auto selected = selected_skills_section(context);
  if (!selected.ok()) return make_error(selected.error());
  if (selected.value()) parts.push_back(std::move(*selected.value()));

  auto plan = read_nonblank_file(context.plan_path);
  if (!plan.ok()) return make_error(plan.error());
  // Named by the plan path. Because it carries a name attribute, a mission cannot replace it.
  if (plan.value()) parts.push_back(wrap_section(kTagCurrentPlan, *plan.value(), context.plan_path));

  auto snapshot = read_nonblank_file(context.summary_path);
  if (!snapshot.ok()) return make_error(snapshot.error());
  if (snapshot.value()) parts.push_back(wrap_section(kTagContextSnapshot, *snapshot.value()));

  // Added after every other built section so a mission heading "output-language" can still replace
  // it.
  parts.push_back(wrap_section(kTagOutputLanguage, chinese ? std::string(kOutputLanguageChinese)
                                                           : fmt::format(fmt::runtime(kOutputLanguageTemplate), language)));

  // Applied last so the mission sees every built tag. A mission path that cannot be read fails the
  // whole build with a mission-specific message.
  if (context.mission_path) {
    if (auto applied = apply_mission(*context.mission_path, parts); !applied.ok()) return make_error(applied.error());
  }
  // Sections are separated by a single newline, and any empty part adds one more.
  return join(parts, "\n");
}

}  // namespace tavo
