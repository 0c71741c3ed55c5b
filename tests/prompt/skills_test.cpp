/*
 * Checks the skill catalog: the four built-in skills and their exact text, lookup of a built-in by
 * name, discovery of skill directories on disk, resolution of a name to its SKILL.md, and the
 * listing that combines built-in and file skills. A scratch fixture sets up a workspace and a home
 * directory, and each test creates only the skill roots and SKILL.md files its case needs. The
 * rules under test include root search order, first root wins for a repeated name, refusal of
 * names that could leave a root, front-matter parsing of descriptions, and tolerance of unreadable
 * or malformed files.
 */
#include "prompt/skills.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../config/test_env.h"

namespace tavo {
namespace {

using test_env::ScratchDir;
using test_env::write_text;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Entries follow the order builtin_skills returns and give each content's exact byte size, so any
// edit to a built-in skill's text must update its size here.
TEST(BuiltinSkills, NamesOrderSizesAndFrontMatter) {
  const struct {
    std::string name;
    std::size_t size;
    std::string title;
    std::vector<std::string> sections;
  } expected[] = {
      {"debugging", 2455, "# Systematic Debugging",
       {"## The Iron Law", "## Phase 1: Root Cause Investigation", "## Phase 2: Pattern Analysis",
        "## Phase 3: Hypothesis and Testing", "## Phase 4: Implementation",
        "## Red Flags — STOP and Return to Phase 1", "## Common Rationalizations"}},
      {"pre-code-check", 1170, "# Pre-Code Check",
       {"## The Iron Law", "## The Checklist", "## Red Flags"}},
      {"tdd", 2582, "# Test-Driven Development",
       {"## The Iron Law", "## The Cycle", "## Phase 1: Write the Failing Test",
        "## Phase 2: Make It Pass", "## Phase 3: Refactor", "## Adapting to Project Context",
        "## Red Flags", "## Common Rationalizations"}},
      {"verification", 1750, "# Verification Before Completion",
       {"## The Iron Law", "## The Gate", "## What Each Claim Requires", "## Red Flags",
        "## Rationalization Prevention"}},
  };
  const auto skills = builtin_skills();
  ASSERT_EQ(skills.size(), std::size(expected));
  for (std::size_t i = 0; i < skills.size(); ++i) {
    const auto& s = skills[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(s.name, e.name);
    EXPECT_EQ(s.content.size(), e.size);
    // Each content opens with a front matter repeating the struct's name and description, then a
    // blank line and the title heading.
    EXPECT_THAT(s.content, StartsWith("---\nname: " + s.name + "\ndescription: " + s.description +
                                      "\n---\n\n" + e.title + "\n"));
    // Content must end with a newline.
    EXPECT_EQ(s.content.back(), '\n');
    // No built-in may still contain the skill-directory placeholder.
    EXPECT_THAT(s.content, Not(HasSubstr(kSkillDirPlaceholder)));
    // Sections appear as whole lines, in order.
    std::size_t pos = 0;
    for (const auto& section : e.sections) {
      const std::size_t found = s.content.find("\n" + section + "\n", pos);
      EXPECT_NE(found, std::string::npos) << section;
      if (found != std::string::npos) pos = found + 1;
    }
  }
  EXPECT_EQ(skills[0].description,
            "Use when encountering any bug, test failure, or unexpected behavior, before proposing "
            "fixes");
  EXPECT_EQ(skills[1].description,
            "Use BEFORE touching any code — read context, search call sites, verify assumptions. "
            "Prevents blind edits.");
}

// Each law is its own paragraph, directly after the heading and one blank line, ending with a
// newline.
TEST(BuiltinSkills, IronLawLinesAreQuotedExactly) {
  const std::pair<std::string, std::string> laws[] = {
      {"debugging",
       "NO FIXES WITHOUT ROOT CAUSE INVESTIGATION FIRST. If you haven't completed Phase 1, you "
       "cannot propose fixes."},
      {"pre-code-check",
       "NO CODE CHANGES WITHOUT PRIOR SEARCH AND READ. If you haven't read the file and searched "
       "for all call sites, you cannot use Edit."},
      {"tdd",
       "IF YOU DIDN'T WATCH THE TEST FAIL, YOU DON'T KNOW IF IT TESTS THE RIGHT THING. Always see "
       "the red before the green."},
      {"verification",
       "NO COMPLETION CLAIMS WITHOUT FRESH VERIFICATION EVIDENCE. If you haven't run the "
       "verification command, you cannot claim it passes."},
  };
  for (const auto& [name, law] : laws) {
    auto skill = find_builtin_skill(name);
    ASSERT_TRUE(skill.has_value()) << name;
    EXPECT_THAT(skill->content, HasSubstr("## The Iron Law\n\n" + law + "\n"));
  }
}

// Lookup compares the whole name case-sensitively with no trimming, and the empty name matches
// nothing.
TEST(BuiltinSkills, LookupIsExact) {
  EXPECT_TRUE(find_builtin_skill("tdd").has_value());
  EXPECT_FALSE(find_builtin_skill("TDD").has_value());
  EXPECT_FALSE(find_builtin_skill(" tdd").has_value());
  EXPECT_FALSE(find_builtin_skill("").has_value());
}

// A workspace and a home base with skill directories made on demand.
class SkillDirs : public ::testing::Test {
 protected:
  // These only compute paths. SetUp creates just work and home, so any skill root exists only if a
  // test makes it.
  std::filesystem::path work() const { return dir_.path() / "work"; }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path claude() const { return work() / ".claude" / "skills"; }
  std::filesystem::path plain() const { return work() / "skills"; }
  std::filesystem::path home_claude() const { return home() / ".claude" / "skills"; }

  void SetUp() override {
    std::filesystem::create_directories(work());
    std::filesystem::create_directories(home());
  }
  // A skill is a directory named after it under a root, holding SKILL.md.
  static void skill(const std::filesystem::path& root, const std::string& name,
                    const std::string& text) {
    write_text(root / name / "SKILL.md", text);
  }

  ScratchDir dir_;
};

// Only roots that exist are returned, ordered workspace .claude/skills, then workspace skills,
// then home .claude/skills, regardless of the order in which they were created.
TEST_F(SkillDirs, RootsExistingInSearchOrder) {
  EXPECT_TRUE(skill_roots(work(), home()).empty());
  std::filesystem::create_directories(home_claude());
  std::filesystem::create_directories(plain());
  EXPECT_EQ(skill_roots(work(), home()), (std::vector{plain(), home_claude()}));
  std::filesystem::create_directories(claude());
  EXPECT_EQ(skill_roots(work(), home()), (std::vector{claude(), plain(), home_claude()}));
}

// A symbolic link to a directory counts as an existing root, and the returned path is the link's
// own path, not its target.
TEST_F(SkillDirs, RootReachedThroughASymbolicLinkCounts) {
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  std::filesystem::create_directories(work() / ".claude");
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", claude());
  EXPECT_EQ(skill_roots(work(), home()), std::vector{claude()});
}

TEST_F(SkillDirs, FindSkillFileTakesTheFirstRootThatHasTheFile) {
  std::filesystem::create_directories(claude() / "deploy");  // no SKILL.md here
  skill(plain(), "deploy", "plain");
  skill(home_claude(), "deploy", "home");
  const auto roots = skill_roots(work(), home());
  EXPECT_EQ(find_skill_file(roots, "deploy"), plain() / "deploy" / "SKILL.md");
  EXPECT_FALSE(find_skill_file(roots, "missing").has_value());
  EXPECT_FALSE(find_skill_file({}, "deploy").has_value());
}

TEST_F(SkillDirs, NamesThatLeaveTheRootsAreNeverFound) {
  // Files that the refused names would reach if they were joined as given.
  write_text(claude() / "SKILL.md", "root file");
  write_text(work() / ".claude" / "SKILL.md", "parent file");
  skill(claude(), "a", "nested");
  write_text(claude() / "a" / "b" / "SKILL.md", "deeper");
  const auto roots = skill_roots(work(), home());
  // Refused are empty, dot and dot-dot names, names containing a slash, absolute paths and names
  // with an embedded NUL. A name that merely starts with dots, like "..a", is allowed.
  const std::string names[] = {"", ".", "..", "a/b", "../skills/a", "/etc",
                               std::string("a\0b", 3)};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_safe_skill_name(name));
    EXPECT_FALSE(find_skill_file(roots, name).has_value());
  }
  // A single plain component still resolves, so the refusals above come from the name checks and
  // not from missing files.
  EXPECT_TRUE(find_skill_file(roots, "a").has_value());
  EXPECT_TRUE(is_safe_skill_name("..a"));
}

// The front matter must open on the very first line, though spaces around the dashes are allowed,
// and a closing line is optional. Keys and values are trimmed and CRLF endings are accepted.
// Double quotes are stripped before single ones, so the fourth case keeps its inner double quotes.
// An empty value, quoted or not, lets a later description line win. Text after the front matter
// never counts, and every miss gives "(no description)".
TEST(SkillListDescription, FrontMatterRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"---\nname: deploy\ndescription: \"Deploy it\"\n---\nbody", "Deploy it"},
      {"---\ndescription: 'single'\n---\n", "single"},
      {"---\ndescription: \"'both'\"\n---\n", "both"},
      {"---\ndescription: ''\"x\"''\n---\n", "\"x\""},  // quotes stripped double first
      {"  ---  \n  description:   spaced out  \n---\n", "spaced out"},
      {"---\r\ndescription: crlf\r\n---\r\n", "crlf"},
      {"---\ndescription:\ndescription: second\n---\n", "second"},
      {"---\ndescription: \"\"\ndescription: after empty quotes\n---\n", "after empty quotes"},
      {"---\nname: x\n---\ndescription: after the front matter\n", "(no description)"},
      {"description: no front matter\n", "(no description)"},
      {"\n---\ndescription: first line blank\n---\n", "(no description)"},
      {"", "(no description)"},
      {"---\nname: only\n", "(no description)"},
      {"---\ndescription: unclosed\n", "unclosed"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(skill_list_description(text), expected);
  }
}

