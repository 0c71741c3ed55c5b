/*
 * Tests the cell buffer and the bytes built from it by replaying those bytes through ScreenModel,
 * a small terminal that rebuilds a CellBuffer from cursor moves, SGR codes, clears and printed
 * characters. The frame-diff tests draw random styled text into successive buffers with a seeded
 * generator. They send each append_frame_diff output into the same model, then compare its screen
 * and cursor with the intended buffer or with what a fresh full redraw shows. The remaining tests
 * check put_str placement, control-character filtering, wide-character halves, lines, borders and
 * styles directly on a buffer.
 */
#include "tui/cell_buffer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tui/display_width.h"

namespace tavo {
namespace {

// A small terminal: applies cursor moves, SGR, clear screen, cursor visibility and
// printable characters (wide ones take two cells, zero-width ones join the cell before).
// Like tmux, it joins a wide character printed after a zero-width joiner into the cell
// before the cursor without moving it, even when the cursor was moved in between.
class ScreenModel {
 public:
  ScreenModel(std::uint16_t w, std::uint16_t h) : screen_(w, h) {}

  // Splits the stream into CSI sequences and UTF-8 characters. An ASSERT failure returns from
  // apply at once, so the rest of a malformed stream is not parsed.
  void apply(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      if (bytes[pos] == '\x1b') {
        ASSERT_LT(pos + 1, bytes.size());
        ASSERT_EQ(bytes[pos + 1], '[') << "only CSI sequences are expected";
        std::size_t end = pos + 2;
        while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7E)) ++end;
        ASSERT_LT(end, bytes.size());
        csi(bytes.substr(pos + 2, end - pos - 2), bytes[end]);
        pos = end + 1;
        continue;
      }
      const Utf8Char c = decode_utf8_at(bytes, pos);
      // Any C0 or C1 control or DEL reaching the screen as text fails the test, so the emitted
      // stream may carry controls only inside CSI sequences.
      ASSERT_FALSE(c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point <= 0x9F))
          << "control character written at byte " << pos;
      // The width from char_width decides whether print takes one cell, two cells, or joins the
      // character to the cell before.
      print(bytes.substr(pos, c.length), char_width(c.code_point));
      pos += c.length;
    }
  }

  const CellBuffer& screen() const { return screen_; }
  bool cursor_visible() const { return cursor_visible_; }
  std::uint16_t cursor_x() const { return x_; }
  std::uint16_t cursor_y() const { return y_; }

 private:
  void csi(std::string_view params, char final) {
    std::vector<int> nums;
    // Skips a leading '?' of a private mode, then splits on ';' with an empty field read as 0:
    // "3;7" gives {3, 7}, "5;" gives {5, 0}, and empty params give {0}.
    std::size_t start = params.empty() || params[0] != '?' ? 0 : 1;
    while (start <= params.size()) {
      const std::size_t end = std::min(params.find(';', start), params.size());
      nums.push_back(end > start ? std::stoi(std::string(params.substr(start, end - start))) : 0);
      start = end + 1;
    }
    switch (final) {
      case 'H':
        // CUP parameters are 1-based row then column, so "3;7H" sets y_ = 2 and x_ = 6; a bare "H"
        // yields one number and at(1) throws, so the emitter must always send both.
        y_ = static_cast<std::uint16_t>(nums.at(0) - 1);
        x_ = static_cast<std::uint16_t>(nums.at(1) - 1);
        break;
      case 'J':
        // Only a whole-screen clear (2J) is accepted.
        ASSERT_EQ(nums.at(0), 2);
        screen_.clear();
        break;
      case 'l':
      case 'h':
        // The only mode accepted is cursor visibility, ?25, where h shows and l hides.
        ASSERT_EQ(params, "?25");
        cursor_visible_ = final == 'h';
        break;
      case 'm':
        for (const int n : nums) sgr(n);
        break;
      default:
        FAIL() << "unexpected CSI final " << final;
    }
  }

  void sgr(int n) {
    // Indexed by SGR code minus one, so codes 5 and 6 both map to Blink.
    static const Modifier kMods[] = {Modifier::Bold,  Modifier::Dim,      Modifier::Italic, Modifier::Underlined,
                                     Modifier::Blink, Modifier::Blink,    Modifier::Reversed, Modifier::Hidden,
                                     Modifier::CrossedOut};
    // Only a full reset with 0 can remove attributes; codes such as 22 or 39 fail, so the emitter
    // must reach any new style by resetting and adding. Colors map to Color indices: 31 gives 1
    // and 94 gives 94 - 90 + 8 = 12.
    if (n == 0) {
      style_ = CellStyle{};
    } else if (n >= 1 && n <= 9) {
      style_.modifiers = style_.modifiers | kMods[n - 1];
    } else if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) {
      style_.fg = static_cast<Color>(n >= 90 ? n - 90 + 8 : n - 30);
    } else if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) {
      style_.bg = static_cast<Color>(n >= 100 ? n - 100 + 8 : n - 40);
    } else {
      FAIL() << "unexpected SGR " << n;
    }
  }

  void print(std::string_view symbol, int width) {
    ASSERT_LT(y_, screen_.height());
    // A wide character joins only when the symbol printed just before was a joiner. CSI sequences
    // do not clear joiner_pending_, so the join happens even after a cursor move.
    const bool joins = width == 0 || (width == 2 && joiner_pending_);
    joiner_pending_ = symbol == "\u200d";
    if (joins) {
      Cell* before = cell_before_cursor();
      // A zero-width character at column 0 fails the test; a wide character after a joiner with
      // nothing to its left falls through and is printed normally.
      ASSERT_TRUE(before != nullptr || width != 0) << "zero-width character at the start of a row";
      if (before != nullptr) {
        before->symbol.append(symbol);
        return;
      }
    }
    // There is no autowrap: every printed character must fit within the row.
    ASSERT_LE(x_ + width, screen_.width());
    // Before overwriting, the other half of any wide character under the new cells is blanked, as
    // a real terminal does.
    erase_partner(x_);
    if (width == 2) erase_partner(static_cast<std::uint16_t>(x_ + 1));
    screen_.at(x_, y_) = Cell{std::string(symbol), style_};
    // The empty symbol marks the right half of a wide character, which erase_partner and
    // cell_before_cursor rely on.
    if (width == 2) screen_.at(static_cast<std::uint16_t>(x_ + 1), y_) = Cell{"", style_};
    // Joined characters returned earlier, so only cells that were actually written move the
    // cursor.
    x_ = static_cast<std::uint16_t>(x_ + width);
  }

  // The cell left of the cursor, the first half when that is a wide character.
  Cell* cell_before_cursor() {
    // The index is an int so that x_ = 0 starts at -1, skips the loop and returns nullptr; empty
    // right halves are skipped so a join lands on the wide character's first half.
    for (int x = x_ - 1; x >= 0; --x) {
      Cell& cell = screen_.at(static_cast<std::uint16_t>(x), y_);
      if (!cell.symbol.empty()) return &cell;
    }
    return nullptr;
  }

  // A terminal blanks the other half of a wide character that is partly overwritten.
  void erase_partner(std::uint16_t x) {
    Cell& cell = screen_.at(x, y_);
    // An empty cell is a right half, so its left partner is blanked; a filled cell followed by an
    // empty one is a left half, so the right cell is blanked.
    if (cell.symbol.empty() && x > 0) screen_.at(static_cast<std::uint16_t>(x - 1), y_).symbol = " ";
    if (!cell.symbol.empty() && x + 1 < screen_.width() && screen_.at(static_cast<std::uint16_t>(x + 1), y_).symbol.empty())
      screen_.at(static_cast<std::uint16_t>(x + 1), y_).symbol = " ";
  }

  CellBuffer screen_;
  // Current SGR state, copied into every cell print writes.
  CellStyle style_;
  std::uint16_t x_ = 0;
  std::uint16_t y_ = 0;
  // Starts visible, so the first stream must hide the cursor explicitly for a hidden state to be
  // seen.
  bool cursor_visible_ = true;
  bool joiner_pending_ = false;
};

