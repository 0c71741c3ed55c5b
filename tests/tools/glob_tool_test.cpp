/*
 * Tests the glob tool inside a git repository that is built fresh for each test, with the working
 * directory moved into it. The tests check path listing, ordering, filtering, the output cap and
 * error texts. Expected orders are not fixed strings: they come from ripgrep's single-threaded
 * file listing of the same tree, so the tool must list files in that walk order. A separate table
 * checks glob_base_directory, which picks the literal directory a pattern's walk starts from. It
 * also covers how backslash escapes turn wildcards and separators into plain text.
 */
#include "tools/glob_tool.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "search_fixture.h"

namespace tavo {
namespace {

using search_test::PrivateHome;
using search_test::run_command;
using search_test::ScopedCwd;
using search_test::shell_quote;
using search_test::split_lines;
using search_test::TempTree;

class GlobToolTest : public testing::Test {
 protected:
  void SetUp() override {
    // The repository gives the .gitignore entry for dist/ a repository to apply in. The tree then
    // holds one file of each kind that must stay out of listings: dist/out.ts is ignored,
    // .git/hooks/h.ts and .hid/h.txt sit in hidden directories, and link.ts is a symbolic link.
    run_command("git init -q " + shell_quote(tree_.root().string()));
    tree_.file("src/a.ts");
    tree_.file("src/deep/c.ts");
    tree_.file("src/main.rs");
    tree_.file("src/x/y/z.rs");
    tree_.file("b.ts");
    tree_.file("readme.md");
    tree_.file("docs/readme.md");
    tree_.file(".gitignore", "dist/\n");
    tree_.file("dist/out.ts");
    tree_.file(".git/hooks/h.ts");
    tree_.file(".hid/h.txt");
    tree_.symlink("b.ts", "link.ts");
  }

  // Runs the tool with an empty context and returns only its text. A failed call is recorded and
  // yields an empty string, so the caller's comparison fails instead of reading a missing value.
  // Every successful result must also carry no display text, no exit code and clean_output unset.
  std::string glob(const Json& arguments) {
    auto result = GlobTool().execute(arguments, ToolContext{});
    EXPECT_TRUE(result.ok()) << result.error();
    if (!result.ok()) return {};
    EXPECT_EQ(result.value().display, "");
    EXPECT_FALSE(result.value().exit_code.has_value());
    EXPECT_FALSE(result.value().clean_output);
    return result.value().output;
  }

  // The files ripgrep lists (walk order) that are in `wanted`, without "./".
  std::string in_walk_order(const std::set<std::string>& wanted) {
    std::string out;
    // -j1 keeps ripgrep on one thread so its order is stable. Listing "." makes each line start
    // with "./", which substr(2) drops. The filter keeps ripgrep's order and joins the kept names
    // with line feeds.
    for (const std::string& line : split_lines(run_command("rg -j1 --files . 2>/dev/null"))) {
      const std::string rel = line.substr(2);
      if (!wanted.contains(rel)) continue;
      if (!out.empty()) out += '\n';
      out += rel;
    }
    return out;
  }