// Listing with no skill roots: a 60-dash rule under the heading, each name indented three spaces
// and its description six, a blank line after every entry, and the load hint last.
const char kNoFileSkillsList[] =
    "BUILT-IN SKILLS\n"
    "------------------------------------------------------------\n"
    "   debugging\n"
    "      Use when encountering any bug, test failure, or unexpected behavior, before proposing "
    "fixes\n"
    "\n"
    "   pre-code-check\n"
    "      Use BEFORE touching any code — read context, search call sites, verify assumptions. "
    "Prevents blind edits.\n"
    "\n"
    "   tdd\n"
    "      Use when implementing any feature or bugfix, before writing implementation code — "
    "write the test first, watch it fail, then implement\n"
    "\n"
    "   verification\n"
    "      Use when about to claim work is complete, fixed, or passing, before committing — "
    "requires running verification commands and confirming output before making any success "
    "claims\n"
    "\n"
    "Load with --skill NAME or Skill(name).\n";

TEST_F(SkillDirs, ListWithoutSkillDirectories) {
  EXPECT_EQ(format_skill_list(work(), home()), kNoFileSkillsList);
}

// A file skill named like a built-in puts a marker in place of the first indent space on both of
// that built-in's lines, and its own description is never shown. Other file skills go under a
// separate heading as "name: description".
TEST_F(SkillDirs, ListMarksShadowedBuiltinsAndListsFileSkills) {
  skill(claude(), "tdd", "---\ndescription: my tdd\n---\n");
  skill(claude(), "deploy", "---\nname: deploy\ndescription: \"Deploy it\"\n---\n");
  skill(plain(), "plain", "no front matter\n");
  const std::string list = format_skill_list(work(), home());
  EXPECT_THAT(list, HasSubstr("\n▶  tdd\n▶     Use when implementing"));
  EXPECT_THAT(list, HasSubstr("\n   debugging\n      Use when encountering"));
  EXPECT_THAT(list, Not(HasSubstr("tdd: my tdd")));
  EXPECT_THAT(list, HasSubstr("\n\nFILESYSTEM SKILLS\n" + std::string(60, '-') + "\n"));
  EXPECT_THAT(list, HasSubstr("\n   deploy: Deploy it\n"));
  EXPECT_THAT(list, HasSubstr("\n   plain: (no description)\n"));
  EXPECT_THAT(list, ::testing::EndsWith("\n\nLoad with --skill NAME or Skill(name).\n"));
}