// Mixes narrow, wide, combining, emoji and box-drawing text with a tab and an ESC, so put_str's
// filtering is exercised on every kind of input.
const std::vector<std::string> kPieces = {"a", "bc", " ", "漢", "字字", "e\u0301", "😀", "xyz ", "─", "\t", "\x1b"};

// Draws random styled texts, wide characters and marks at random places.
void scribble(CellBuffer& buffer, std::mt19937& rng, int strokes, const std::vector<std::string>& pieces = kPieces) {
  // Each stroke places 1 to 6 pieces (rng() % 6 gives n from 0 to 5, and the loop runs n + 1
  // times) with a random mix of colors and modifiers; a fixed seed makes every run draw the same
  // frames.
  for (int i = 0; i < strokes; ++i) {
    const auto x = static_cast<std::uint16_t>(rng() % buffer.width());
    const auto y = static_cast<std::uint16_t>(rng() % buffer.height());
    std::string text;
    for (int n = static_cast<int>(rng() % 6); n >= 0; --n) text += pieces[rng() % pieces.size()];
    TextStyle style;
    if (rng() % 2) style = style.with_fg(static_cast<Color>(rng() % 16));
    if (rng() % 3 == 0) style = style.with_bg(static_cast<Color>(rng() % 16));
    if (rng() % 3 == 0) style = style.add(Modifier::Bold);
    if (rng() % 5 == 0) style = style.add(Modifier::Underlined | Modifier::Italic);
    buffer.put_str(x, y, text, style);
  }
}