  // Members are built in declaration order, so cwd_ can use tree_.root() only because tree_ comes
  // first; on teardown cwd_ is destroyed before tree_.
  PrivateHome home_;
  TempTree tree_;
  ScopedCwd cwd_{tree_.root()};
};

TEST_F(GlobToolTest, ListsMatchesInWalkOrderWithoutDotSlash) {
  // dist/out.ts, .git/hooks/h.ts and link.ts also end in .ts but must be left out.
  EXPECT_EQ(glob({{"pattern", "**/*.ts"}}), in_walk_order({"src/a.ts", "src/deep/c.ts", "b.ts"}));
  // '*' crosses '/'.
  EXPECT_EQ(glob({{"pattern", "*.md"}}), in_walk_order({"readme.md", "docs/readme.md"}));
  // The brace group acts as an alternation: files ending in .rs or .md anywhere in the tree match.
  EXPECT_EQ(glob({{"pattern", "*.{rs,md}"}}), in_walk_order({"src/main.rs", "src/x/y/z.rs", "readme.md", "docs/readme.md"}));
}

TEST_F(GlobToolTest, LiteralDirectoryNarrowsTheWalkButPathsKeepIt) {
  EXPECT_EQ(glob({{"pattern", "src/**/*.rs"}}), in_walk_order({"src/main.rs", "src/x/y/z.rs"}));
  EXPECT_EQ(glob({{"pattern", "src/x/*"}}), "src/x/y/z.rs");
  // The walk starts in the named directory, so a hidden one named in the pattern is searched.
  EXPECT_EQ(glob({{"pattern", ".hid/*.txt"}}), ".hid/h.txt");
  // A literal directory that does not exist: the walk starts at the path.
  EXPECT_EQ(glob({{"pattern", "nothere/*.ts"}}), "");
}

TEST_F(GlobToolTest, PathArgumentIsRemovedFromTheFront) {
  // A trailing slash on path gives the same listing.
  EXPECT_EQ(glob({{"pattern", "*.rs"}, {"path", "src"}}), glob({{"pattern", "*.rs"}, {"path", "src/"}}));
  const std::string out = glob({{"pattern", "*.rs"}, {"path", "src"}});
  const auto lines = split_lines(out);
  // Compared as a set, since only the form is checked here: the "src/" prefix is removed from each
  // result.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), (std::set<std::string>{"main.rs", "x/y/z.rs"}));
  EXPECT_EQ(glob({{"pattern", "y/*.rs"}, {"path", "./src/x"}}), "y/z.rs");
  const std::string absolute = tree_.path("src/x");
  EXPECT_EQ(glob({{"pattern", "**/*.rs"}, {"path", absolute}}), "y/z.rs");
}

TEST_F(GlobToolTest, AbsolutePatternWalksItsOwnDirectory) {
  const std::string dir = tree_.path("src/deep");
  // With an absolute pattern the results keep their absolute form.
  EXPECT_EQ(glob({{"pattern", dir + "/*.ts"}}), dir + "/c.ts");
}

TEST_F(GlobToolTest, NeverListsIgnoredHiddenLinkedOrMissing) {
  // "**" alone matches everything walked, so any excluded path anywhere in the output would be
  // caught by these substring searches.
  const std::string all = glob({{"pattern", "**"}});
  EXPECT_EQ(all.find("dist/"), std::string::npos);
  EXPECT_EQ(all.find(".git/"), std::string::npos);
  EXPECT_EQ(all.find(".hid/"), std::string::npos);
  EXPECT_EQ(all.find("link.ts"), std::string::npos);
  // A missing path gives empty output, not an error.
  EXPECT_EQ(glob({{"pattern", "*.ts"}, {"path", "no/such/dir"}}), "");
  EXPECT_EQ(glob({{"pattern", "*.none"}}), "");
}

TEST_F(GlobToolTest, StopsAtTheOutputCap) {
  const std::string stem(90, 'f');
  // Each name is "many/" plus 90 bytes, the index and ".txt". For example, i = 0 gives 100 bytes
  // plus a line feed. 1200 such lines come to about 125000 bytes, well past the cap.
  for (int i = 0; i < 1200; ++i) tree_.file("many/" + stem + std::to_string(i) + ".txt", "");
  const auto lines = split_lines(glob({{"pattern", "many/*.txt"}}));
  std::size_t size = 0;
  // Every line before the notice, with a line feed each, must fit the cap. One more line as long
  // as the last listed one must not, so listing stops at the first file that would overflow.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) size += lines[i].size() + 1;
  EXPECT_LE(size, SEARCH_MAX_OUTPUT_BYTES);
  EXPECT_GT(size + lines[lines.size() - 2].size() + 1, SEARCH_MAX_OUTPUT_BYTES);
  // The notice counts the files shown, which is every line before it.
  EXPECT_EQ(lines.back(), "... truncated: " + std::to_string(lines.size() - 1) + " files shown, output > 100000 bytes");
}

struct ErrorCase {
  std::string name;
  Json arguments;
  std::string error;
};

// Each case name becomes the test's name suffix, so names must be unique and use only letters,
// digits and underscores.
class GlobToolErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(GlobToolErrorTest, FailsTheCall) {
  auto result = GlobTool().execute(GetParam().arguments, ToolContext{});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), GetParam().error);
}

