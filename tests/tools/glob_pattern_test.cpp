/*
 * Tests GlobPattern::compile and matches through parameterised tables covering three areas. The
 * default options let '*' and '?' cross '/', treat braces as alternatives and match '?' against
 * one UTF-8 character. An ignore-file style turns on literal_separator, turns off alternatives and
 * matches bytes. A third table checks compile errors and their exact messages. Every match is
 * against the whole path and is case-sensitive, and a failed expectation prints the compiled
 * regex_text to help find the cause.
 */
#include "tools/glob_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo {
namespace {

// One table row holds a pattern, a path and whether the whole path should match.
struct MatchCase {
  std::string pattern;
  std::string path;
  bool expected;
};

// GoogleTest picks up this overload, so a failing row prints as the pattern and path instead of
// raw bytes.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << "'" << c.pattern << "' vs '" << c.path << "'"; }

class GlobMatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(GlobMatchTest, MatchesWholePath) {
  const MatchCase& c = GetParam();
  // A compile failure means the pattern itself was rejected, not that the path failed to match.
  auto glob = GlobPattern::compile(c.pattern);
  ASSERT_TRUE(glob.ok()) << glob.error();
  EXPECT_EQ(glob.value().matches(c.path), c.expected) << "regex: " << glob.value().regex_text();
}

INSTANTIATE_TEST_SUITE_P(
    DefaultOptions, GlobMatchTest,
    testing::Values(
        // '*' and '?' cross '/'.
        MatchCase{"*.rs", "src/a.rs", true}, MatchCase{"*.rs", "a.rs", true}, MatchCase{"*.rs", "a.rsx", false},
        MatchCase{"*.md", "docs/readme.md", true}, MatchCase{"a?c", "a/c", true}, MatchCase{"?", "/", true},
        MatchCase{"?", "ab", false}, MatchCase{"*", "", true}, MatchCase{"*", "a\nb", true},
        // '?' is one character, not one byte.
        MatchCase{"?", "\xC3\xA9", true}, MatchCase{"\xC3\xA9?", "\xC3\xA9\xC3\xBC", true},
        // '**' as a whole component.
        MatchCase{"**/*.ts", "b.ts", true}, MatchCase{"**/*.ts", "src/a.ts", true},
        MatchCase{"**/*.ts", "src/x/a.ts", true}, MatchCase{"**/*.ts", "src/a.js", false},
        MatchCase{"src/**/*.rs", "src/a.rs", true}, MatchCase{"src/**/*.rs", "src/x/y/a.rs", true},
        MatchCase{"src/**/*.rs", "lib/a.rs", false}, MatchCase{"src/**", "src/a/b", true},
        MatchCase{"src/**", "src", false}, MatchCase{"src/**", "srcx/a", false}, MatchCase{"**", "any/thing", true},
        MatchCase{"a/**/b", "a/b", true}, MatchCase{"a/**/b", "a/x/y/b", true}, MatchCase{"a/**/b", "ab", false},
        MatchCase{"/abs/**/*.h", "/abs/x/y.h", true},
        // '**' inside a component acts like '*'.
        MatchCase{"a**b", "axyb", true}, MatchCase{"a**b", "ax/yb", true},
        // Classes.
        MatchCase{"[abc].txt", "b.txt", true}, MatchCase{"[abc].txt", "d.txt", false},
        MatchCase{"[!abc].txt", "d.txt", true}, MatchCase{"[!abc].txt", "a.txt", false},
        MatchCase{"[^abc].txt", "d.txt", true}, MatchCase{"[a-c]x", "bx", true}, MatchCase{"[a-c]x", "dx", false},
        MatchCase{"[]]", "]", true}, MatchCase{"[!]]", "]", false}, MatchCase{"[a-]", "-", true},
        MatchCase{"[\\]]", "]", true}, MatchCase{"[/]", "/", true}, MatchCase{"[\xC3\xA9]", "\xC3\xA9", true},
        MatchCase{"[*]", "*", true}, MatchCase{"[*]", "a", false},
        // Alternatives.
        MatchCase{"*.{ts,tsx}", "a.ts", true}, MatchCase{"*.{ts,tsx}", "a.tsx", true},
        MatchCase{"*.{ts,tsx}", "a.js", false}, MatchCase{"{src,lib}/**/*.c", "lib/x/y.c", true},
        MatchCase{"{a,{b,c}}", "c", true}, MatchCase{"{,x}y", "y", true}, MatchCase{"{,x}y", "xy", true},
        MatchCase{"{**/a,b}", "x/y/a", true}, MatchCase{"a,b", "a,b", true},
        // Escapes and characters that mean something to regular expressions.
        MatchCase{"\\*", "*", true}, MatchCase{"\\*", "a", false}, MatchCase{"a\\?", "a?", true},
        MatchCase{"a\\?", "ab", false}, MatchCase{"\\{a,b\\}", "{a,b}", true}, MatchCase{"a+b(c)", "a+b(c)", true},
        MatchCase{"a.b", "axb", false}, MatchCase{"a|b", "a", false}, MatchCase{"$^", "$^", true},
        // Case-sensitive.
        MatchCase{"*.RS", "a.rs", false}, MatchCase{"Makefile", "makefile", false}));

struct ErrorCase {
  std::string pattern;
  std::string error;
};

class GlobErrorTest : public testing::TestWithParam<ErrorCase> {};

// Compilation must fail, and the message must match exactly.
TEST_P(GlobErrorTest, ReportsTheFault) {
  auto glob = GlobPattern::compile(GetParam().pattern);
  ASSERT_FALSE(glob.ok());
  EXPECT_EQ(glob.error(), GetParam().error);
}

// "[]" counts as unclosed because its ']' is taken as a member. The 30000-brace pattern must get
// the depth error instead of recursing, and 65 levels is one past the limit.
INSTANTIATE_TEST_SUITE_P(Errors, GlobErrorTest,
                         testing::Values(ErrorCase{"[abc", "unclosed character class; missing ']'"},
                                         ErrorCase{"[", "unclosed character class; missing ']'"},
                                         ErrorCase{"[!", "unclosed character class; missing ']'"},
                                         ErrorCase{"[]", "unclosed character class; missing ']'"},
                                         ErrorCase{"a{b,c", "unclosed alternate group; missing '}'"},
                                         ErrorCase{"{a,{b}", "unclosed alternate group; missing '}'"},
                                         ErrorCase{"a}b", "unopened alternate group; missing '{'"},
                                         ErrorCase{"abc\\", "dangling '\\'"},
                                         ErrorCase{"[z-a]", "invalid range; 'z' > 'a'"},
                                         // Nesting is refused before it can exhaust the stack.
                                         ErrorCase{std::string(30000, '{'), "alternate groups nested deeper than 64"},
                                         ErrorCase{std::string(65, '{') + "a" + std::string(65, '}'),
                                                   "alternate groups nested deeper than 64"}));

TEST(GlobPatternTest, NestsAlternativesUpToTheLimit) {
  // Exactly 64 nested levels compile. Each match picks a single alternative, so "b.c" matches and
  // "ab.c" does not.
  auto glob = GlobPattern::compile(std::string(64, '{') + "a,b" + std::string(64, '}') + ".c");
  ASSERT_TRUE(glob.ok()) << glob.error();
  EXPECT_TRUE(glob.value().matches("b.c"));
  EXPECT_FALSE(glob.value().matches("ab.c"));
}

TEST(GlobPatternTest, KeepsItsPatternText) {
  auto glob = GlobPattern::compile("src/**/*.{c,h}");
  ASSERT_TRUE(glob.ok());
  // pattern() returns the source text unchanged, without the regex translation.
  EXPECT_EQ(glob.value().pattern(), "src/**/*.{c,h}");
}

// Ignore files: wildcards stop at '/', braces are plain characters, bytes are matched.
class IgnoreStyleGlobTest : public testing::TestWithParam<MatchCase> {};

TEST_P(IgnoreStyleGlobTest, MatchesWholePath) {
  const MatchCase& c = GetParam();
  // The options are literal_separator on, alternatives off and byte mode on.
  auto glob =
      GlobPattern::compile(c.pattern, GlobOptions{.literal_separator = true, .alternatives = false, .byte_mode = true});
  ASSERT_TRUE(glob.ok()) << glob.error();
  EXPECT_EQ(glob.value().matches(c.path), c.expected) << "regex: " << glob.value().regex_text();
}

INSTANTIATE_TEST_SUITE_P(
    LiteralSeparator, IgnoreStyleGlobTest,
    testing::Values(MatchCase{"*.c", "b.c", true}, MatchCase{"*.c", "a/b.c", false}, MatchCase{"?", "/", false},
                    MatchCase{"a?b", "a/b", false}, MatchCase{"[!a]", "/", false}, MatchCase{"[.-0]", "/", false},
                    MatchCase{"[.-0]", "0", true}, MatchCase{"a/**/b", "a/b", true},
                    MatchCase{"a/**/b", "a/x/y/b", true}, MatchCase{"**/foo", "foo", true},
                    MatchCase{"**/foo", "x/y/foo", true}, MatchCase{"foo/**", "foo/x/y", true},
                    MatchCase{"a**b", "ax/yb", false}, MatchCase{"{a,b}", "{a,b}", true},
                    MatchCase{"{a,b}", "a", false}, MatchCase{"?", "\xC3\xA9", false},
                    MatchCase{"??", "\xC3\xA9", true}, MatchCase{"caf\xC3\xA9", "caf\xC3\xA9", true},
                    MatchCase{"*", "\xFF\xFE", true}));

}  // namespace
}  // namespace tavo
