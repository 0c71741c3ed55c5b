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

// The changed cells of `next` against `previous` (same size), then the cursor.
void append_changed_cells(std::string& out, const CellBuffer& previous, const CellBuffer& next,
                          const CursorState& cursor) {
  // Where the terminal's cursor is after the last write; a move is needed only elsewhere.
  int cursor_x = -1;
  int cursor_y = -1;
  std::optional<CellStyle> current;
  for (std::uint16_t y = 0; y < next.height(); ++y) {
    for (std::uint16_t x = 0; x < next.width(); ++x) {
      const Cell& cell = next.at(x, y);
      if (cell.symbol.empty()) continue;  // second half of a wide character, drawn with the first
      const Cell& old = previous.at(x, y);
      // A wide character is redrawn when its second half was overwritten on the screen.
      const bool wide = x + 1 < next.width() && next.at(x + 1, y).symbol.empty();
      const bool tail_changed = wide && !(previous.at(x + 1, y) == next.at(x + 1, y));
      if (cell == old && !tail_changed) continue;
      if (cursor_x != x || cursor_y != y) append_move(out, x, y);
      if (!current || !(*current == cell.style)) {
        append_sgr(out, cell.style);
        current = cell.style;
      }
      out += cell.symbol;
      cursor_x = x + (wide ? 2 : 1);
      cursor_y = y;
    }
  }
  if (current) out += kResetStyle;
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
