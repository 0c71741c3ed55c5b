/*
 * Tests the grep tool inside a fresh git repository with the working directory moved there. The
 * repository holds a Rust source, a C source, an ignored file, a hidden file and a file with
 * non-text bytes. Each result is "path:line:text": the path is as walked from the given path, or
 * from "./" by default. With context, each window prints on its own, with matches marked "> " and
 * context lines "  ". The tests pin line splitting, per-line anchors, flags and Unicode, and line
 * numbers across the pieces of large files. They also cover the caps on matches and output bytes,
 * and error texts that quote only the start of a huge pattern.
 */
#include "tools/grep_tool.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "search_fixture.h"

namespace tavo {
namespace {

using search_test::PrivateHome;
using search_test::run_command;
using search_test::ScopedCwd;
using search_test::shell_quote;
using search_test::TempTree;

constexpr std::string_view kMainRs = "// top\nfn helper() {}\nfn main() {\n    helper();\n}\n";

class GrepToolTest : public testing::Test {
 protected:
  void SetUp() override {
    // The repository lets the .gitignore entry mark ignored.txt as ignored.
    run_command("git init -q " + shell_quote(tree_.root().string()));
    tree_.file("src/main.rs", kMainRs);
    tree_.file("src/lib.c", "int main(void) { return 0; }\n");
    tree_.file(".gitignore", "ignored.txt\n");
    tree_.file("ignored.txt", "fn main\n");
    tree_.file(".hidden/secret.rs", "fn main\n");
    // The explicit length keeps every byte of the literal. Its leading bytes make the file count
    // as binary, so it must be skipped even though it holds "fn main".
    tree_.file("bin.dat", std::string("\xFF\xFE fn main\n", 11));
  }

  Result<ToolOutput> grep(const Json& arguments) { return GrepTool().execute(arguments, ToolContext{}); }

  // Returns the output text, or an empty string after recording the failure.
  std::string grep_output(const Json& arguments) {
    auto result = grep(arguments);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? result.value().output : std::string();
  }

