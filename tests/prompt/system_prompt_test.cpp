/*
 * Builds system prompts through build_system_prompt from a PromptContext that points at a
 * throwaway workspace and home, then checks the order of the top-level parts and the text inside
 * them. The fixture gives every test a fresh directory tree and a fixed environment through
 * ScopedEnv, so locale, shell and signal mode always start the same. Each test then changes the
 * environment, writes files or edits the context before calling build(). Two helpers read the
 * result: top_level_tags splits the prompt into its parts, and section extracts the body of one
 * plain part. The last tests call the lower-level wrapping, tag, heading and file-reading helpers
 * directly.
 */
#include "prompt/system_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "prompt/skills.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // Puts back every variable touched through set. A saved string is written back, and a saved
  // absence unsets the variable again.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Only the first call for a name records the old value, so a test that sets one variable several
  // times, as the locale table does, still gets the pre-test value back. A nullopt value unsets
  // the variable.
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  // Original value of each touched variable; nullopt means it was unset before the test.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Creates missing parent directories first, so a test can write a deep path such as a skill's
// SKILL.md in one call. Binary mode writes the bytes exactly as given.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A workspace and a home base in a fresh directory, with a neutral environment.
class SystemPromptTest : public ::testing::Test {
 protected:
  // The root name joins the process id and the test name, so separate processes and separate tests
  // do not share a directory, and remove_all first clears what a previous run left. SetUp never
  // creates the session directory, so summary and plan files exist only where a test writes them.
  // Clearing the three locale variables makes the language en_US, and clearing TAVO_SIGNAL_MODE
  // keeps belief-awareness in the prompt.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tavo-prompt-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "home");
    context_.workspace = (root_ / "work").string();
    context_.home = (root_ / "home").string();
    context_.summary_path = (root_ / "session" / "summary.txt").string();
    context_.plan_path = (root_ / "session" / "plan.md").string();
    context_.plan_draft_path = (root_ / "session" / "plan.draft").string();
    env_.set("LC_ALL", std::nullopt);
    env_.set("LC_MESSAGES", std::nullopt);
    env_.set("LANG", std::nullopt);
    env_.set("SHELL", "/bin/bash");
    env_.set("TAVO_SIGNAL_MODE", std::nullopt);
  }
  // env_ restores the environment later, when the fixture object is destroyed.
  void TearDown() override { fs::remove_all(root_); }

  // Uses EXPECT because ASSERT cannot return from a helper that has a value. On a failed build it
  // returns an empty string, so the caller's checks fail instead of reading a missing value.
  std::string build() {
    auto prompt = build_system_prompt(context_);
    EXPECT_TRUE(prompt.ok()) << prompt.error();
    return prompt.ok() ? prompt.value() : std::string();
  }

  // The tags of the prompt's top-level parts, in order ("" for a named or empty part).
  std::vector<std::string> top_level_tags(const std::string& prompt) {
    // Walks the prompt part by part. A line that does not start with '<' counts as an empty part
    // and is recorded as "". A part whose opening tag has attributes is recorded as its tag plus
    // "*", so the plan part shows as "current-plan*".
    std::vector<std::string> tags;
    std::size_t at = 0;
    while (at <= prompt.size()) {
      if (prompt.compare(at, 1, "<") != 0) {  // an empty part
        tags.emplace_back();
        at = prompt.find('\n', at);
        if (at == std::string::npos) break;
        ++at;
        continue;
      }
      const std::size_t close = prompt.find('>', at);
      std::string opening = prompt.substr(at + 1, close - at - 1);
      const std::string tag = opening.substr(0, opening.find(' '));
      tags.push_back(opening.find(' ') == std::string::npos ? tag : tag + "*");
      // The search for the closing tag starts after the opening tag, so inner tags with other
      // names, such as the instruction-file entries, are skipped.
      const std::size_t end = prompt.find("\n</" + tag + ">", close);
      if (end == std::string::npos) break;
      // Worked number: for "rules", end indexes the line feed before the closing tag, and the line
      // feed, "</", the name and ">" take 1 + 2 + 5 + 1 = 9 characters, which is tag.size() + 4.
      at = end + tag.size() + 4;  // past "\n</tag>"
      if (at >= prompt.size()) break;
      ++at;  // the joining line feed
    }
    return tags;
  }

  // Matches only the first opening tag that has no attributes and is followed by a line feed. The
  // body starts tag.size() + 3 characters later. An absent section yields the literal missing
  // marker, and with no closing tag the rest of the prompt is returned.
  std::string section(const std::string& prompt, const std::string& tag) {
    const std::size_t start = prompt.find("<" + tag + ">\n");
    if (start == std::string::npos) return "<missing>";
    const std::size_t body = start + tag.size() + 3;
    return prompt.substr(body, prompt.find("\n</" + tag + ">", body) - body);
  }

  fs::path root_;
  PromptContext context_;
  ScopedEnv env_;
};