// Argument parsing errors (a missing field, a wrong type) come without the "Error: " prefix that
// the tool's own checks add.
INSTANTIATE_TEST_SUITE_P(
    Arguments, GlobToolErrorTest,
    testing::Values(
        ErrorCase{"empty", {{"pattern", ""}}, "Error: no pattern provided"},
        ErrorCase{"missing", Json::object(), "missing field `pattern`"},
        ErrorCase{"path_type", {{"pattern", "*"}, {"path", 3}}, "invalid type: integer `3`, expected a string"},
        ErrorCase{"class", {{"pattern", "src/[a"}}, "Error: invalid glob pattern 'src/[a': unclosed character class; missing ']'"},
        ErrorCase{"braces", {{"pattern", "*.{ts"}}, "Error: invalid glob pattern '*.{ts': unclosed alternate group; missing '}'"},
        ErrorCase{"escape", {{"pattern", "a\\"}}, "Error: invalid glob pattern 'a\\': dangling '\\'"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST(GlobToolErrorTest, AHugePatternIsShownOnlyByItsStart) {
  // The patterns are 25000 and 25004 bytes long. Each error must stay under 1000 bytes, quote the
  // first 100 bytes of the pattern, and close the quote with the total size, as in "(25000
  // bytes)': ".
  for (const std::string& pattern : {std::string(25000, '{'), "src/" + std::string(25000, '[')}) {
    auto result = GlobTool().execute({{"pattern", pattern}}, ToolContext{});
    ASSERT_FALSE(result.ok());
    EXPECT_LT(result.error().size(), 1000u) << result.error().substr(0, 100);
    EXPECT_TRUE(result.error().starts_with("Error: invalid glob pattern '" + pattern.substr(0, 100)))
        << result.error().substr(0, 100);
    EXPECT_NE(result.error().find("(" + std::to_string(pattern.size()) + " bytes)': "), std::string::npos)
        << result.error();
  }
}

struct BaseCase {
  std::string pattern;
  std::string base;
};

class GlobBaseDirectoryTest : public testing::TestWithParam<BaseCase> {};

TEST_P(GlobBaseDirectoryTest, TakesTheLiteralDirectoryBeforeTheFirstWildcard) {
  EXPECT_EQ(glob_base_directory(GetParam().pattern), GetParam().base) << GetParam().pattern;
}

INSTANTIATE_TEST_SUITE_P(Table, GlobBaseDirectoryTest,
                         testing::Values(BaseCase{"src/**/*.rs", "src"}, BaseCase{"**/*.ts", ""},
                                         BaseCase{"*.md", ""}, BaseCase{"abc", ""}, BaseCase{"a/b/c*.rs", "a/b"},
                                         BaseCase{"src//*.c", "src"}, BaseCase{"x/[ab].c", "x"},
                                         BaseCase{"x/{a,b}.c", "x"}, BaseCase{"x/?.c", "x"},
                                         BaseCase{"/*.h", ""}, BaseCase{"/x*", ""}, BaseCase{"//*", ""},
                                         BaseCase{"/usr/include/**/*.h", "/usr/include"},
                                         BaseCase{"docs\\sub\\*.md", ""}, BaseCase{"a\\*b", ""},
                                         // An escaped character is literal text, also a wildcard.
                                         BaseCase{"src\\*x/*", "src*x"}, BaseCase{"a\\\\b/*.c", "a\\b"},
                                         BaseCase{"x/\\[y]/*", "x/[y]"}, BaseCase{"a\\/b*", "a"},
                                         BaseCase{"d\\{1,2}/e/?", "d{1,2}/e"}));

}  // namespace
}  // namespace tavo
