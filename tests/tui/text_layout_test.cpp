/*
 * Tests the text helpers used for terminal display: column widths, how one style is laid over
 * another, wrapping styled lines and plain text, cutting text to a width with an ellipsis,
 * removing escape sequences, cleaning text for display, and the label for the working directory.
 * The helpers spans_of and line_of turn styled rows into short strings and build rows whose spans
 * have alternating colours. This lets a wrap case be written as a list of strings while its styles
 * stay checkable.
 */
#include "tui/text_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/display_width.h"
#include "tui/text_style.h"

namespace tavo {
namespace {

TEST(DisplayWidth, FollowsTheOneWidthRule) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
  };
  // Controls count as zero columns, CJK, full-width letters and emoji as two, and combining marks
  // and the joiner as zero. A byte that is not valid UTF-8 counts as one, the width of the
  // replacement character.
  const std::vector<Case> cases = {
      {"ascii", "hello world", 11},
      {"tab and line feed count zero", "a\tb\nc", 3},
      {"escape and DEL count zero", "\x1b[31m\x7f", 4},  // ESC and DEL 0; "[31m" 4
      {"C1 controls count zero", "a\u0085\u009bb", 2},
      {"no-break space is one", "\u00a0", 1},
      {"CJK is two each", "漢字", 4},
      {"full-width letters", "ＡＢ", 4},
      {"combining acute adds nothing", "e\u0301", 1},
      {"emoji is two", "😀", 2},
      {"zero width joiner adds nothing", "a\u200db", 2},
      {"invalid byte is the replacement character", "\xff", 1},
      {"empty", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.name;
  EXPECT_EQ(char_width(U'\t'), 0);
  EXPECT_EQ(char_width(U'~'), 1);
  // 0x9F is the last C1 control, so it counts zero like the rest of that range.
  EXPECT_EQ(char_width(0x9F), 0);
}

TEST(TextStyle, ApplyingOneStyleOverAnother) {
  const TextStyle base = TextStyle{}.with_fg(Color::Red).add(Modifier::Bold).remove(Modifier::Italic);
  // Colours replace, unset colours keep the old ones.
  const TextStyle over = TextStyle{}.with_fg(Color::Blue).with_bg(Color::Black);
  // patch takes every colour that `over` sets and keeps base's colour where `over` leaves it
  // unset. Base's modifiers are kept too.
  const TextStyle a = base.patch(over);
  EXPECT_EQ(a.fg, Color::Blue);
  EXPECT_EQ(a.bg, Color::Black);
  EXPECT_EQ(a.add_modifier, Modifiers(Modifier::Bold));
  // Adding a removed modifier takes it out of the removed set, and the other way round.
  const TextStyle b = base.add(Modifier::Italic).remove(Modifier::Bold);
  EXPECT_EQ(b.add_modifier, Modifiers(Modifier::Italic));
  EXPECT_EQ(b.sub_modifier, Modifiers(Modifier::Bold));
  EXPECT_EQ(b.fg, Color::Red);
  EXPECT_EQ(b.effective_modifiers(), Modifiers(Modifier::Italic));
  // These match the standard ANSI foreground codes: 30 to 37 for the normal colours and 90 to 97
  // for the bright ones.
  EXPECT_EQ(sgr_foreground(Color::Red), 31);
  EXPECT_EQ(sgr_foreground(Color::DarkGray), 90);
  EXPECT_EQ(sgr_foreground(Color::White), 97);
}

// Rows as texts joined by '|' per span, one vector element per row, for compact tables.
std::vector<std::string> spans_of(const std::vector<StyledLine>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string s;
    for (std::size_t i = 0; i < row.spans.size(); ++i) {
      if (i > 0) s += "|";
      s += row.spans[i].text;
    }
    out.push_back(s);
  }
  return out;
}

StyledLine line_of(std::vector<std::string> texts) {
  StyledLine line;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Even-indexed spans are red and odd ones blue, so after a wrap a test can tell which span
    // each piece came from.
    line.spans.push_back({texts[i], TextStyle{}.with_fg(i % 2 == 0 ? Color::Red : Color::Blue)});
  }
  return line;
}

