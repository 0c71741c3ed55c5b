/*
 * Lists and locates skills: four built-in texts compiled in as name, description and body, plus
 * SKILL.md files in per-skill directories under the skill roots. builtin_skills assembles each
 * built-in into a full SKILL.md text with front matter. skill_roots picks the existing roots in
 * search order, and find_skill_file resolves a name against them. format_skill_list walks the
 * roots first and records every directory name it accepts. Built-ins whose names were seen get the
 * shadow marker, and file entries with a built-in's name are left out of the filesystem section.
 */
#include "prompt/skills.h"

#include <fmt/format.h>

#include <cstdio>
#include <set>
#include <system_error>

#include "base/file_io.h"
#include "base/utf8.h"
#include "config/environment.h"
#include "base/unicode_space.h"

namespace tavo {

namespace {

// Views let the table be constexpr; builtin_skills copies the parts into owning strings.
struct BuiltinSkillText {
  std::string_view name;
  std::string_view description;
  std::string_view body;  // everything after the front matter and its blank line
};

// clang-format off
constexpr BuiltinSkillText kBuiltinSkills[] = {
    {"debugging",
     "Use when encountering any bug, test failure, or unexpected behavior, before proposing fixes",
     R"SKILL(# Systematic Debugging

## The Iron Law

NO FIXES WITHOUT ROOT CAUSE INVESTIGATION FIRST. If you haven't completed Phase 1, you cannot propose fixes.

## Phase 1: Root Cause Investigation

1. Read the error message and stack trace completely; note files, line numbers, codes.
2. Reproduce the failure reliably. If you cannot trigger it on demand, gather more data instead of guessing.
3. Check recent changes: the diff, new dependencies, configuration and environment differences.
4. Trace the bad value backwards through the call chain until you find where it first goes wrong.

## Phase 2: Pattern Analysis

1. Find similar code in the same codebase that works.
2. Compare the working and the broken case line by line; list every difference.
3. Read the reference implementation or documentation in full before applying a pattern.

## Phase 3: Hypothesis and Testing

1. State one hypothesis clearly: "X is the root cause because Y".
2. Test it with the smallest possible change, one variable at a time.
3. If it is confirmed, go to Phase 4. If not, form a new hypothesis; do not pile more fixes on top.
4. When you do not understand something, say so and investigate further.

## Phase 4: Implementation

1. Write a failing test that reproduces the bug before changing the code.
2. Make a single fix that addresses the root cause, not the symptom.
3. Verify: the new test passes and no other test breaks.
4. If three fixes have failed, stop and question the architecture before trying a fourth.

## Red Flags — STOP and Return to Phase 1

- "Quick fix for now, investigate later"
- "Just try changing X and see if it works"
- Making several changes at once and running the tests
- Proposing solutions before tracing the data flow
- "I don't fully understand, but this might work"
- Each fix reveals a new problem

## Common Rationalizations

| Excuse | Reality |
|---|---|
| "The issue is simple" | Simple issues have root causes too. |
| "It's an emergency, no time" | Systematic debugging is faster than guess-and-check thrashing. |
| "Let me try this first, then investigate" | The first fix sets the pattern; do it right from the start. |
| "I see the problem, let me fix it" | Seeing symptoms is not understanding the root cause. |
| "One more fix attempt" | Three or more failed fixes point to a design problem. |
)SKILL"},
    {"pre-code-check",
     "Use BEFORE touching any code — read context, search call sites, verify assumptions. Prevents blind edits.",
     R"SKILL(# Pre-Code Check

Every edit rests on assumptions about the code around it. Check them before you change anything.

## The Iron Law

NO CODE CHANGES WITHOUT PRIOR SEARCH AND READ. If you haven't read the file and searched for all call sites, you cannot use Edit.

## The Checklist

1. Read the whole function or section you will change, not only the lines you plan to edit.
2. Search for every caller and every use of the names you touch (Grep), including tests.
3. Check how similar code in the project does the same thing, and follow its conventions.
4. Confirm the types, signatures and return values you rely on by reading their definitions.
5. Decide how you will verify the change before you make it.
6. Note what else depends on the behaviour you change: configuration, stored data, other modules.

## Red Flags

- Editing a file you have not opened in this session
- Renaming or changing a signature without a search for its uses
- "I remember how this works"
- Guessing an import path, a field name or an API.
)SKILL"},
    {"tdd",
     "Use when implementing any feature or bugfix, before writing implementation code — write the test first, watch it fail, then implement",
     R"SKILL(# Test-Driven Development

Write the test first. Watch it fail. Write the smallest code that makes it pass. Then clean up.

## The Iron Law

IF YOU DIDN'T WATCH THE TEST FAIL, YOU DON'T KNOW IF IT TESTS THE RIGHT THING. Always see the red before the green.

## The Cycle

1. Red: write one small test for the next piece of behaviour.
2. Verify red: run it and confirm it fails for the expected reason.
3. Green: write the simplest code that makes it pass.
4. Verify green: run the test and the rest of the suite.
5. Refactor: improve names and structure while every test stays green.

## Phase 1: Write the Failing Test

1. Test one behaviour per test, with a name that says what should happen.
2. Use the real code paths; mock only what you cannot run (network, clock, randomness).
3. Run it. A test that passes at once tests existing behaviour or nothing at all: fix the test.
4. Make sure it fails because the feature is missing, not because of a typo or import error.

## Phase 2: Make It Pass

1. Write only the code the failing test demands; no extra options or features.
2. Run the test again and confirm it passes.
3. Run the whole suite; a change that breaks another test is not done.

## Phase 3: Refactor

1. Remove duplication, improve names, extract helpers.
2. Run the tests after each step; they must stay green.
3. Do not add behaviour while refactoring.

## Adapting to Project Context

- Find the project's test command and test layout first (look at existing tests and build files).
- Follow the existing test framework and style instead of introducing a new one.
- For a bug fix, the first test reproduces the bug.
- When a project has no tests yet, add the smallest test setup its language offers and keep it runnable with one short command.

## Red Flags

- Writing the implementation before the test
- A new test that passes on its first run
- "I'll add the tests afterwards"
- Changing a test so that wrong code passes.

## Common Rationalizations

| Excuse | Reality |
|---|---|
| "Too simple to test" | Simple code breaks too, and the test takes a minute. |
| "I'll test after" | Tests written afterwards pass at once and prove nothing. |
| "I already tested it manually" | Manual checks are not repeatable and miss cases. |
| "Deleting my untested code is wasteful" | Keeping code you cannot trust is the real waste. |
| "TDD slows me down" | Debugging untested code later costs more. |
)SKILL"},
    {"verification",
     "Use when about to claim work is complete, fixed, or passing, before committing — requires running verification commands and confirming output before making any success claims",
     R"SKILL(# Verification Before Completion

Claiming success without evidence is not efficiency, it is guessing. Evidence comes before every claim.

## The Iron Law

NO COMPLETION CLAIMS WITHOUT FRESH VERIFICATION EVIDENCE. If you haven't run the verification command, you cannot claim it passes.

## The Gate

Before saying that anything works, is fixed or is done:

1. Identify the command that proves the claim.
2. Run it now, in full.
3. Read the complete output and the exit status.
4. Check that the output really confirms the claim.
5. Only then make the claim, quoting the evidence.

## What Each Claim Requires

| Claim | Requires | Not sufficient |
|---|---|---|
| Tests pass | Test command output: 0 failures | An earlier run, "should pass" |
| Build succeeds | Build command: exit 0 | A linter passing |
| Bug fixed | The original symptom tested and gone | Code changed, assumed fixed |
| Requirements met | A line-by-line check against the task | Tests passing |

## Red Flags

- Words such as "should", "probably" or "seems to" in a result
- Satisfaction expressed before the verification ran
- Committing or reporting done without running the checks
- Trusting a report from a sub-agent without checking its changes yourself.
- Relying on a partial test run.

## Rationalization Prevention

| Excuse | Reality |
|---|---|
| "It should work now" | Run the verification. |
| "I'm confident" | Confidence is not evidence. |
| "Just this once" | No exceptions. |
| "The linter passed" | A linter is not a compiler or a test run. |
)SKILL"},
};
// clang-format on

constexpr std::string_view kBuiltinHeading = "BUILT-IN SKILLS\n";
constexpr std::string_view kFilesystemHeading = "FILESYSTEM SKILLS\n";
// Printed in front of both lines of a built-in whose name was also seen as a skill directory;
// other built-ins get a space there.
constexpr std::string_view kShadowMarker = "\u25b6";
constexpr std::string_view kNoDescription = "(no description)";
// Printed last, whether or not any file skill was found.
constexpr std::string_view kLoadHint = "Load with --skill NAME or Skill(name).\n";
// Number of '-' characters in the rule under each heading.
constexpr std::size_t kRuleWidth = 60;

// Strips every leading and trailing copy of c, not just one: "''x''" with '\'' gives "x".
std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Splits on '\n' only and always returns at least one element. "" gives one empty line; "a\nb\n"
// gives "a", "b" and a trailing empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// is_directory follows symbolic links. The error_code overload turns a missing or unreadable path
// into false instead of throwing.
bool is_dir_following_links(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// "name: description" lines of the file skills, in search order, first name wins.
// Also reports every name seen, so built-in skills can be marked as shadowed.
std::vector<std::string> collect_file_skills(const std::vector<std::filesystem::path>& roots,
                                             std::set<std::string>& seen) {
  std::vector<std::string> lines;
  for (const auto& root : roots) {
    std::error_code ec;
    // A root that cannot be opened is skipped. An error while advancing ends that root's listing
    // but keeps the entries already collected from it.
    std::filesystem::directory_iterator it(root, ec);
    if (ec) continue;
    // Entries come in the order the directory iterator yields them, which the standard leaves
    // unspecified, so the entries from one root are not sorted.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::filesystem::path dir = it->path();
      if (!is_dir_following_links(dir)) continue;
      std::string name = sanitize_utf8(dir.filename().string());
      // Empty and dot-prefixed directory names are not skills.
      if (name.empty() || name.front() == '.') continue;
      // insert returns false for a name already seen, so the first root wins:
      // <root>/.claude/skills beats <root>/skills, which beats the home root.
      if (!seen.insert(name).second) continue;
      const std::filesystem::path file = dir / kSkillFileName;
      std::error_code exists_ec;
      if (!std::filesystem::exists(file, exists_ec)) continue;
      auto text = read_file(file);
      // A file that cannot be read or is not valid UTF-8 is treated as empty and lists as "(no
      // description)".
      std::string content = text.ok() && is_valid_utf8(text.value()) ? text.value() : "";
      // Each entry is "name: description", the form that format_skill_list matches against
      // built-in names.
      lines.push_back(fmt::format("{}: {}", name, skill_list_description(content)));
    }
  }
  return lines;
}

}  // namespace

std::vector<BuiltinSkill> builtin_skills() {
  std::vector<BuiltinSkill> skills;
  skills.reserve(std::size(kBuiltinSkills));
  for (const auto& s : kBuiltinSkills) {
    // The content is rebuilt as a SKILL.md text: front matter with name and description, a blank
    // line, then the body. For the four built-ins, skill_list_description reads the same
    // description back from it.
    skills.push_back(BuiltinSkill{
        std::string(s.name), std::string(s.description),
        fmt::format("---\nname: {}\ndescription: {}\n---\n\n{}", s.name, s.description, s.body)});
  }
  return skills;
}

std::optional<BuiltinSkill> find_builtin_skill(std::string_view name) {
  // Builds the whole list on every call and moves out the first match; names are compared byte for
  // byte.
  for (auto& skill : builtin_skills()) {
    if (skill.name == name) return std::move(skill);
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> skill_roots(const std::filesystem::path& workspace_root,
                                               const std::filesystem::path& home) {
  const std::filesystem::path candidates[] = {
      workspace_root / ".claude" / "skills",
      workspace_root / "skills",
      home / ".claude" / "skills",
  };
  std::vector<std::filesystem::path> roots;
  for (const auto& dir : candidates) {
    // Candidates that do not exist or are not directories, after following links, are left out, so
    // callers iterate only real directories.
    if (is_dir_following_links(dir)) roots.push_back(dir);
  }
  return roots;
}

// Only these cases are refused; any other name, including one with spaces or a backslash, passes.
bool is_safe_skill_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> find_skill_file(const std::vector<std::filesystem::path>& roots,
                                                     std::string_view name) {
  // Checked before any path is built, so a refused name touches no file.
  if (!is_safe_skill_name(name)) return std::nullopt;
  for (const auto& root : roots) {
    std::filesystem::path file = root / std::string(name) / kSkillFileName;
    std::error_code ec;
    // is_regular_file follows links and yields false on error. A root whose <name> directory lacks
    // SKILL.md falls through to the next root.
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

std::string skill_list_description(std::string_view text) {
  // split_lines never returns an empty vector, so the front matter counts only when the first line
  // trims to exactly "---".
  const auto lines = split_lines(text);
  if (lines.empty() || trim_unicode_whitespace(lines[0]) != "---") return std::string(kNoDescription);
  constexpr std::string_view kKey = "description:";
  // Scans the front matter lines up to the closing "---"; a description: line after it is ignored.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = trim_unicode_whitespace(lines[i]);
    if (line == "---") break;
    // The key must start the trimmed line and is case-sensitive.
    if (line.substr(0, kKey.size()) != kKey) continue;
    // Double quotes are stripped before single ones: description: "'Fix bugs'" yields Fix bugs.
    std::string_view value = trim_char(trim_char(trim_unicode_whitespace(line.substr(kKey.size())), '"'), '\'');
    // An empty value does not end the search, so a later description: line in the front matter can
    // still supply one.
    if (!value.empty()) return std::string(value);
  }
  return std::string(kNoDescription);
}

std::string format_skill_list(const std::filesystem::path& workspace_root,
                              const std::filesystem::path& home) {
  // Filled by collect_file_skills with every non-hidden directory name it meets, before any
  // built-in is printed.
  std::set<std::string> seen;
  const std::vector<std::string> file_lines =
      collect_file_skills(skill_roots(workspace_root, home), seen);
  const std::vector<BuiltinSkill> builtins = builtin_skills();
  // One rule of 60 dashes and a newline, shared by both sections.
  const std::string rule = std::string(kRuleWidth, '-') + "\n";

  std::string out(kBuiltinHeading);
  out += rule;
  // Built-ins are always listed, in table order, whatever the disk holds.
  for (const auto& skill : builtins) {
    const std::string_view marker = seen.count(skill.name) ? kShadowMarker : " ";
    out += fmt::format("{}  {}\n", marker, skill.name);
    out += fmt::format("{}     {}\n", marker, skill.description);
    out += "\n";
  }

  std::vector<std::string_view> kept;
  for (const auto& line : file_lines) {
    bool shadows = false;
    for (const auto& skill : builtins) {
      // A file entry is dropped when it starts with a built-in's name and a colon. "debugging:
      // ..." is left out because the built-in line already carries the marker.
      const std::string prefix = skill.name + ":";
      if (line.compare(0, prefix.size(), prefix) == 0) shadows = true;
    }
    if (!shadows) kept.push_back(line);
  }
  // The filesystem section, heading included, is printed only when some file entry remains.
  if (!kept.empty()) {
    out += kFilesystemHeading;
    out += rule;
    // Kept entries are indented three spaces and printed in collection order.
    for (std::string_view line : kept) out += fmt::format("   {}\n", line);
    out += "\n";
  }
  out += kLoadHint;
  return out;
}

// Uses whatever working_dir_or_empty and home_base return as the workspace root and home. The text
// is written in one fwrite of its full size and flushed at once.
void list_skills() {
  const std::string text = format_skill_list(working_dir_or_empty(), home_base());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tavo
