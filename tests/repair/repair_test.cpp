/*
 * Checks repair_json_args, which turns cut-off or sloppy tool-argument JSON into text that
 * parse_json accepts. It records one note per rule applied and falls back to an empty object when
 * no repair works. Table cases cover the repairs and the fallbacks. Two adversarial inputs check
 * that very long or very deep text still ends in a result, and a randomized test compares
 * remove_trailing_commas with a pass-by-pass RE2 reference. Notes and pass counts are compared
 * exactly, so their order and number are part of the tested behavior.
 */
#include "repair/repair.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"

namespace tavo {
namespace {

using Notes = std::vector<std::string>;

// Note texts as the repairer records them, compared verbatim.
constexpr const char* kComma = "trimmed trailing comma";
constexpr const char* kDangling = "filled dangling key with null";
constexpr const char* kClosed = "closed unterminated string";

struct RepairCase {
  const char* label;
  std::string input;
  std::string repaired;
  Notes notes;
  bool changed;
  // Set only for inputs that ended inside a string that was then closed.
  bool closed_string = false;
};

// Lets gtest print a case by its label rather than as raw bytes.
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.label; }

class RepairTest : public ::testing::TestWithParam<RepairCase> {};

// Every repaired text must parse, and none of these cases may take the fallback.
TEST_P(RepairTest, RepairsWithNotes) {
  const RepairCase& c = GetParam();
  RepairResult r = repair_json_args(c.input);
  EXPECT_EQ(r.repaired, c.repaired);
  EXPECT_EQ(r.notes, c.notes);
  EXPECT_EQ(r.changed, c.changed);
  EXPECT_FALSE(r.fallback);
  EXPECT_EQ(r.closed_unterminated_string, c.closed_string);
  EXPECT_TRUE(parse_json(r.repaired).ok()) << r.repaired;
}

// Valid input is kept byte for byte, trailing blanks included, with changed false. Missing closers
// are appended without a note, which is why the in-string rows report a change but no notes. In
// "[1,,]" the first pass removes the comma before ']' and exposes the other one, giving two passes
// and two notes, while separate trailing commas all go in one pass. For {"a": , the final comma
// goes first, then the key gets null, hence two spaces before null.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepairTest,
    ::testing::Values(
        RepairCase{"empty", "", "{}", {"empty input -> {}"}, true},
        RepairCase{"blank", " \n\t ", "{}", {"empty input -> {}"}, true},
        RepairCase{"valid_number", "42", "42", {}, false},
        RepairCase{"valid_object_kept_verbatim", "{ \"a\" : 1 }  ", "{ \"a\" : 1 }  ", {}, false},
        RepairCase{"dangling_key", R"({"a": 1, "b":)", R"({"a": 1, "b": null})", {kDangling}, true},
        RepairCase{"cut_in_string", R"({"path": "src/ma)", R"({"path": "src/ma"})", {kClosed}, true,
                   true},
        RepairCase{"cut_after_escape", R"({"a": "say \"hi\")", R"({"a": "say \"hi\""})",
                   {kClosed}, true, true},
        RepairCase{"comma_before_brace", R"({"a": 1,})", R"({"a": 1})", {kComma}, true},
        RepairCase{"comma_and_blanks_before_brace", "{\"a\": 1, \n }", "{\"a\": 1 \n }", {kComma},
                   true},
        RepairCase{"two_commas_two_passes", "[1,,]", "[1]", {kComma, kComma}, true},
        RepairCase{"separate_closers_one_pass", R"({"a": [1,], "b": {"c": 2,},})",
                   R"({"a": [1], "b": {"c": 2}})", {kComma}, true},
        RepairCase{"ends_in_comma", R"({"a": [1, 2,)", R"({"a": [1, 2]})", {kComma}, true},
        RepairCase{"ends_in_comma_then_blanks", "{\"a\": 1,  \n\t", R"({"a": 1})", {kComma}, true},
        RepairCase{"comma_then_dangling", R"({"a": ,)", R"({"a":  null})", {kComma, kDangling},
                   true},
        // The character rules apply outside strings only: string values stay as sent.
        RepairCase{"comma_in_string_kept", R"({"a": "x,]")", R"({"a": "x,]"})", {}, true},
        RepairCase{"comma_in_string_kept_trailing_comma_trimmed",
                   R"({"path": "a.py", "content": "x = [1,];\ny = {2, }",})",
                   R"({"path": "a.py", "content": "x = [1,];\ny = {2, }"})", {kComma}, true},
        RepairCase{"cut_in_string_after_comma", R"({"a": "x,)", R"({"a": "x,"})", {kClosed}, true, true},
        RepairCase{"cut_in_string_after_colon", R"({"a": "key:)", R"({"a": "key:"})", {kClosed}, true,
                   true},
        RepairCase{"cut_in_string_after_blanks", "{\"a\": \"x   ", "{\"a\": \"x   \"}", {kClosed}, true,
                   true},
        RepairCase{"cut_in_nested", R"({"a": [{"b": "c)", R"({"a": [{"b": "c"}]})", {kClosed},
                   true, true},
        RepairCase{"cut_in_key_value_list", R"({"edits": [{"old": "a", "new": "b"}, {"old": "x)",
                   R"({"edits": [{"old": "a", "new": "b"}, {"old": "x"}]})", {kClosed}, true,
                   true},
        RepairCase{"brackets_inside_strings_ignored", R"({"re": "[{(", "n": [1)",
                   R"({"re": "[{(", "n": [1]})", {}, true}),
    [](const auto& info) { return std::string(info.param.label); });

// Notes recorded before giving up; the fallback note itself is checked separately.
struct FallbackCase {
  const char* label;
  std::string input;
  Notes notes_before_fallback;
  bool closed_string = false;
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.label; }

class RepairFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(RepairFallbackTest, GivesUpWithEmptyObject) {
  const FallbackCase& c = GetParam();
  RepairResult r = repair_json_args(c.input);
  EXPECT_EQ(r.repaired, "{}");
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(r.fallback);
  EXPECT_EQ(r.closed_unterminated_string, c.closed_string);
  ASSERT_EQ(r.notes.size(), c.notes_before_fallback.size() + 1);
  EXPECT_EQ(Notes(r.notes.begin(), r.notes.end() - 1), c.notes_before_fallback);
  const std::string& last = r.notes.back();
  EXPECT_TRUE(last.starts_with("fallback to {}: ")) << last;
  // The message from parse_json must follow the fixed prefix.
  EXPECT_GT(last.size(), std::string("fallback to {}: ").size()) << "the reader's message follows";
}

// Closing the string in cut_in_key leaves a key with no value, so the closed-string note is
// followed by the fallback. The 300 opening brackets are refused even after closing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepairFallbackTest,
    ::testing::Values(FallbackCase{"stray_closer", "]", {}},
                      FallbackCase{"mismatched_closer", R"({"a": 1])", {}},
                      FallbackCase{"cut_in_key", R"({"pa)", {kClosed}, true},
                      // The closing quote lands after the backslash and is escaped by it.
                      FallbackCase{"cut_on_backslash", "{\"a\": \"x\\", {kClosed}, true},
                      FallbackCase{"garbage", "not json at all", {}},
                      FallbackCase{"too_deep", std::string(300, '['), {}}),
    [](const auto& info) { return std::string(info.param.label); });

// Each pass removes only the comma next to the closer, so 20000 commas take 20000 passes and
// notes. The run must still end in "[]" rather than a fallback.
TEST(RepairAdversarial, LongCommaRunBeforeCloserEndsInOneResult) {
  const std::size_t n = 20000;
  RepairResult r = repair_json_args("[" + std::string(n, ',') + "]");
  EXPECT_EQ(r.repaired, "[]");
  EXPECT_FALSE(r.fallback);
  ASSERT_EQ(r.notes.size(), n) << "one note per pass of the comma rule";
  EXPECT_EQ(r.notes.front(), kComma);
}

// 100000 unclosed brackets must give the fallback rather than exhaust the stack.
TEST(RepairAdversarial, DeepNestingFallsBackWithoutRecursion) {
  RepairResult r = repair_json_args(std::string(100000, '['));
  EXPECT_TRUE(r.fallback);
  EXPECT_EQ(r.repaired, "{}");
}

// The comma rule applied literally, pass by pass, with RE2, to each stretch of the text
// outside strings (a match never holds a quote, so it never spans two stretches).
std::size_t reference_comma_passes(std::string& text) {
  // Compiled once. RE2 reports a bad pattern through ok() rather than by throwing.
  static const RE2 pattern(TRAILING_COMMA_PATTERN);
  EXPECT_TRUE(pattern.ok()) << pattern.error();
  std::vector<std::pair<std::string, bool>> stretches;  // text, outside a string
  bool in_string = false;
  bool escaped = false;
  // Tracks strings as JSON does: a backslash escapes the next character, and an unterminated
  // string runs to the end.
  for (char c : text) {
    const bool outside = !in_string;
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    }
    // A quote belongs to the string it opens or closes.
    const bool stretch_outside = outside && c != '"';
    // Starts a new stretch whenever the text crosses a string boundary, so each stretch is wholly
    // inside or wholly outside.
    if (stretches.empty() || stretches.back().second != stretch_outside) stretches.push_back({"", stretch_outside});
    stretches.back().first += c;
  }
  std::size_t passes = 0;
  // One pass rewrites every outside stretch, and passes are counted until none changes. This makes
  // the count comparable with the return value of remove_trailing_commas.
  for (;;) {
    bool changed = false;
    for (auto& [part, outside] : stretches) {
      if (outside && RE2::GlobalReplace(&part, pattern, "\\1") > 0) changed = true;
    }
    if (!changed) break;
    ++passes;
  }
  text.clear();
  for (const auto& stretch : stretches) text += stretch.first;
  return passes;
}

TEST(TrailingCommas, SweepMatchesRepeatedPatternPassesOutsideStrings) {
  // Includes multi-byte white space: U+3000, U+00A0, U+2029; quotes and backslashes make strings.
  const std::vector<std::string> alphabet = {",", ",", " ", "\n", "\xE3\x80\x80", "\xC2\xA0",
                                             "\xE2\x80\xA9", "]", "}", "a", "\"", "[", "\\"};
  // The fixed seed keeps the 3000 rounds reproducible. Lengths run from 0 to 23 pieces, and the
  // comma appears twice in the alphabet so trailing commas come up more often.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 24);
    for (int i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    std::string expected = text;
    const std::size_t expected_passes = reference_comma_passes(expected);
    std::string actual = text;
    const std::size_t passes = remove_trailing_commas(actual);
    ASSERT_EQ(actual, expected) << "input: " << text;
    ASSERT_EQ(passes, expected_passes) << "input: " << text;
  }
}

// The three-byte white space counts as white space, so one pass removes the comma and keeps the
// space.
TEST(TrailingCommas, UnicodeWhiteSpaceBetweenCommaAndCloser) {
  std::string text = "[1,\xE3\x80\x80]";
  EXPECT_EQ(remove_trailing_commas(text), 1u);
  EXPECT_EQ(text, "[1\xE3\x80\x80]");
}

}  // namespace
}  // namespace tavo