  PrivateHome home_;
  TempTree tree_;
  ScopedCwd cwd_{tree_.root()};
};

TEST_F(GrepToolTest, ReportsPathLineAndTextFromTheWalkedPath) {
  // Without a path the walk starts at ".", so paths keep "./". Only src/main.rs is reported,
  // because the other copies of "fn main" are in skipped files.
  EXPECT_EQ(grep_output({{"pattern", "fn main"}}), "./src/main.rs:3:fn main() {");
  EXPECT_EQ(grep_output({{"pattern", "fn main"}, {"path", "src"}}), "src/main.rs:3:fn main() {");
  // A file path is reported exactly as given.
  EXPECT_EQ(grep_output({{"pattern", "fn main"}, {"path", "src/main.rs"}}), "src/main.rs:3:fn main() {");
  const std::string absolute = tree_.path("src");
  // An absolute directory yields absolute paths.
  EXPECT_EQ(grep_output({{"pattern", "fn main"}, {"path", absolute}}), absolute + "/main.rs:3:fn main() {");
}

TEST_F(GrepToolTest, ResultHasNoDisplayExitCodeOrCleaning) {
  auto result = grep({{"pattern", "helper"}, {"path", "src"}});
  ASSERT_TRUE(result.ok());
  // Matches are joined by line feeds, with none after the last.
  EXPECT_EQ(result.value().output, "src/main.rs:2:fn helper() {}\nsrc/main.rs:4:    helper();");
  EXPECT_EQ(result.value().display, "");
  EXPECT_FALSE(result.value().exit_code.has_value());
  EXPECT_FALSE(result.value().clean_output);
}

TEST_F(GrepToolTest, SkipsHiddenIgnoredAndBinaryFiles) {
  // Only the two source files hold "main"; .hidden, ignored.txt and bin.dat do too.
  const std::string out = grep_output({{"pattern", "main"}});
  EXPECT_EQ(out.find("secret"), std::string::npos);
  EXPECT_EQ(out.find("ignored"), std::string::npos);
  EXPECT_EQ(out.find("bin.dat"), std::string::npos);
  EXPECT_NE(out.find("./src/main.rs:3:fn main() {"), std::string::npos);
  EXPECT_NE(out.find("./src/lib.c:1:int main(void) { return 0; }"), std::string::npos);
}

TEST_F(GrepToolTest, NoMatchOrMissingPathGivesEmptyOutput) {
  EXPECT_EQ(grep_output({{"pattern", "nothing-like-this"}}), "");
  // A missing path gives empty output rather than an error.
  EXPECT_EQ(grep_output({{"pattern", "fn"}, {"path", "no/such/dir"}}), "");
}

TEST_F(GrepToolTest, ContextWindowsAreNotMerged) {
  tree_.file("ctx/f.txt", "l1\nl2\nl3\nl4\nhit5\nhit6\nl7\nl8\n");
  EXPECT_EQ(grep_output({{"pattern", "hit"}, {"path", "ctx"}, {"context", 1}}),
            "--\n"
            "ctx/f.txt:4:  l4\n"
            "ctx/f.txt:5:> hit5\n"
            "ctx/f.txt:6:  hit6\n"
            "ctx/f.txt:5:  hit5\n"
            "ctx/f.txt:6:> hit6\n"
            "ctx/f.txt:7:  l7");
}

TEST_F(GrepToolTest, ContextSeparatorOnlyBeforeAFilesFirstGroupOffLineOne) {
  tree_.file("ctx/a.txt", "hit\nx\n");
  EXPECT_EQ(grep_output({{"pattern", "hit"}, {"path", "ctx/a.txt"}, {"context", 2}}),
            "ctx/a.txt:1:> hit\nctx/a.txt:2:  x\nctx/a.txt:3:  ");
  // A context too large for any file is clamped to the file's lines.
  EXPECT_EQ(grep_output({{"pattern", "^x"},
                         {"path", "ctx/a.txt"},
                         {"context", std::numeric_limits<std::uint64_t>::max()}}),
            "--\nctx/a.txt:1:  hit\nctx/a.txt:2:> x\nctx/a.txt:3:  ");
}

// Files are searched in pieces of a few MiB that end at line feeds: lines, their numbers
// and context windows come out the same across the seams, and a file whose bytes stop
// being text far past its first match is still skipped.
TEST_F(GrepToolTest, LargeFilesAreSearchedPieceByPiece) {
  // Each filler line is "filler line " plus eight digits; with its line feed it takes 21 bytes.
  auto line = [](std::size_t n) { return fmt::format("filler line {:08}", n); };
  std::string big;
  std::size_t count = 0;
  while (big.size() < (std::size_t{9} << 20)) big += line(++count) + "\n";
  tree_.file("big/a.txt", big + "tail\n");
  // 21-byte lines: the first 4 MiB piece ends after line 199728.
  for (std::size_t n : {std::size_t{2}, std::size_t{199728}, std::size_t{199729}, count}) {
    EXPECT_EQ(grep_output({{"pattern", line(n) + "$"}, {"path", "big/a.txt"}}),
              fmt::format("big/a.txt:{}:{}", n, line(n)));
    // After the last filler line comes the extra "tail" line.
    const std::string after = n == count ? "tail" : line(n + 1);
    EXPECT_EQ(grep_output({{"pattern", line(n) + "$"}, {"path", "big/a.txt"}, {"context", 1}}),
              fmt::format("--\nbig/a.txt:{}:  {}\nbig/a.txt:{}:> {}\nbig/a.txt:{}:  {}", n - 1, line(n - 1), n,
                          line(n), n + 1, after));
  }
  EXPECT_EQ(grep_output({{"pattern", "^tail"}, {"path", "big/a.txt"}}), fmt::format("big/a.txt:{}:tail", count + 1));
  // The trailing non-text byte comes after more than 9 MiB of text, beyond the piece that holds
  // "early hit". The empty result shows the match is not reported once the later byte marks the
  // file as non-text.
  tree_.file("big/b.txt", "early hit\n" + big + "\xFF\n");
  EXPECT_EQ(grep_output({{"pattern", "early hit"}, {"path", "big/b.txt"}}), "");
}

TEST_F(GrepToolTest, LinesAreSplitAtLineFeedsOnly) {
  // The empty piece after the last line feed is a line of its own.
  tree_.file("lines/a.txt", "one\ntwo\n");
  EXPECT_EQ(grep_output({{"pattern", "^$"}, {"path", "lines/a.txt"}}), "lines/a.txt:3:");
  // "x*" matches the empty string, so every line is reported, including the empty third one.
  EXPECT_EQ(grep_output({{"pattern", "x*"}, {"path", "lines/a.txt"}}),
            "lines/a.txt:1:one\nlines/a.txt:2:two\nlines/a.txt:3:");
  // Carriage returns stay part of the line.
  tree_.file("lines/crlf.txt", "a\r\nb\r\n");
  EXPECT_EQ(grep_output({{"pattern", "b\\r$"}, {"path", "lines/crlf.txt"}}), "lines/crlf.txt:2:b\r");
  // No match spans two lines.
  tree_.file("lines/pair.txt", "a\nb\n");
  // Each of these patterns could match the line feed in a whole-file search. Per-line matching
  // finds nothing.
  EXPECT_EQ(grep_output({{"pattern", "a\\sb"}, {"path", "lines/pair.txt"}}), "");
  EXPECT_EQ(grep_output({{"pattern", "a[^x]b"}, {"path", "lines/pair.txt"}}), "");
  EXPECT_EQ(grep_output({{"pattern", "(?s)a.b"}, {"path", "lines/pair.txt"}}), "");
  EXPECT_EQ(grep_output({{"pattern", "a\\nb"}, {"path", "lines/pair.txt"}}), "");
}

TEST_F(GrepToolTest, AnchorsApplyToEachLine) {
  tree_.file("anchors/a.txt", "xb\nbx\nab\n");
  const Json path = "anchors/a.txt";
  // ^ anchors at each line start, so only "bx" matches.
  EXPECT_EQ(grep_output({{"pattern", "^b"}, {"path", path}}), "anchors/a.txt:2:bx");
  EXPECT_EQ(grep_output({{"pattern", "b$"}, {"path", path}}), "anchors/a.txt:1:xb\nanchors/a.txt:3:ab");
  // \A and \z also anchor at each line, just like ^ and $.
  EXPECT_EQ(grep_output({{"pattern", "\\Ab"}, {"path", path}}), "anchors/a.txt:2:bx");
  EXPECT_EQ(grep_output({{"pattern", "b\\z"}, {"path", path}}), "anchors/a.txt:1:xb\nanchors/a.txt:3:ab");
  EXPECT_EQ(grep_output({{"pattern", "\\bab\\b"}, {"path", path}}), "anchors/a.txt:3:ab");
  // Flags cannot turn the per-line anchors into whole-file ones.
  EXPECT_EQ(grep_output({{"pattern", "(?-m)^b"}, {"path", path}}), "anchors/a.txt:2:bx");
  EXPECT_EQ(grep_output({{"pattern", "(?i-m:B$)"}, {"path", path}}), "anchors/a.txt:1:xb\nanchors/a.txt:3:ab");
}

TEST_F(GrepToolTest, CaseSensitiveUnlessThePatternSaysOtherwise) {
  tree_.file("case/a.txt", "Hello\nhello\n");
  EXPECT_EQ(grep_output({{"pattern", "hello"}, {"path", "case"}}), "case/a.txt:2:hello");
  EXPECT_EQ(grep_output({{"pattern", "(?i)HELLO"}, {"path", "case"}}), "case/a.txt:1:Hello\ncase/a.txt:2:hello");
}

TEST_F(GrepToolTest, MatchesUnicodeText) {
  tree_.file("u/a.txt", "caf\xC3\xA9 au lait\n");
  // '.' matches the two bytes after "caf" as a single character, so matching works by character,
  // not by byte.
  EXPECT_EQ(grep_output({{"pattern", "caf. au"}, {"path", "u"}}), "u/a.txt:1:caf\xC3\xA9 au lait");
  EXPECT_EQ(grep_output({{"pattern", "\\p{L}+\xC3\xA9"}, {"path", "u"}}), "u/a.txt:1:caf\xC3\xA9 au lait");
}

TEST_F(GrepToolTest, GlobFiltersThePathWithoutLeadingDotSlash) {
  EXPECT_EQ(grep_output({{"pattern", "main"}, {"glob", "*.c"}}), "./src/lib.c:1:int main(void) { return 0; }");
  EXPECT_EQ(grep_output({{"pattern", "main"}, {"glob", "src/*.rs"}}), "./src/main.rs:3:fn main() {");
  EXPECT_EQ(grep_output({{"pattern", "main"}, {"glob", "*.{c,h}"}, {"path", "src"}}),
            "src/lib.c:1:int main(void) { return 0; }");
  EXPECT_EQ(grep_output({{"pattern", "main"}, {"glob", "*.py"}}), "");
}

TEST_F(GrepToolTest, StopsAfterAThousandMatches) {
  std::string text;
  // 1001 matching lines, one more than the limit.
  for (int i = 1; i <= 1001; ++i) text += "m\n";
  tree_.file("many/a.txt", text);
  const std::string out = grep_output({{"pattern", "^m$"}, {"path", "many"}});
  const auto lines = search_test::split_lines(out);
  ASSERT_EQ(lines.size(), 1001u);
  // The 1000th match is the last one reported; the notice follows it.
  EXPECT_EQ(lines[999], "many/a.txt:1000:m");
  EXPECT_EQ(lines[1000], "... truncated at 1000 results");
  // Exactly a thousand matches: no notice.
  tree_.file("many/a.txt", text.substr(2));
  EXPECT_EQ(search_test::split_lines(grep_output({{"pattern", "^m$"}, {"path", "many"}})).size(), 1000u);
}

TEST_F(GrepToolTest, StopsAtTheOutputCap) {
  const std::string line(99, 'x');
  std::string text;
  // 900 matching lines make 102492 bytes of output: 9 lines of 112 bytes, 90 of 113 and 801 of
  // 114. That is over the 100000 bytes the notice names.
  for (int i = 0; i < 900; ++i) text += line + "\n";
  tree_.file("big/a.txt", text);
  const std::string out = grep_output({{"pattern", "x"}, {"path", "big"}});
  const auto lines = search_test::split_lines(out);
  // Each reported line is "big/a.txt:N:" plus 99 bytes; the cap counts a line feed each.
  std::size_t size = 0;
  // Lines before the notice must fit; one more line as long as the last shown would not, so output
  // stops at the first line that overflows.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) size += lines[i].size() + 1;
  EXPECT_LE(size, SEARCH_MAX_OUTPUT_BYTES);
  EXPECT_GT(size + lines[lines.size() - 2].size() + 1, SEARCH_MAX_OUTPUT_BYTES);
  EXPECT_EQ(lines.back(), "... truncated: output > 100000 bytes");
}

struct ErrorCase {
  std::string name;
  Json arguments;
  std::string error;
};

class GrepToolErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(GrepToolErrorTest, FailsTheCall) {
  auto result = GrepTool().execute(GetParam().arguments, ToolContext{});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), GetParam().error);
}