// Part order for the neutral fixture with no files or skills. Tests copy it and insert or erase
// entries to describe their own expected order.
const std::vector<std::string> kDefaultOrder = {
    "agent-identity", "environment",        "rules",           "verification-gate",  "belief-awareness",
    "stop-triggers",  "rationalization-table", "using-your-tools", "sub-agent-guidance", "todo-guidance",
    "plan-lifecycle-guidance", "causal-reasoning", "skill-index", "output-language"};

// The environment part reports en_US, the two fixture directories, linux and the shell set in
// SetUp.
TEST_F(SystemPromptTest, SectionsInOrderWithTheirFixedTexts) {
  const std::string prompt = build();
  EXPECT_EQ(top_level_tags(prompt), kDefaultOrder);
  EXPECT_EQ(section(prompt, "agent-identity"), "You are tavo, a lightweight coding agent that works in a terminal.");
  EXPECT_EQ(section(prompt, "environment"), "lang: en_US\npwd: " + context_.workspace + "\nhome: " + context_.home +
                                                "\nplatform: linux\nshell: /bin/bash");
  EXPECT_EQ(section(prompt, "rules"),
            "- Be concise and concrete. No pleasantries, no explanations unless asked. Raw results only.\n"
            "- Prefer safe, exact edits.\n- Report failures clearly.");
  EXPECT_EQ(section(prompt, "output-language"),
            "MUST use \"en_US\" for all output, including your Chain of Thought/reasoning/thinking! Never mix "
            "languages! Code, commands, and file content remain as-is.");
  EXPECT_THAT(section(prompt, "verification-gate"),
              ::testing::EndsWith("you are NOT verifying — you are guessing.\nGuessing is lying."));
  EXPECT_THAT(section(prompt, "using-your-tools"),
              ::testing::EndsWith("- For skills, first check the skill-index section, then use Skill(name) for the "
                                  "matching skill."));
  EXPECT_THAT(section(prompt, "stop-triggers"),
              ::testing::EndsWith("Any of these means: STOP. Analyze root cause before acting."));
}

// An empty LC_ALL is passed over, so LANG decides. The environment part drops the ".UTF-8"
// codeset, and both the identity text and the output-language text switch.
TEST_F(SystemPromptTest, ChineseLocaleSwitchesIdentityAndLanguage) {
  env_.set("LC_ALL", "");
  env_.set("LANG", "zh_CN.UTF-8");
  const std::string prompt = build();
  EXPECT_EQ(section(prompt, "agent-identity"), "你是 tavo，一个在终端中运行的轻量级编码智能体。");
  EXPECT_THAT(section(prompt, "environment"), ::testing::StartsWith("lang: zh_CN\n"));
  EXPECT_EQ(section(prompt, "output-language"),
            "再次强调：必须使用中文进行所有输出，包括你的思考过程（Chain of Thought/推理/thinking）！严禁在思考或回答中出现任何英文内容！");
}