// A name belongs to the first root with a directory of that name, even one lacking SKILL.md. Later
// copies never show, and the empty directory itself is not listed either. Names starting with a
// dot and plain files are skipped.
TEST_F(SkillDirs, ListTakesTheFirstDirectoryOfANameOnly) {
  skill(claude(), "dup", "---\ndescription: from claude\n---\n");
  skill(plain(), "dup", "---\ndescription: from plain\n---\n");
  // A directory without SKILL.md still claims its name.
  std::filesystem::create_directories(claude() / "hidden-by-empty");
  skill(home_claude(), "hidden-by-empty", "---\ndescription: never listed\n---\n");
  // Hidden directories and plain files are not skills.
  skill(claude(), ".secret", "---\ndescription: hidden\n---\n");
  write_text(claude() / "file.md", "not a directory");
  const std::string list = format_skill_list(work(), home());
  EXPECT_THAT(list, HasSubstr("   dup: from claude\n"));
  EXPECT_THAT(list, Not(HasSubstr("from plain")));
  EXPECT_THAT(list, Not(HasSubstr("hidden-by-empty")));
  EXPECT_THAT(list, Not(HasSubstr("secret")));
  EXPECT_THAT(list, Not(HasSubstr("file.md")));
}

// The filesystem section and its heading appear only when some file skill does not shadow a
// built-in.
TEST_F(SkillDirs, ListOnlyShadowedFileSkillsShowsNoFileSection) {
  skill(home_claude(), "debugging", "---\ndescription: mine\n---\n");
  const std::string list = format_skill_list(work(), home());
  EXPECT_THAT(list, Not(HasSubstr("FILESYSTEM SKILLS")));
  EXPECT_THAT(list, HasSubstr("▶  debugging\n"));
}

// A description with bytes that are not valid UTF-8, and a SKILL.md that is a directory, each
// still list the skill with "(no description)" rather than failing the whole listing.
TEST_F(SkillDirs, ListSurvivesUnreadableAndInvalidFiles) {
  skill(claude(), "binary", "---\ndescription: \xff\xfe\n---\n");
  std::filesystem::create_directories(claude() / "dir-as-file" / "SKILL.md");
  const std::string list = format_skill_list(work(), home());
  EXPECT_THAT(list, HasSubstr("   binary: (no description)\n"));
  EXPECT_THAT(list, HasSubstr("   dir-as-file: (no description)\n"));
}

}  // namespace
}  // namespace tavo