TEST(FrameDiff, AppliedToTheOldScreenGivesTheNewOne) {
  std::mt19937 rng(1234);
  const std::uint16_t w = 23;
  const std::uint16_t h = 7;
  ScreenModel terminal(w, h);
  CellBuffer previous(w, h);
  scribble(previous, rng, 20);
  std::string bytes;
  // A full redraw first puts the model in a known state that matches previous, which every later
  // diff builds on.
  append_full_redraw(bytes, previous, CursorState{true, 3, 2});
  terminal.apply(bytes);
  // ASSERT rather than EXPECT, since every later frame would differ once this one does.
  ASSERT_EQ(terminal.screen(), previous);
  EXPECT_TRUE(terminal.cursor_visible());

  for (int frame = 0; frame < 300; ++frame) {
    CellBuffer next = previous;
    // Every tenth frame starts from a cleared buffer, so diffs with many changed cells are covered
    // too.
    if (frame % 10 == 0) next.clear();
    scribble(next, rng, static_cast<int>(rng() % 8));
    // The cursor is visible on two frames in three; its position is checked only when it is
    // visible.
    const CursorState cursor{frame % 3 != 0, static_cast<std::uint16_t>(rng() % w), static_cast<std::uint16_t>(rng() % h)};
    bytes.clear();
    append_frame_diff(bytes, previous, next, cursor);
    terminal.apply(bytes);
    ASSERT_EQ(terminal.screen(), next) << "frame " << frame;
    ASSERT_EQ(terminal.cursor_visible(), cursor.visible) << "frame " << frame;
    if (cursor.visible) {
      EXPECT_EQ(terminal.cursor_x(), cursor.x);
      EXPECT_EQ(terminal.cursor_y(), cursor.y);
    }
    // The next diff is taken against this buffer, which must match what the terminal now shows.
    previous = std::move(next);
  }
}

// The rows of a screen, for failure messages.
std::string rows_of(const CellBuffer& screen) {
  std::string out;
  // Brackets around each row make trailing spaces visible in the message.
  for (std::uint16_t y = 0; y < screen.height(); ++y) out += "\n[" + screen.row_text(y) + "]";
  return out;
}

// What a terminal shows after a full redraw of `buffer`.
CellBuffer redrawn(const CellBuffer& buffer) {
  ScreenModel terminal(buffer.width(), buffer.height());
  std::string bytes;
  append_full_redraw(bytes, buffer, CursorState{});
  terminal.apply(bytes);
  return terminal.screen();
}

// Family, thumbs-up with a trailing joiner, a letter with a joiner and combining marks.
const std::vector<std::string> kJoinedPieces = {"\U0001F468\u200d\U0001F469\u200d\U0001F467", "\U0001F44D\u200d",
                                                "a\u200d", "\u200d", "e\u0301\u0302", "😀", "漢", "xyz ", " ", "b"};

TEST(FrameDiff, JoinedCharactersLeaveTheScreenAsAFullRedrawDoes) {
  std::mt19937 rng(4321);
  const std::uint16_t w = 23;
  const std::uint16_t h = 7;
  ScreenModel terminal(w, h);
  CellBuffer previous(w, h);
  std::string bytes;
  append_full_redraw(bytes, previous, CursorState{});
  terminal.apply(bytes);
  for (int frame = 0; frame < 400; ++frame) {
    CellBuffer next = previous;
    if (frame % 10 == 0) next.clear();
    scribble(next, rng, static_cast<int>(rng() % 8), kJoinedPieces);
    const CursorState cursor{frame % 2 == 0, static_cast<std::uint16_t>(rng() % w), static_cast<std::uint16_t>(rng() % h)};
    bytes.clear();
    append_frame_diff(bytes, previous, next, cursor);
    terminal.apply(bytes);
    // Compared with the redrawn screen instead of next, because joins make the two differ.
    const CellBuffer expected = redrawn(next);
    ASSERT_EQ(terminal.screen(), expected) << "frame " << frame << rows_of(terminal.screen()) << "\ninstead of"
                                           << rows_of(expected);
    if (cursor.visible) {
      ASSERT_EQ(terminal.cursor_x(), cursor.x) << "frame " << frame;
      ASSERT_EQ(terminal.cursor_y(), cursor.y) << "frame " << frame;
    }
    previous = std::move(next);
  }
}