TEST(WrapLine, Table) {
  struct Case {
    const char* name;
    std::vector<StyledLine> rows;
    std::size_t width;
    std::vector<std::string> expected;
  };
  // Breaks go at a space where possible. The space at the break is dropped, but a space that still
  // fits is kept: "ab cd ef" at width 6 gives "ab cd " (6 columns), then "ef". A word longer than
  // the width is cut hard. A line feed ends the row, and a final one adds no row. A line with no
  // spans gives one empty row, but empty spans give none. A wide character is never split and goes
  // alone on a row when the width is smaller than it.
  const std::vector<Case> cases = {
      {"fits", {line_of({"hello"})}, 10, {"hello"}},
      {"breaks at the width, dropping the space there", {line_of({"hello world"})}, 5, {"hello", "world"}},
      {"a space that still fits stays at the end of the row", {line_of({"ab cd ef"})}, 6, {"ab cd ", "ef"}},
      {"hard break inside a word", {line_of({"abcdefgh"})}, 3, {"abc", "def", "gh"}},
      {"styles kept across spans", {line_of({"ab", "cd"})}, 3, {"ab|c", "d"}},
      {"line feed ends the row", {line_of({"a\nb"})}, 10, {"a", "b"}},
      {"line feed on an empty row gives an empty row", {line_of({"a\n\nb"})}, 10, {"a", "", "b"}},
      {"final line feed adds no row", {line_of({"a\n"})}, 10, {"a"}},
      {"row without spans stays an empty row", {StyledLine{}}, 10, {""}},
      {"row with only empty spans gives nothing", {line_of({"", ""})}, 10, {}},
      {"wide character wraps whole", {line_of({"ab漢"})}, 3, {"ab", "漢"}},
      {"wide character wider than the width is placed anyway", {line_of({"漢字"})}, 1, {"漢", "字"}},
      {"combining mark stays with its letter", {line_of({"abe\u0301"})}, 3, {"abe\u0301"}},
      {"several rows in order", {line_of({"one two"}), StyledLine{}, line_of({"x"})}, 3, {"one", "two", "", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(spans_of(wrap_line(c.rows, c.width)), c.expected) << c.name;

  // Span styles survive the wrap; the line style does not.
  StyledLine styled = line_of({"ab", "cd"});
  styled.style = TextStyle{}.with_bg(Color::Green);
  const auto rows = wrap_line({styled}, 3);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].spans[1].style.fg, Color::Blue);
  EXPECT_EQ(rows[1].spans[0].style.fg, Color::Blue);
  EXPECT_EQ(rows[1].style, TextStyle{});
}

TEST(WrapText, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
    std::vector<std::string> expected;
  };
  // Unlike wrap_line, wrap_text cuts hard every `width` columns and keeps every space. "abc def"
  // at 3 gives " de" as its second row. A final line feed adds an empty row, empty text gives one
  // empty row, and width 0 places one character per row.
  const std::vector<Case> cases = {
      {"empty text is one empty row", "", 5, {""}},
      {"fits", "abc", 5, {"abc"}},
      {"no space is dropped", "abc def", 3, {"abc", " de", "f"}},
      {"final line feed gives a last empty row", "ab\n", 5, {"ab", ""}},
      {"line feeds", "a\n\nb", 5, {"a", "", "b"}},
      {"wide character wider than the width", "漢", 1, {"漢"}},
      {"wide character moves to the next row", "a漢", 2, {"a", "漢"}},
      {"zero width keeps going", "ab", 0, {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.width), c.expected) << c.name;
}

TEST(TruncateToWidth, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
    std::string expected;
  };
  // The result, ellipsis included, is at most `width` columns, and the ellipsis takes one column.
  // "漢字漢" at 4 gives "漢…", three columns, because "漢字" alone would leave no room for the ellipsis.
  // A combining mark is removed together with the letter it follows. Zero-width controls take no
  // room, so "a\tb" fits in 2.
  const std::vector<Case> cases = {
      {"zero width", "abc", 0, ""},
      {"fits unchanged", "abc", 3, "abc"},
      {"cut with ellipsis", "abcdef", 4, "abc…"},
      {"width one", "abc", 1, "…"},
      {"wide character that does not fit", "ab漢字", 4, "ab…"},
      {"wide character at the cut frees two columns", "漢字漢", 4, "漢…"},
      {"empty", "", 3, ""},
      {"controls take no room", "a\tb", 2, "a\tb"},
      {"combining mark after the last column is removed with it", "abcde\u0301f", 5, "abcd…"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_to_width(c.text, c.width), c.expected) << c.name;
}

TEST(StripEscapeSequences, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // CSI sequences and OSC sequences are removed. An OSC ends at BEL, ESC backslash, ESC BEL or the
  // end of the text. A character set designation also removes the next character, even a multibyte
  // one. The C1 forms in UTF-8 are removed like their ESC forms. A sequence that never ends is
  // removed up to the end of the text. Other controls stay.
  const std::vector<Case> cases = {
      {"colour", "\x1b[31mred\x1b[0m", "red"},
      {"CSI with parameters and intermediates", "a\x1b[?25lb\x1b[1;2Hc", "abc"},
      {"OSC ended by BEL", "\x1b]0;title\x07text", "text"},
      {"OSC ended by ESC backslash", "\x1b]8;;http://x\x1b\\link", "link"},
      {"OSC ended by ESC BEL", "\x1b]2;t\x1b\x07z", "z"},
      {"OSC to the end", "a\x1b]0;never ends", "a"},
      {"character set designation", "\x1b(Bplain", "plain"},
      {"designation with a wide third character", "\x1b(漢x", "x"},
      {"two-character escape", "\x1b" "7saved\x1b" "8", "saved"},
      {"ESC at the very end", "abc\x1b", "abc"},
      {"C1 CSI", "a\u009b31mb", "ab"},
      {"C1 OSC", "a\u009d0;t\x07" "b", "ab"},
      {"C1 OSC to the end", "a\u009d0;t", "a"},
      {"other controls stay", "a\tb\rc\x01", "a\tb\rc\x01"},
      {"unfinished CSI", "a\x1b[12", "a"},
      {"non-ASCII text untouched", "漢字 é", "漢字 é"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_escape_sequences(c.text), c.expected) << c.name;
}

TEST(CleanForDisplay, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // A tab becomes four spaces, CRLF and a lone CR become one line feed, and escape sequences are
  // removed. Any other C0 control, DEL and C1 control is dropped. Line feeds and all non-ASCII
  // text are kept, the no-break space included.
  const std::vector<Case> cases = {
      {"tab as four spaces", "a\tb", "a    b"},
      {"CRLF as one line feed", "a\r\nb", "a\nb"},
      {"lone CR as a line feed", "a\rb", "a\nb"},
      {"escape sequences removed", "\x1b[1;31mred\x1b[0m", "red"},
      {"other C0 controls dropped", "a\x01\x07\x08\x1f" "b", "ab"},
      {"DEL and C1 dropped", "a\x7f\u0085\u009f" "b", "ab"},
      {"line feed kept", "a\n\nb", "a\n\nb"},
      {"non-ASCII kept", "é漢\u00a0", "é漢\u00a0"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_for_display(c.text), c.expected) << c.name;
}

TEST(CwdLabel, Table) {
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> cwd;
    const char* home;
    std::string expected;
  };
  // An unreadable directory gives "?", and the home directory gives "~", even when HOME has a
  // trailing separator. A directory under home shows only its last component, the root shows "/",
  // and bytes that are not valid UTF-8 become U+FFFD. With HOME unset, home is never matched.
  const std::vector<Case> cases = {
      {"unreadable", std::nullopt, "/home/u", "?"},
      {"home", std::filesystem::path("/home/u"), "/home/u", "~"},
      {"home with a trailing separator", std::filesystem::path("/home/u"), "/home/u/", "~"},
      {"subdirectory of home shows its own name", std::filesystem::path("/home/u/proj"), "/home/u", "proj"},
      {"HOME unset", std::filesystem::path("/home/u"), nullptr, "u"},
      {"root", std::filesystem::path("/"), "/home/u", "/"},
      {"non-UTF-8 name", std::filesystem::path("/tmp/a\xff"), nullptr, "a\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(cwd_label_for(c.cwd, c.home), c.expected) << c.name;
}

}  // namespace
}  // namespace tavo