// The rows show the rules prompt_language keeps. LC_ALL is checked before LC_MESSAGES, and
// LC_MESSAGES before LANG, with unset and empty values skipped. The codeset after '.' is dropped,
// while an '@' modifier is kept. C, C.UTF-8 and POSIX mean en_US and still end the search, so a
// LANG behind them goes unused. With nothing set, and for the last row, the result is en_US.
TEST_F(SystemPromptTest, LanguageFromTheLocaleVariables) {
  struct Case {
    std::optional<std::string> lc_all, lc_messages, lang;
    std::string language;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "en_US"},
      {std::nullopt, std::nullopt, "de_DE.UTF-8", "de_DE"},
      {"", "fr_FR.UTF-8", "zh_CN.UTF-8", "fr_FR"},
      {"C.UTF-8", std::nullopt, "zh_CN.UTF-8", "en_US"},
      {std::nullopt, std::nullopt, "C", "en_US"},
      {std::nullopt, "POSIX", "zh_CN", "en_US"},
      {std::nullopt, std::nullopt, "zh_TW.Big5", "zh_TW"},
      {std::nullopt, std::nullopt, "sr_RS@latin", "sr_RS@latin"},
      {std::nullopt, std::nullopt, "\xff\xfe", "en_US"},
  };
  // Each row sets all three variables, so nothing carries over from the previous row.
  for (const Case& c : cases) {
    env_.set("LC_ALL", c.lc_all);
    env_.set("LC_MESSAGES", c.lc_messages);
    env_.set("LANG", c.lang);
    EXPECT_EQ(prompt_language(), c.language) << c.lc_all.value_or("-") << " " << c.lc_messages.value_or("-") << " "
                                             << c.lang.value_or("-");
  }
}

// With SHELL unset, the environment part ends in the word unknown instead of a path.
TEST_F(SystemPromptTest, ShellUnknownWhenUnset) {
  env_.set("SHELL", std::nullopt);
  EXPECT_THAT(section(build(), "environment"), ::testing::EndsWith("\nshell: unknown"));
}

// Only belief-awareness disappears, and the rest keep their default order.
TEST_F(SystemPromptTest, SignalModeOffDropsOnlyTheBeliefSection) {
  env_.set("TAVO_SIGNAL_MODE", "off");
  std::vector<std::string> expected = kDefaultOrder;
  expected.erase(std::find(expected.begin(), expected.end(), "belief-awareness"));
  EXPECT_EQ(top_level_tags(build()), expected);
}

// Both workspace files are candidates, but only the first one found in priority order is read. The
// global file is looked up under .tavo in home. Its entry comes before the project's, and each is
// a named instruction-file entry.
TEST_F(SystemPromptTest, InstructionFilesGlobalThenProjectFirstFoundOnly) {
  write(root_ / "work" / "AGENTS.md", "project rules");
  write(root_ / "work" / "CLAUDE.md", "not used");
  write(root_ / "home" / ".tavo" / ".claude" / "CLAUDE.md", "global rules");
  const std::string prompt = build();
  EXPECT_EQ(section(prompt, "instruction-files"),
            "<instruction-file name=\"global\">\nglobal rules\n</instruction-file>\n"
            "<instruction-file name=\"project\">\nproject rules\n</instruction-file>");
  std::vector<std::string> expected = kDefaultOrder;
  // end() - 2 places the part between causal-reasoning and skill-index.
  expected.insert(expected.end() - 2, "instruction-files");
  EXPECT_EQ(top_level_tags(prompt), expected);
}

// Each row lists its files in priority order, so the first file is the expected pick. An empty
// directory gives nullopt.
TEST_F(SystemPromptTest, InstructionFileChoice) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"CLAUDE.md", ".claude/CLAUDE.md"}, "CLAUDE.md"},
      {{"AGENT.md", "CLAUDE.md"}, "AGENT.md"},
      {{".claude/CLAUDE.md"}, ".claude/CLAUDE.md"},
      {{"AGENTS.md", "AGENT.md", "CLAUDE.md"}, "AGENTS.md"},
  };
  for (const Case& c : cases) {
    // The row's index, taken as a pointer difference, gives each row its own directory, choice0 to
    // choice4.
    const fs::path dir = root_ / ("choice" + std::to_string(&c - cases));
    fs::create_directories(dir);
    for (const auto& file : c.files) write(dir / file, file);
    auto found = find_instruction_file(dir);
    EXPECT_EQ(found, c.chosen ? std::optional<fs::path>(dir / *c.chosen) : std::nullopt);
  }
  // A directory of that name does not count; a link to a file does.
  const fs::path dir = root_ / "links";
  // AGENTS.md here is a directory and is passed over. The symlinked AGENT.md points at a regular
  // file and is chosen.
  fs::create_directories(dir / "AGENTS.md");
  write(root_ / "target.md", "x");
  fs::create_symlink(root_ / "target.md", dir / "AGENT.md");
  EXPECT_EQ(find_instruction_file(dir), dir / "AGENT.md");
}