TEST(FrameDiff, StreamedLinesWithJoinedEmojiScrollCleanly) {
  // Lines scroll up through a bordered pane one at a time, as a streamed answer does.
  const std::uint16_t w = 30;
  const std::uint16_t h = 6;
  std::vector<std::string> lines;
  for (int i = 0; i < 30; ++i) {
    lines.push_back(i % 3 == 2 ? "plain words " + std::to_string(i)
                               : "\U0001F468\u200d\U0001F469\u200d\U0001F467 family " + std::to_string(i));
  }
  ScreenModel terminal(w, h);
  CellBuffer previous(w, h);
  std::string bytes;
  append_full_redraw(bytes, previous, CursorState{});
  terminal.apply(bytes);
  for (std::size_t shown = 1; shown <= lines.size(); ++shown) {
    CellBuffer next(w, h);
    next.draw_border(next.area(), style_fg(Color::Cyan));
    const std::size_t first = shown > h - 2u ? shown - (h - 2u) : 0;
    for (std::size_t i = first; i < shown; ++i) {
      // max_x of w - 1 keeps the text off the right border column.
      next.put_str(1, static_cast<std::uint16_t>(1 + i - first), lines[i], TextStyle{}, w - 1);
    }
    bytes.clear();
    append_frame_diff(bytes, previous, next, CursorState{true, 1, static_cast<std::uint16_t>(h - 1)});
    terminal.apply(bytes);
    const CellBuffer expected = redrawn(next);
    ASSERT_EQ(terminal.screen(), expected) << "after line " << shown << rows_of(terminal.screen()) << "\ninstead of"
                                           << rows_of(expected);
    previous = std::move(next);
  }
  // Seen through the terminal, a family is one cluster at its place and the text after it
  // stays in its own columns.
  const std::string row = terminal.screen().row_text(2);
  EXPECT_EQ(row.rfind("│\U0001F468\u200d\U0001F469\u200d\U0001F467     family 27", 0), 0u) << row;
}

TEST(FrameDiff, BytesFollowTheChangeNotTheScreen) {
  CellBuffer previous(200, 60);
  // 60 rows of 150 characters, so a full redraw carries at least 9000 text bytes.
  for (std::uint16_t y = 0; y < 60; ++y) previous.put_str(0, y, std::string(150, 'x'), style_fg(Color::DarkGray));
  CellBuffer next = previous;
  std::string same;
  append_frame_diff(same, previous, next, CursorState{});
  // With no change and a hidden cursor, the diff is only the hide-cursor sequence.
  EXPECT_EQ(same, kHideCursor);

  next.put_str(150, 30, "y", style_fg(Color::Blue));
  std::string one_cell;
  append_frame_diff(one_cell, previous, next, CursorState{});
  // One changed cell must cost a cursor move, a style and the character, not a rewrite of its row.
  EXPECT_LT(one_cell.size(), 40u) << one_cell;

  std::string full;
  append_full_redraw(full, next, CursorState{});
  EXPECT_GT(full.size(), 9000u);
}

TEST(FrameDiff, DifferentSizeIsAFullRedraw) {
  CellBuffer small(5, 2);
  CellBuffer big(6, 3);
  big.put_str(0, 2, "hi", TextStyle{});
  std::string bytes;
  append_frame_diff(bytes, small, big, CursorState{});
  // When the sizes differ the diff must clear the screen and draw everything, which the model
  // sized to big then confirms.
  EXPECT_NE(bytes.find(kClearScreen), std::string::npos);
  ScreenModel terminal(6, 3);
  terminal.apply(bytes);
  EXPECT_EQ(terminal.screen(), big);
}

TEST(CellBuffer, NeverStoresControlCharacters) {
  CellBuffer buffer(40, 1);
  // ESC, BEL, tab, CR, LF, the two-byte C1 CSI U+009B and DEL are all dropped, leaving "a[31mb",
  // then "c", "2J", "d", "e": 11 cells.
  buffer.put_str(0, 0, "a\x1b[31mb\x07\tc\r\n\u009b2Jd\x7f" "e", TextStyle{});
  EXPECT_EQ(buffer.row_text(0).substr(0, 11), "a[31mbc2Jde");
  // Bytes that are not UTF-8 are stored as U+FFFD, never as they came.
  buffer.put_str(20, 0, "\x9b" "1m\xc2", TextStyle{});
  EXPECT_EQ(buffer.row_text(0).substr(20, 8), "\uFFFD" "1m\uFFFD");
  for (std::uint16_t x = 0; x < buffer.width(); ++x) {
    for (const char c : buffer.at(x, 0).symbol) {
      const auto b = static_cast<unsigned char>(c);
      EXPECT_FALSE(b < 0x20 || b == 0x7F) << "cell " << x;
    }
    // Checks that the UTF-8 form of C1 CSI does not reach any cell.
    EXPECT_EQ(buffer.at(x, 0).symbol.find("\xc2\x9b"), std::string::npos);
  }
}

