#include "tui/cell_buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "tui/display_width.h"

namespace tavo {

namespace {

// A cell keeps at most this many bytes of zero-width marks after its character.
constexpr std::size_t kMaxSymbolBytes = 32;

constexpr std::string_view kResetStyle = "\x1b[0m";
constexpr std::string_view kReplacementCharacter = "\xef\xbf\xbd";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_wide_lead(const std::vector<Cell>& row_cells, std::size_t i, std::size_t row_end) {
  return i + 1 < row_end && row_cells[i + 1].symbol.empty() && !row_cells[i].symbol.empty();
}

void append_sgr(std::string& out, const CellStyle& style) {
  out += "\x1b[0";
  static constexpr std::array<std::pair<Modifier, int>, 8> kCodes = {{{Modifier::Bold, 1},
                                                                      {Modifier::Dim, 2},
                                                                      {Modifier::Italic, 3},
                                                                      {Modifier::Underlined, 4},
                                                                      {Modifier::Blink, 5},
                                                                      {Modifier::Reversed, 7},
                                                                      {Modifier::Hidden, 8},
                                                                      {Modifier::CrossedOut, 9}}};
  for (const auto& [modifier, code] : kCodes) {
    if (style.modifiers.contains(modifier)) fmt::format_to(std::back_inserter(out), ";{}", code);
  }
  if (style.fg) fmt::format_to(std::back_inserter(out), ";{}", sgr_foreground(*style.fg));
  if (style.bg) fmt::format_to(std::back_inserter(out), ";{}", sgr_foreground(*style.bg) + 10);
  out += 'm';
}

void append_move(std::string& out, std::uint16_t x, std::uint16_t y) {
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
}

void append_cursor(std::string& out, const CellBuffer& next, const CursorState& cursor) {
  if (!cursor.visible || next.width() == 0 || next.height() == 0) return;
  append_move(out, std::min<std::uint16_t>(cursor.x, next.width() - 1),
              std::min<std::uint16_t>(cursor.y, next.height() - 1));
  out += kShowCursor;
}

}  // namespace

CellStyle CellStyle::from(const TextStyle& style) { return CellStyle{style.fg, style.bg, style.effective_modifiers()}; }

CellBuffer::CellBuffer(std::uint16_t width, std::uint16_t height) { resize(width, height); }

void CellBuffer::clear() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

void CellBuffer::resize(std::uint16_t width, std::uint16_t height) {
  width_ = width;
  height_ = height;
  cells_.assign(static_cast<std::size_t>(width) * height, Cell{});
}

void CellBuffer::set_cell(std::uint16_t x, std::uint16_t y, std::string_view symbol, const CellStyle& style) {
  const std::size_t row_start = index(0, y);
  const std::size_t row_end = row_start + width_;
  const std::size_t i = index(x, y);
  // Overwriting half of a wide character blanks its other half.
  if (cells_[i].symbol.empty() && i > row_start) cells_[i - 1].symbol = " ";
  if (is_wide_lead(cells_, i, row_end)) cells_[i + 1].symbol = " ";
  cells_[i].symbol.assign(symbol);
  cells_[i].style = style;
}

std::uint16_t CellBuffer::put_str(std::uint16_t x, std::uint16_t y, std::string_view text, const TextStyle& style,
                                  std::uint16_t max_x) {
  if (y >= height_) return x;
  const std::uint16_t limit = std::min(max_x, width_);
  const CellStyle cell_style = CellStyle::from(style);
  std::optional<std::uint16_t> last;  // the cell written last, which zero-width marks join
  std::size_t pos = 0;
  while (pos < text.size() && x < limit) {
    const Utf8Char c = decode_utf8_at(text, pos);
    std::string_view bytes = text.substr(pos, c.length);
    pos += c.length;
    if (is_control(c.code_point)) continue;
    // A stray byte goes out as U+FFFD, never raw (a lone 0x9B is CSI to some terminals).
    if (c.code_point == 0xFFFD) bytes = kReplacementCharacter;
    const int w = char_width(c.code_point);
    if (w == 0) {
      if (last) {
        std::string& symbol = at(*last, y).symbol;
        if (symbol.size() + bytes.size() <= kMaxSymbolBytes) symbol.append(bytes);
      }
      continue;
    }
    if (x + w > limit) break;
    set_cell(x, y, bytes, cell_style);
    if (w == 2) {
      set_cell(static_cast<std::uint16_t>(x + 1), y, "", cell_style);
    }
    last = x;
    x = static_cast<std::uint16_t>(x + w);
  }
  return x;
}

std::uint16_t CellBuffer::put_line(std::uint16_t x, std::uint16_t y, const StyledLine& line, std::uint16_t max_x) {
  for (const auto& span : line.spans) {
    if (x >= std::min(max_x, width_)) break;
    x = put_str(x, y, span.text, line.style.patch(span.style), max_x);
  }
  return x;
}

void CellBuffer::set_style(Rect area, const TextStyle& style) {
  const std::uint16_t right = std::min(area.right(), width_);
  const std::uint16_t bottom = std::min(area.bottom(), height_);
  for (std::uint16_t y = area.y; y < bottom; ++y) {
    for (std::uint16_t x = area.x; x < right; ++x) {
      CellStyle& cell = at(x, y).style;
      if (style.fg) cell.fg = style.fg;
      if (style.bg) cell.bg = style.bg;
      cell.modifiers = (cell.modifiers | style.add_modifier).without(style.sub_modifier);
    }
  }
}

void CellBuffer::draw_border(Rect area, const TextStyle& style) {
  const std::uint16_t right = std::min(area.right(), width_);
  const std::uint16_t bottom = std::min(area.bottom(), height_);
  if (area.x >= right || area.y >= bottom) return;
  const std::uint16_t last_x = right - 1;
  const std::uint16_t last_y = bottom - 1;
  for (std::uint16_t x = area.x; x <= last_x; ++x) {
    put_str(x, area.y, "─", style);
    put_str(x, last_y, "─", style);
  }
  for (std::uint16_t y = area.y; y <= last_y; ++y) {
    put_str(area.x, y, "│", style);
    put_str(last_x, y, "│", style);
  }
  put_str(area.x, area.y, "┌", style);
  put_str(last_x, area.y, "┐", style);
  put_str(area.x, last_y, "└", style);
  put_str(last_x, last_y, "┘", style);
}

std::string CellBuffer::row_text(std::uint16_t y) const {
  std::string out;
  if (y >= height_) return out;
  for (std::uint16_t x = 0; x < width_; ++x) out += at(x, y).symbol;
  return out;
}

namespace {

constexpr std::string_view kZeroWidthJoiner = "\u200d";

bool ends_with_joiner(std::string_view symbol) {
  return symbol.size() >= kZeroWidthJoiner.size() &&
         symbol.substr(symbol.size() - kZeroWidthJoiner.size()) == kZeroWidthJoiner;
}

// More than one character: the zero-width marks that joined the cell's character.
bool holds_zero_width(std::string_view symbol) {
  return !symbol.empty() && decode_utf8_at(symbol, 0).length < symbol.size();
}

// Writes cells and keeps track of where the terminal's cursor is and which style it uses.
class CellWriter {
 public:
  explicit CellWriter(std::string& out) : out_(out) {}