// A whitespace-only AGENTS.md gives no instruction-files part, yet its slot still leaves an empty
// line between causal-reasoning and skill-index.
TEST_F(SystemPromptTest, BlankInstructionFileLeavesAnEmptyLine) {
  write(root_ / "work" / "AGENTS.md", " \n\t\n");
  const std::string prompt = build();
  EXPECT_THAT(prompt, HasSubstr("</causal-reasoning>\n\n<skill-index>"));
  EXPECT_THAT(prompt, Not(HasSubstr("instruction-file")));
}

// A file the reader rejects fails the whole build, and the error names the file's path.
TEST_F(SystemPromptTest, UnreadableInstructionFileFailsTheBuild) {
  write(root_ / "work" / "AGENTS.md", "bad \xff bytes");
  auto prompt = build_system_prompt(context_);
  ASSERT_FALSE(prompt.ok());
  EXPECT_THAT(prompt.error(), HasSubstr((root_ / "work" / "AGENTS.md").string()));
}

TEST_F(SystemPromptTest, PlanSnapshotAndPlanPaths) {
  // The quote and '<' in a directory name exercise escaping. The current-plan name attribute holds
  // the entity-escaped path, while plan-lifecycle-guidance shows the raw path.
  context_.plan_path = (root_ / "se\"ss<ion" / "plan.md").string();
  write(context_.plan_path, "1. do it\n");
  write(context_.summary_path, "earlier work");
  const std::string prompt = build();
  // The plan keeps its own trailing line feed, so together with the wrapper's line feed a blank
  // line comes before the closing tag. current-plan and then context-snapshot sit just before
  // output-language.
  EXPECT_THAT(prompt, HasSubstr("<current-plan name=\"" + (root_ / "se&quot;ss&lt;ion" / "plan.md").string() +
                                "\">\n1. do it\n\n</current-plan>\n<context-snapshot>\nearlier work\n</context-snapshot>\n"
                                "<output-language>"));
  EXPECT_THAT(section(prompt, "plan-lifecycle-guidance"),
              ::testing::EndsWith("- PLAN_DRAFT_FILE: " + context_.plan_draft_path + "\n- PLAN_FILE: " +
                                  context_.plan_path));
  EXPECT_THAT(section(prompt, "plan-lifecycle-guidance"),
              ::testing::StartsWith("- **PLANNING WORKFLOW** — For complex multi-step tasks (3+ steps OR multi-file "
                                    "OR user requests planning)"));
}

// Empty plan paths show the not-set marker. A summary made only of blanks is left out, and with no
// plan path there is no current-plan part.
TEST_F(SystemPromptTest, EmptyPlanPathsShowNotSetAndBlankFilesAreLeftOut) {
  context_.plan_path.clear();
  context_.plan_draft_path.clear();
  write(context_.summary_path, "\n  \n");
  const std::string prompt = build();
  EXPECT_THAT(section(prompt, "plan-lifecycle-guidance"),
              ::testing::EndsWith("- PLAN_DRAFT_FILE: <not set>\n- PLAN_FILE: <not set>"));
  EXPECT_THAT(prompt, Not(HasSubstr("<context-snapshot>")));
  EXPECT_THAT(prompt, Not(HasSubstr("<current-plan")));
}