// end is put_str's return, the column after the last cell drawn.
TEST(CellBuffer, PutStrPlacesCharactersByWidth) {
  struct Case {
    const char* name;
    std::uint16_t x;
    std::string text;
    std::uint16_t max_x;
    std::string row;
    std::uint16_t end;
  };
  // For "ab漢" with max_x 3, the wide character would need columns 2 and 3 but must end before 3,
  // so it is skipped and end stays 2.
  const std::vector<Case> cases = {
      {"plain", 1, "abc", 100, " abc  ", 4},
      {"clipped at max_x", 0, "abcdef", 3, "abc   ", 3},
      {"clipped at the width", 4, "abcdef", 100, "    ab", 6},
      {"wide characters take two cells", 0, "漢字", 100, "漢字  ", 4},
      {"a wide character that does not fit is not drawn", 0, "ab漢", 3, "ab    ", 2},
      {"combining mark joins its letter", 0, "e\u0301x", 100, "e\u0301x    ", 2},
      {"leading combining mark is dropped", 0, "\u0301x", 100, "x     ", 1},
  };
  for (const auto& c : cases) {
    CellBuffer buffer(6, 1);
    EXPECT_EQ(buffer.put_str(c.x, 0, c.text, TextStyle{}, c.max_x), c.end) << c.name;
    EXPECT_EQ(buffer.row_text(0), c.row) << c.name;
  }
}

TEST(CellBuffer, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  CellBuffer buffer(4, 1);
  // 漢 fills columns 0 and 1 and 字 fills columns 2 and 3.
  buffer.put_str(0, 0, "漢字", TextStyle{});
  buffer.put_str(1, 0, "a", TextStyle{});
  // "a" replaces the right half of 漢, so its left half at column 0 becomes a space.
  EXPECT_EQ(buffer.row_text(0), " a字");
  buffer.put_str(2, 0, "b", TextStyle{});
  // "b" replaces the left half of 字, so its right half at column 3 becomes a space.
  EXPECT_EQ(buffer.row_text(0), " ab ");
}

TEST(CellBuffer, LinesBordersAndStyles) {
  CellBuffer buffer(8, 3);
  StyledLine line;
  line.spans = {{"ab", style_fg(Color::Red)}, {"cd", TextStyle{}.add(Modifier::Bold)}};
  line.style = TextStyle{}.with_bg(Color::Blue);
  // max_x 3 clips the spans after "abc"; the line's background combines with each span's own
  // style.
  buffer.put_line(0, 1, line, 3);
  EXPECT_EQ(buffer.row_text(1), "abc     ");
  EXPECT_EQ(buffer.at(0, 1).style, (CellStyle{Color::Red, Color::Blue, {}}));
  // "c" comes from the bold span, which has no foreground, so only the line's blue background and
  // Bold remain.
  EXPECT_EQ(buffer.at(2, 1).style, (CellStyle{std::nullopt, Color::Blue, Modifier::Bold}));

  buffer.clear();
  // Rect is x 1, y 0, width 5, height 3, so corners sit at columns 1 and 5.
  buffer.draw_border(Rect{1, 0, 5, 3}, style_fg(Color::Cyan));
  EXPECT_EQ(buffer.row_text(0), " ┌───┐  ");
  EXPECT_EQ(buffer.row_text(1), " │   │  ");
  EXPECT_EQ(buffer.row_text(2), " └───┘  ");
  EXPECT_EQ(buffer.at(1, 0).style.fg, Color::Cyan);

  buffer.set_style(Rect{0, 0, 2, 1}, TextStyle{}.add(Modifier::Reversed));
  // set_style adds Reversed to the existing cyan foreground and leaves the symbol as it was.
  EXPECT_EQ(buffer.at(1, 0).style, (CellStyle{Color::Cyan, std::nullopt, Modifier::Reversed}));
  EXPECT_EQ(buffer.at(1, 0).symbol, "┌");
}

}  // namespace
}  // namespace tavo