  void move_to(std::uint16_t x, std::uint16_t y) {
    if (cursor_x_ != x || cursor_y_ != y) append_move(out_, x, y);
    cursor_x_ = x;
    cursor_y_ = y;
  }

  // `style` is a cell's style in the frame, which outlives the writer.
  void write(std::string_view symbol, const CellStyle& style, int width) {
    if (current_ == nullptr || !(*current_ == style)) {
      append_sgr(out_, style);
      current_ = &style;
    }
    out_ += symbol;
    cursor_x_ += width;
  }

  // Terminals differ in how they place characters after zero-width marks (some join the
  // next character into the cluster and do not advance), so the next cell is placed
  // explicitly.
  void forget_cursor() { cursor_x_ = -1; }

  void finish() {
    if (current_ != nullptr) out_ += kResetStyle;
  }

 private:
  std::string& out_;
  int cursor_x_ = -1;
  int cursor_y_ = -1;
  const CellStyle* current_ = nullptr;  // the style last written, held by the frame being drawn
};

int cell_width(const CellBuffer& buffer, std::uint16_t x, std::uint16_t y) {
  return x + 1 < buffer.width() && buffer.at(static_cast<std::uint16_t>(x + 1), y).symbol.empty() ? 2 : 1;
}

bool cells_differ(const CellBuffer& previous, const CellBuffer& next, std::uint16_t from, std::uint16_t to,
                  std::uint16_t y) {
  for (std::uint16_t x = from; x < to; ++x) {
    if (!(previous.at(x, y) == next.at(x, y))) return true;
  }
  return false;
}

// Whether the character just before column x ends in a joiner, so that a terminal may
// have joined the character at x into it.
bool follows_joiner(const CellBuffer& buffer, std::uint16_t x, std::uint16_t y) {
  for (int before = x - 1; before >= 0 && before >= x - 2; --before) {
    const std::string& symbol = buffer.at(static_cast<std::uint16_t>(before), y).symbol;
    if (!symbol.empty()) return ends_with_joiner(symbol);
  }
  return false;
}

// The column after a run of cells joined by zero-width joiners, starting at `x`, whose
// cell ends in one: every cell but the last ends in a joiner.
std::uint16_t joined_run_end(const CellBuffer& next, std::uint16_t x, std::uint16_t y) {
  while (true) {
    const auto after = static_cast<std::uint16_t>(x + cell_width(next, x, y));
    if (after >= next.width() || !ends_with_joiner(next.at(x, y).symbol)) return after;
    x = after;
  }
}

// A run of cells linked by joiners is written in one go, the way a full redraw writes it:
// a terminal that joins the linked characters into one cluster shows them where the run
// starts, and one that does not shows them cell by cell. The cells the run covers are
// blanked first so that either way nothing older shows through, and the cursor is placed
// explicitly after the run.
void write_joined_run(CellWriter& writer, const CellBuffer& next, std::uint16_t from, std::uint16_t to,
                      std::uint16_t y) {
  const auto first_width = static_cast<std::uint16_t>(cell_width(next, from, y));
  for (std::uint16_t x = static_cast<std::uint16_t>(from + first_width); x < to; ++x) {
    writer.move_to(x, y);
    writer.write(" ", next.at(x, y).style, 1);
  }
  writer.move_to(from, y);
  for (std::uint16_t x = from; x < to;) {
    const Cell& cell = next.at(x, y);
    const int width = cell_width(next, x, y);
    std::string_view symbol = cell.symbol;
    // A joiner at the end of the row would join whatever the terminal prints next.
    while (x + width >= to && ends_with_joiner(symbol)) symbol.remove_suffix(kZeroWidthJoiner.size());
    writer.write(symbol, cell.style, width);
    x = static_cast<std::uint16_t>(x + width);
  }
  writer.forget_cursor();
}

// The changed cells of `next` against `previous` (same size), then the cursor.
void append_changed_cells(std::string& out, const CellBuffer& previous, const CellBuffer& next,
                          const CursorState& cursor) {
  CellWriter writer(out);
  for (std::uint16_t y = 0; y < next.height(); ++y) {
    for (std::uint16_t x = 0; x < next.width(); ++x) {
      const Cell& cell = next.at(x, y);
      if (cell.symbol.empty()) continue;  // second half of a wide character, drawn with the first
      const int width = cell_width(next, x, y);
      if (ends_with_joiner(cell.symbol) && x + width < next.width()) {
        const std::uint16_t end = joined_run_end(next, x, y);
        if (cells_differ(previous, next, x, end, y) || follows_joiner(previous, x, y)) {
          write_joined_run(writer, next, x, end, y);
        }
        x = static_cast<std::uint16_t>(end - 1);
        continue;
      }
      // A wide character is redrawn when its second half was overwritten on the screen, and
      // a character that the terminal may have joined into the one before it is redrawn too.
      const auto after = static_cast<std::uint16_t>(x + width);
      if (!cells_differ(previous, next, x, after, y) && !follows_joiner(previous, x, y)) continue;
      writer.move_to(x, y);
      std::string_view symbol = cell.symbol;
      while (ends_with_joiner(symbol)) symbol.remove_suffix(kZeroWidthJoiner.size());  // last cell of the row
      writer.write(symbol, cell.style, width);
      if (holds_zero_width(cell.symbol)) writer.forget_cursor();
    }
  }
  writer.finish();
  append_cursor(out, next, cursor);
}

}  // namespace

void append_frame_diff(std::string& out, const CellBuffer& previous, const CellBuffer& next, const CursorState& cursor) {
  if (previous.width() != next.width() || previous.height() != next.height()) {
    append_full_redraw(out, next, cursor);
    return;
  }
  out += kHideCursor;
  append_changed_cells(out, previous, next, cursor);
}

void append_full_redraw(std::string& out, const CellBuffer& next, const CursorState& cursor) {
  out += kHideCursor;
  out += kResetStyle;
  out += kClearScreen;
  append_changed_cells(out, CellBuffer(next.width(), next.height()), next, cursor);
}

}  // namespace tavo