// Argument parsing errors carry no "Error: " prefix. Regex errors append the engine's own message
// after the quoted pattern.
INSTANTIATE_TEST_SUITE_P(
    Arguments, GrepToolErrorTest,
    testing::Values(ErrorCase{"empty", {{"pattern", ""}}, "Error: no pattern provided"},
                    ErrorCase{"missing", {{"path", "."}}, "missing field `pattern`"},
                    ErrorCase{"context_type", {{"pattern", "a"}, {"context", "x"}}, "invalid type: string \"x\", expected u64"},
                    ErrorCase{"regex", {{"pattern", "(unclosed"}}, "Error: invalid regex pattern '(unclosed': missing ): (unclosed"},
                    ErrorCase{"regex_repeat", {{"pattern", "*a"}}, "Error: invalid regex pattern '*a': no argument for repetition operator: *"},
                    ErrorCase{"glob", {{"pattern", "a"}, {"glob", "[a"}}, "Error: invalid glob '[a': unclosed character class; missing ']'"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// A broken pattern of any size answers with what is wrong and only the start of the
// pattern: the engine's own text may quote the whole pattern again.
TEST(GrepToolLargePatternTest, ErrorsShowOnlyTheStartOfAHugePattern) {
  struct Case {
    Json arguments;
    std::string start;   // how the error begins
    std::string reason;  // what it says is wrong
  };
  // Runs of '(' fail as unclosed groups. In the glob, runs of '{' fail on nesting depth and runs
  // of '[' fail as an unclosed class; each error is checked by its reason.
  const Case cases[] = {
      {{{"pattern", std::string(25000, '(')}}, "Error: invalid regex pattern '((((", "missing )"},
      {{{"pattern", std::string(50000, '(') + "x"}}, "Error: invalid regex pattern '((((", "missing )"},
      {{{"pattern", "a"}, {"glob", std::string(25000, '{')}}, "Error: invalid glob '{{{{", "nested deeper than 64"},
      {{{"pattern", "a"}, {"glob", std::string(25000, '[')}}, "Error: invalid glob '[[[[", "unclosed character class"},
  };
  for (const Case& c : cases) {
    auto result = GrepTool().execute(c.arguments, ToolContext{});
    ASSERT_FALSE(result.ok());
    EXPECT_LT(result.error().size(), 1000u) << result.error().substr(0, 100);
    EXPECT_TRUE(result.error().starts_with(c.start)) << result.error().substr(0, 100);
    EXPECT_NE(result.error().find(c.reason), std::string::npos) << result.error();
  }
}

TEST(GrepToolLargePatternTest, CompilesAPatternBeyondTheDefaultBudget) {
  // Five hundred Unicode letters: a program far larger than RE2's default 8 MiB allows.
  const std::string pattern = "\\pL{500}";
  // A local tree with no working-directory change, so the file is named by absolute path and
  // reported that way.
  TempTree tree;
  std::string letters;
  for (int i = 0; i < 500; ++i) letters += i % 2 ? "a" : "\xC3\xA9";
  tree.file("a.txt", "short\n" + letters + "\n");
  auto result = GrepTool().execute({{"pattern", pattern}, {"path", tree.path("a.txt")}}, ToolContext{});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().output, tree.path("a.txt") + ":2:" + letters);
}

}  // namespace
}  // namespace tavo