// The tdd file skill shares its name with a built-in and is not listed. The unreadable skill and
// the one reached through a directory symlink are not listed either.
TEST_F(SystemPromptTest, SkillIndexListsBuiltinsThenFileSkills) {
  const fs::path first = root_ / "work" / ".claude" / "skills";
  const fs::path second = root_ / "work" / "skills";
  write(first / "tdd" / "SKILL.md", "---\nname: tdd\ndescription: my own tdd\n---\n");
  write(first / "deploy" / "SKILL.md", "---\nname: deploy\ndescription: \"Deploy it\"\n---\nbody\n");
  fs::create_directories(first / "later");  // no SKILL.md here: the name stays free
  // With no front matter at the top, the expected description is the first line that is not a
  // heading, blank, fence or dashes, trimmed of blanks.
  write(second / "later" / "SKILL.md", "# Title\n\n```\n---\n  name: later  \nplain words\n");
  // A blank description gives the name alone, without a colon. The plain line that follows is not
  // used in its place.
  write(second / "empty" / "SKILL.md", "description:   \nplain\n");
  // The doubled single quotes on both sides are expected to be stripped.
  write(second / "quoted" / "SKILL.md", "description: ''single''\n");
  write(second / "broken" / "SKILL.md", "\xff");
  write(root_ / "elsewhere" / "linked" / "SKILL.md", "description: linked\n");
  fs::create_symlink(root_ / "elsewhere" / "linked", second / "linked");

  const std::string index = section(build(), "skill-index");
  std::vector<std::string> lines;
  for (const auto& skill : builtin_skills()) lines.push_back("- " + skill.name + ": " + skill.description);
  std::vector<std::string> got;
  std::size_t start = 0;
  // Splits on line feeds and keeps the last piece even when no line feed follows it.
  while (start <= index.size()) {
    const std::size_t end = index.find('\n', start);
    got.push_back(index.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The first four lines must be the built-ins in builtin_skills order. The assertion keeps the
  // iterator arithmetic in range.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4), lines);
  // Directory order is not sorted; compare the file-skill lines as a set.
  std::vector<std::string> file_lines(got.begin() + 4, got.end());
  EXPECT_THAT(file_lines, ::testing::UnorderedElementsAre("- deploy: Deploy it", "- later: name: later", "- empty",
                                                          "- quoted: single"));
}

// The ${TAVO_SKILL_DIR} placeholder is replaced by the skill's directory, which is also printed as
// its base directory. The built-in tdd gets a built-in marker and its stored content, and the
// entries follow the order of context_.skills.
TEST_F(SystemPromptTest, SelectedSkills) {
  write(root_ / "home" / ".claude" / "skills" / "deploy" / "SKILL.md", "run ${TAVO_SKILL_DIR}/go.sh");
  context_.skills = {"deploy", "tdd"};
  const std::string prompt = build();
  const std::string dir = (root_ / "home" / ".claude" / "skills" / "deploy").string();
  const auto tdd = find_builtin_skill("tdd");
  ASSERT_TRUE(tdd.has_value());
  EXPECT_EQ(section(prompt, "selected-skills"),
            "<skill name=\"deploy\">\nBase directory for this skill: " + dir + "\n\nrun " + dir +
                "/go.sh\n</skill>\n<skill name=\"tdd\">\nBase directory: <built-in>\n\n" + tdd->content + "\n</skill>");
  std::vector<std::string> expected = kDefaultOrder;
  // The selected-skills part goes just before output-language.
  expected.insert(expected.end() - 1, "selected-skills");
  EXPECT_EQ(top_level_tags(prompt), expected);
}

TEST_F(SystemPromptTest, MissingSelectedSkillFails) {
  context_.skills = {"nowhere"};
  auto prompt = build_system_prompt(context_);
  ASSERT_FALSE(prompt.ok());
  EXPECT_EQ(prompt.error(),
            "skill not found: nowhere (expected .claude/skills/nowhere/SKILL.md or ~/.claude/skills/nowhere/SKILL.md)");
}

// "# name" lines split the mission into sections. Text before the first heading is dropped and
// leading blank lines of a body are trimmed. "## still rules" and "#notaheading" stay body text,
// and a heading with a blank body adds nothing. A heading naming an existing plain part replaces
// that part's body in place, and the second rules heading leaves it unchanged.
TEST_F(SystemPromptTest, MissionReplacesAndAppendsSections) {
  write(context_.plan_path, "the plan");
  const fs::path mission = root_ / "mission.md";
  write(mission,
        "intro\n# rules\n\n  \nMission rules.\n## still rules\n# extra\nExtra text.\n# empty\n \n\n"
        "# output-language\nSpeak plainly.\n#notaheading\n# rules\nsecond copy\n# current-plan\nmission plan\n");
  context_.mission_path = mission.string();
  const std::string prompt = build();
  EXPECT_EQ(section(prompt, "rules"), "Mission rules.\n## still rules");
  EXPECT_EQ(section(prompt, "output-language"), "Speak plainly.\n#notaheading");
  EXPECT_EQ(section(prompt, "extra"), "Extra text.");
  EXPECT_EQ(section(prompt, "empty"), "<missing>");
  EXPECT_THAT(prompt, HasSubstr("\">\nthe plan\n</current-plan>"));
  std::vector<std::string> expected = kDefaultOrder;
  // The plan file's part has an attribute, so the mission's current-plan heading does not match it
  // and becomes a new plain part at the end.
  expected.insert(expected.end() - 1, "current-plan*");
  // Appended in heading order: extra, then rules' duplicate is a replacement, current-plan is new.
  expected.push_back("extra");
  expected.push_back("current-plan");
  EXPECT_EQ(top_level_tags(prompt), expected);
  EXPECT_THAT(prompt, Not(HasSubstr("second copy")));
}

// A new heading given twice is appended twice, and both copies carry the first text.
TEST_F(SystemPromptTest, MissionHeadingsAppendedTwiceTakeTheFirstText) {
  const fs::path mission = root_ / "mission.md";
  write(mission, "# extra\nfirst\n# extra\nsecond\n");
  context_.mission_path = mission.string();
  const std::string prompt = build();
  EXPECT_THAT(prompt, ::testing::EndsWith("</output-language>\n<extra>\nfirst\n</extra>\n<extra>\nfirst\n</extra>"));
}

// The message joins the mission path with the system error text.
TEST_F(SystemPromptTest, UnreadableMissionFails) {
  context_.mission_path = (root_ / "no-mission.md").string();
  auto prompt = build_system_prompt(context_);
  ASSERT_FALSE(prompt.ok());
  EXPECT_EQ(prompt.error(), "failed to read mission file " + *context_.mission_path + ": No such file or directory");
}

// A blank or empty body gives an empty string, which lets the part be dropped. The body goes in
// unescaped, while the name attribute escapes &, ", < and >. An empty name still adds the
// attribute.
TEST(WrapSection, FormsAndEscaping) {
  EXPECT_EQ(wrap_section("rules", "body"), "<rules>\nbody\n</rules>");
  EXPECT_EQ(wrap_section("rules", " \n\t"), "");
  EXPECT_EQ(wrap_section("rules", ""), "");
  EXPECT_EQ(wrap_section("skill", "<b>&", "a&\"<>"), "<skill name=\"a&amp;&quot;&lt;&gt;\">\n<b>&\n</skill>");
  EXPECT_EQ(wrap_section("skill", "x", ""), "<skill name=\"\">\nx\n</skill>");
}

// Leading white space is skipped, and only a plain opening tag yields a tag. Attributes, text with
// no '<', an unclosed tag or an empty string give nullopt. section_tags keeps only parts that have
// such a tag.
TEST(SectionTags, TagOfAPart) {
  EXPECT_EQ(section_tag("<rules>\nx\n</rules>"), "rules");
  EXPECT_EQ(section_tag("  \n<a-b>"), "a-b");
  EXPECT_EQ(section_tag("<current-plan name=\"p\">\nx"), std::nullopt);
  EXPECT_EQ(section_tag("rules"), std::nullopt);
  EXPECT_EQ(section_tag("<unclosed"), std::nullopt);
  EXPECT_EQ(section_tag(""), std::nullopt);
  EXPECT_EQ(section_tags({"<a>", "", "<b c>", "<d>"}), (std::vector<std::string>{"a", "d"}));
}

// A heading line starts, after blanks, with a single '#', a space and a non-blank name. The name
// is trimmed, including a trailing carriage return.
TEST(MissionHeadings, EveryHashBlankLine) {
  EXPECT_EQ(mission_headings("# one\n  #  two  \n## sub\n#three\n# \n#\n text # no\n# four\r"),
            (std::vector<std::string>{"one", "two", "four"}));
}

// Text comes back unchanged, outer blanks kept. Blank and missing files are ok with nullopt. Bad
// bytes and a directory path are errors.
TEST(ReadNonblankFile, Cases) {
  const fs::path dir = fs::temp_directory_path() / ("tavo-nonblank-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  write(dir / "text", "  keep me \n");
  write(dir / "blank", " \n ");
  write(dir / "bad", "\xc3");
  auto text = read_nonblank_file(dir / "text");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), std::optional<std::string>("  keep me \n"));
  EXPECT_EQ(read_nonblank_file(dir / "blank").value(), std::nullopt);
  EXPECT_EQ(read_nonblank_file(dir / "missing").value(), std::nullopt);
  EXPECT_FALSE(read_nonblank_file(dir / "bad").ok());
  EXPECT_FALSE(read_nonblank_file(dir).ok());  // a directory exists but is no text
  fs::remove_all(dir);
}

TEST(MissionReadError, Text) {
  EXPECT_EQ(mission_read_error("/m.md", "Permission denied"), "failed to read mission file /m.md: Permission denied");
}

}  // namespace
}  // namespace tavo
