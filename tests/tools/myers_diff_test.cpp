/*
 * Tests the line diff behind the Edit tool's rendered diff. Hunks from render_edit_diff, with
 * colour codes stripped and the file header cut, are compared as text with /usr/bin/diff -U3 on
 * fixed and random edits, after diff's hunk headers are normalised. diff_lines scripts are also
 * checked on their own. Each script must rebuild the new text in order, and on small random inputs
 * it must keep as many equal lines as a longest common subsequence found by dynamic programming.
 * Further tests cover group_hunks ranges and large inputs with few changes.
 */
#include "tools/myers_diff.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "temp_workspace.h"
#include "tools/file_tools.h"

namespace tavo {
namespace {

using testing_support::TempWorkspace;

std::string strip_colours(std::string text) {
  // Erases every occurrence of each colour code, one code at a time.
  for (std::string_view code : {kDiffRed, kDiffGreen, kDiffReset}) {
    std::size_t at;
    while ((at = text.find(code)) != std::string::npos) text.erase(at, code.size());
  }
  return text;
}

// The hunks of `diff -U3 old new`, with hunk headers always written with both
// counts and the "no newline" notes dropped (the Edit diff writes neither form).
std::string reference_hunks(const TempWorkspace& ws, const std::string& old_text, const std::string& new_text) {
  auto old_path = ws.write("old.txt", old_text);
  auto new_path = ws.write("new.txt", new_text);
  std::string command = fmt::format("/usr/bin/diff -U3 '{}' '{}'", old_path.string(), new_path.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  // diff answers 0 or 1; anything else means it did not run (the set-up installs it).
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "/usr/bin/diff failed with status " << status;

  std::string result;
  std::size_t start = 0;
  int line_number = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    std::string line = out.substr(start, end - start);
    start = end == std::string::npos ? out.size() : end + 1;
    if (line_number++ < 2) continue;  // ---/+++ headers name the temporary files
    if (line.starts_with("\\ ")) continue;
    if (line.starts_with("@@ ")) {
      unsigned a = 0, b = 0, c = 0, d = 0;
      // The full form is tried first. When diff omits a count of 1, the four-field scan fails and
      // each side is parsed on its own. For example, "@@ -3 +3,2 @@" becomes "@@ -3,1 +3,2 @@".
      if (std::sscanf(line.c_str(), "@@ -%u,%u +%u,%u @@", &a, &b, &c, &d) != 4) {
        // Counts of 1 are left out by diff: "-3 +3,2" or "-3,2 +3".
        char old_part[64], new_part[64];
        // %63s keeps each token within its 64-byte buffer.
        std::sscanf(line.c_str(), "@@ -%63s +%63s @@", old_part, new_part);
        auto parse = [](const char* part, unsigned& first, unsigned& count) {
          if (std::sscanf(part, "%u,%u", &first, &count) != 2) count = 1;
        };
        parse(old_part, a, b);
        parse(new_part, c, d);
      }
      line = fmt::format("@@ -{},{} +{},{} @@", a, b, c, d);
    }
    result += line + "\n";
  }
  return result;
}

std::string our_hunks(const std::string& old_text, const std::string& new_text) {
  std::size_t added = 0, removed = 0;
  // The counts are not checked here. Text before the first "@@" is the file header, which is
  // dropped to match the reference, whose ---/+++ lines are skipped.
  std::string diff = strip_colours(render_edit_diff("/p/f.txt", old_text, new_text, added, removed));
  std::size_t body = diff.find("@@");
  return body == std::string::npos ? "" : diff.substr(body);
}

std::string lines(std::initializer_list<std::string_view> items) {
  std::string out;
  for (auto item : items) {
    out += item;
    out += '\n';
  }
  return out;
}

// numbered(1, 3) gives "l1\nl2\nl3\n".
std::string numbered(int from, int to, std::string_view prefix = "l") {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{}{}\n", prefix, i);
  return out;
}

TEST(MyersDiff, MatchesDiffUnifiedOnATableOfEdits) {
  TempWorkspace ws;
  struct Case {
    std::string name;
    std::string old_text;
    std::string new_text;
  };
  std::string twenty = numbered(1, 20);
  auto replace_line = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // In the six-apart case, l5 and l12 change with l6–l11 between them. Three context lines after
  // the first change and three before the second just meet, so there is one hunk. Changing l13
  // instead leaves seven equal lines, and the hunk splits.
  std::vector<Case> cases = {
      {"one line changed in the middle", twenty, replace_line(twenty, "l10\n", "ten\n")},
      {"insert at the start", twenty, "new\n" + twenty},
      {"delete at the end", twenty, numbered(1, 19)},
      {"changes 6 equal lines apart share a hunk", twenty,
       replace_line(replace_line(twenty, "l5\n", "five\n"), "l12\n", "twelve\n")},
      {"changes 7 equal lines apart split the hunk", twenty,
       replace_line(replace_line(twenty, "l5\n", "five\n"), "l13\n", "thirteen\n")},
      {"change on the first line", twenty, replace_line(twenty, "l1\n", "one\n")},
      {"change on the last line", twenty, replace_line(twenty, "l20\n", "twenty\n")},
      {"repeated lines collapse", lines({"a", "b", "a", "b", "a", "b"}), lines({"a", "b"})},
      {"duplicate line inserted", lines({"a", "b", "c"}), lines({"a", "b", "b", "c"})},
      {"block moved down", numbered(1, 10), numbered(4, 10) + numbered(1, 3)},
      {"every line replaced", numbered(1, 5), numbered(1, 4, "x")},
      {"blank lines around a change", lines({"", "a", "", "b", "", "c", ""}), lines({"", "a", "", "B", "", "c", ""})},
      {"last line gains a line feed", "a\nb\nc", "a\nb\nc\n"},
      {"last line without line feed changes", "a\nb\nc", "a\nb\nC"},
      {"lines swapped", lines({"x", "y", "z"}), lines({"z", "y", "x"})},
      {"interleaved insertions and deletions", lines({"a", "b", "c", "d", "e", "f", "g"}),
       lines({"a", "c", "x", "d", "f", "y", "g", "h"})},
      {"braces", lines({"int f() {", "  return 1;", "}", "", "int g() {", "  return 2;", "}"}),
       lines({"int f() {", "  return 1;", "}", "", "int h() {", "  return 3;", "}", "", "int g() {", "  return 2;", "}"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(our_hunks(c.old_text, c.new_text), reference_hunks(ws, c.old_text, c.new_text));
  }
}

// Independent oracle for minimality: the longest common subsequence by dynamic programming.
std::size_t lcs_length(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // Two rolling rows: prev holds row i-1 while row is filled for i, then they swap. After the last
  // swap prev is the final row, and column 0 stays zero in both.
  std::vector<std::size_t> row(b.size() + 1, 0), prev(b.size() + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      row[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], row[j - 1]);
    }
    std::swap(row, prev);
  }
  return prev[b.size()];
}

// Checks that `ops` is a valid script from `a` to `b`: in order, covering both sides,
// equal lines equal. Counts the equal lines.
void expect_script_rebuilds(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                            const std::vector<DiffOp>& ops, std::size_t& equal) {
  std::string rebuilt, expected;
  for (auto line : b) expected += line;
  std::size_t i = 0, j = 0;
  for (const auto& op : ops) {
    ASSERT_GT(op.length, 0u);
    for (std::size_t n = 0; n < op.length; ++n) {
      if (op.kind == DiffOpKind::Equal) {
        ASSERT_EQ(a[op.old_index + n], b[op.new_index + n]);
        rebuilt += b[op.new_index + n];
        ++equal;
      } else if (op.kind == DiffOpKind::Insert) {
        rebuilt += b[op.new_index + n];
      }
    }
    // Inserts use only new lines and deletes only old ones. Each op must start where the previous
    // op on its side ended, so the ops run in order with no gap or overlap.
    if (op.kind != DiffOpKind::Insert) {
      ASSERT_EQ(op.old_index, i);
      i += op.length;
    }
    if (op.kind != DiffOpKind::Delete) {
      ASSERT_EQ(op.new_index, j);
      j += op.length;
    }
  }
  // The Equal and Insert lines, in order, must rebuild b exactly, and both cursors must reach the
  // end.
  EXPECT_EQ(rebuilt, expected);
  EXPECT_EQ(i, a.size());
  EXPECT_EQ(j, b.size());
}

TEST(MyersDiff, RandomEditsGiveAShortestScriptThatRebuildsTheNewText) {
  std::mt19937 random(12345);
  for (int round = 0; round < 300; ++round) {
    std::string old_text, new_text;
    std::size_t old_count = random() % 30, new_count = random() % 30;
    // A four-letter alphabet over up to 29 lines gives many repeated lines and many equally long
    // alignments.
    for (std::size_t i = 0; i < old_count; ++i) old_text += fmt::format("{}\n", "abcd"[random() % 4]);
    for (std::size_t i = 0; i < new_count; ++i) new_text += fmt::format("{}\n", "abcd"[random() % 4]);
    auto a = split_lines_keep_newline(old_text);
    auto b = split_lines_keep_newline(new_text);
    auto ops = diff_lines(a, b);

    std::size_t equal = 0;
    expect_script_rebuilds(a, b, ops, equal);
    // A failed ASSERT inside expect_script_rebuilds only returns from that function. This check
    // ends the round before lcs_length is compared against a broken script.
    if (::testing::Test::HasFatalFailure()) return;
    // The equal lines of a valid script form a common subsequence. Reaching the LCS length means
    // no script keeps more, so this one is shortest.
    EXPECT_EQ(equal, lcs_length(a, b)) << old_text << "---\n" << new_text;
  }
}

TEST(MyersDiff, RandomEditsMatchDiffUnified) {
  TempWorkspace ws;
  std::mt19937 random(777);
  for (int round = 0; round < 20; ++round) {
    std::string base = numbered(1, 60);
    auto base_lines = split_lines_keep_newline(base);
    std::string changed;
    for (auto line : base_lines) {
      // Each line has a 1 in 20 chance of being deleted, of getting a new line inserted before it,
      // or of being replaced; otherwise it is kept.
      unsigned roll = random() % 20;
      if (roll == 0) continue;                             // delete
      if (roll == 1) changed += fmt::format("new{}\n", random() % 1000);  // insert before
      if (roll == 2) {
        changed += fmt::format("mod{}\n", random() % 1000);  // replace
        continue;
      }
      changed += line;
    }
    SCOPED_TRACE(round);
    EXPECT_EQ(our_hunks(base, changed), reference_hunks(ws, base, changed));
  }
}

// Texts with little in common cost far more than the search's limit: the script may be
// longer than the shortest but must still be valid.
TEST(MyersDiff, TextsWithLittleInCommonStillGiveAValidScript) {
  std::mt19937 random(777);
  for (int round = 0; round < 3; ++round) {
    std::string old_text, new_text;
    for (int i = 0; i < 6000; ++i) old_text += fmt::format("{}\n", random() % 40);
    for (int i = 0; i < 5000; ++i) new_text += fmt::format("{}\n", random() % 40);
    auto a = split_lines_keep_newline(old_text);
    auto b = split_lines_keep_newline(new_text);
    std::size_t equal = 0;
    // Only validity is asked for here, so equal is not compared with lcs_length.
    expect_script_rebuilds(a, b, diff_lines(a, b), equal);
  }
}

TEST(GroupHunks, RangesAndCounts) {
  std::string original = numbered(1, 20);
  auto a = split_lines_keep_newline(original);
  auto changed = numbered(1, 20);
  // Replaces l10 with the two lines X and Y.
  changed.replace(changed.find("l10\n"), 4, "X\nY\n");
  auto b = split_lines_keep_newline(changed);
  auto hunks = group_hunks(diff_lines(a, b), 3);
  ASSERT_EQ(hunks.size(), 1u);
  // Starts count from zero. Three context lines l7–l9 begin at index 6. The old side, l7–l13, is 7
  // lines; the new side, l7–l9, X, Y and l11–l13, is 8.
  EXPECT_EQ(hunks[0].old_start, 6u);
  EXPECT_EQ(hunks[0].old_count, 7u);
  EXPECT_EQ(hunks[0].new_start, 6u);
  EXPECT_EQ(hunks[0].new_count, 8u);
  // Identical inputs give no hunks.
  EXPECT_TRUE(group_hunks(diff_lines(a, a), 3).empty());
}

TEST(MyersDiff, LargeFilesWithFewChangesAreFast) {
  // Not a timing assertion: a quadratic fallback would make this test crawl.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += fmt::format("line number {}\n", i);
  std::string changed = big;
  // The 19 bytes are exactly "line number 100000\n".
  changed.replace(changed.find("line number 100000\n"), 19, "changed line\n");
  changed += "tail\n";
  std::size_t added = 0, removed = 0;
  std::string diff = render_edit_diff("f", big, changed, added, removed);
  // The changed line and "tail" are added; only line number 100000 is removed.
  EXPECT_EQ(added, 2u);
  EXPECT_EQ(removed, 1u);
}

}  // namespace
}  // namespace tavo
