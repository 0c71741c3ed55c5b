/*
 * Runs table-driven checks of small session helpers: parsing and looking up model tiers, RFC 3339
 * timestamps, UTF-8-aware truncation, trimming of Unicode white space, and the signal-mode switch
 * read from TAVO_SIGNAL_MODE. Each test feeds literal inputs and compares them with exact expected
 * values.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>

#include "session/model_tier.h"
#include "session/signal_mode.h"
#include "session/text_truncate.h"
#include "session/timestamp.h"
#include "base/unicode_space.h"

namespace tavo {
namespace {

// Both the short tier names and the full model ids are accepted, in any letter case.
TEST(ModelTier, ParsesNamesAndModelIdsCaseInsensitively) {
  struct Case {
    std::string text;
    ModelTier tier;
  } cases[] = {
      {"flash", ModelTier::Flash},
      {"Flash", ModelTier::Flash},
      {"deepseek-v4-flash", ModelTier::Flash},
      {"pro", ModelTier::Pro},
      {"PRO", ModelTier::Pro},
      {"DeepSeek-V4-Pro", ModelTier::Pro},
  };
  for (const auto& c : cases) {
    auto tier = parse_model_tier(c.text);
    ASSERT_TRUE(tier.ok()) << c.text;
    EXPECT_EQ(tier.value(), c.tier) << c.text;
  }
}

// There is no trimming or prefix matching: a leading space, a trailing newline or an extra suffix
// all fail, and the error repeats the input unchanged, even when it is empty.
TEST(ModelTier, RefusesOtherTextsQuotingThemAsGiven) {
  for (std::string text : {" pro", "pro-max", "", "Flash2", "pro\n"}) {
    auto tier = parse_model_tier(text);
    ASSERT_FALSE(tier.ok()) << text;
    EXPECT_EQ(tier.error(), "unknown model tier: " + text + ". Use 'flash' or 'pro'");
  }
}

// Unlike parse_model_tier, these lookups cannot fail: unrecognised or empty text maps to the flash
// model and label.
TEST(ModelTier, LookupsFallBackToFlash) {
  struct Case {
    std::string text, model, label;
  } cases[] = {
      {"pro", "deepseek-v4-pro", "pro"},
      {"deepseek-v4-pro", "deepseek-v4-pro", "pro"},
      {"FLASH", "deepseek-v4-flash", "flash"},
      {"gpt-9", "deepseek-v4-flash", "flash"},
      {"", "deepseek-v4-flash", "flash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_name_for_tier(c.text), c.model) << c.text;
    EXPECT_EQ(tier_label(c.text), c.label) << c.text;
  }
}

// Fractional seconds are printed with trailing zeros dropped: 120 ms gives .12, one nanosecond
// keeps all nine digits, and a whole second prints no dot at all.
TEST(Timestamp, FractionOnlyWhenNotZero) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(sys_days{2024y / 2 / 29} + 13h + 4min + 5s);
  struct Case {
    system_clock::duration offset;
    std::string text;
  } cases[] = {
      {system_clock::duration::zero(), "2024-02-29T13:04:05Z"},
      {duration_cast<system_clock::duration>(milliseconds(120)), "2024-02-29T13:04:05.12Z"},
      {duration_cast<system_clock::duration>(nanoseconds(1)), "2024-02-29T13:04:05.000000001Z"},
      {duration_cast<system_clock::duration>(microseconds(999999)), "2024-02-29T13:04:05.999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(base + c.offset), c.text);
}

// Half a second before the epoch prints as 23:59:59.5 of the previous day, so seconds round toward
// the past rather than toward zero.
TEST(Timestamp, BeforeTheEpochRoundsDownToTheSecond) {
  using namespace std::chrono;
  const auto when = system_clock::time_point(sys_days{1970y / 1 / 1}) - milliseconds(500);
  EXPECT_EQ(format_rfc3339(when), "1969-12-31T23:59:59.5Z");
}

// Only the shape can be checked, since the value changes: a dash after the four-digit year, T at
// index 10, a final Z, and at least 20 characters.
TEST(Timestamp, NowIsUtcRfc3339) {
  const std::string now = now_rfc3339();
  ASSERT_GE(now.size(), 20u);
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
}

// The limit counts bytes; a cut that would split a multi-byte character moves back to that
// character's start, and "..." is added only when something was dropped, so text of exactly the
// limit and empty text come back unchanged.
TEST(Truncate, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"h\xC3\xA9llo", 2, "h..."},                 // the cut inside é moves back to byte 1
      {"h\xC3\xA9llo", 3, "h\xC3\xA9..."},
      {"abc", 3, "abc"},                           // exactly the limit: unchanged
      {"abcd", 3, "abc..."},
      {"abc", 0, "..."},
      {"", 0, ""},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC..."},  // three-byte characters
      {"\xF0\x9F\x98\x80x", 2, "..."},              // a four-byte character cut back to 0
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_with_ellipsis(c.text, c.limit), c.out) << c.text << " " << c.limit;
}

// Unicode white space is trimmed from both ends only; a zero-width space and an invalid byte stay.
TEST(UnicodeSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},        // ideographic space, no-break space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},    // zero-width space is not white space
      {"\xFF ", "\xFF"},                      // invalid byte stays
      {" \xE2\x80\xA8 ", ""},                 // line separator
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

// After Unicode white space is trimmed and letter case is ignored, only values like off, disabled,
// 0, none and false turn signal mode off; everything else, including unset, empty, invalid bytes
// and even "no", leaves it on.
TEST(SignalMode, ValueTable) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {std::nullopt, true}, {"full", true},      {"yes", true},  {"on", true},    {"no", true},
      {"  OFF \t", false},  {"Disabled", false}, {"0", false},   {"none", false}, {"false", false},
      {"", true},           {"\xFF", true},      {"\xE3\x80\x80off\xE3\x80\x80", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> view;
    if (c.value) view = *c.value;
    EXPECT_EQ(signal_mode_enabled_for(view), c.on) << (c.value ? *c.value : "<unset>");
  }
}

// signal_mode_enabled keeps no cached value: each call sees the current variable, and unsetting it
// restores the default of on.
TEST(SignalMode, ReadsTheEnvironmentOnEveryCall) {
  ::setenv("TAVO_SIGNAL_MODE", "off", 1);
  EXPECT_FALSE(signal_mode_enabled());
  ::setenv("TAVO_SIGNAL_MODE", "full", 1);
  EXPECT_TRUE(signal_mode_enabled());
  ::unsetenv("TAVO_SIGNAL_MODE");
  EXPECT_TRUE(signal_mode_enabled());
}

}  // namespace
}  // namespace tavo
