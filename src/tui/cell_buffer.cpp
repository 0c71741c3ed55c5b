#include "tui/cell_buffer.h"

namespace tavo {

CellStyle CellStyle::from(const TextStyle& style) { return CellStyle{style.fg, style.bg, style.effective_modifiers()}; }

CellBuffer::CellBuffer(std::uint16_t width, std::uint16_t height) { resize(width, height); }

void CellBuffer::clear() {
  for (auto& cell : cells_) cell = Cell{};
}

void CellBuffer::resize(std::uint16_t width, std::uint16_t height) {
  width_ = width;
  height_ = height;
  cells_.assign(static_cast<std::size_t>(width) * height, Cell{});
}

std::uint16_t CellBuffer::put_str(std::uint16_t x, std::uint16_t, std::string_view, const TextStyle&, std::uint16_t) {
  return x;
}

std::uint16_t CellBuffer::put_line(std::uint16_t x, std::uint16_t, const StyledLine&, std::uint16_t) { return x; }

void CellBuffer::set_style(Rect, const TextStyle&) {}

void CellBuffer::draw_border(Rect, const TextStyle&) {}

std::string CellBuffer::row_text(std::uint16_t) const { return {}; }

void CellBuffer::set_cell(std::uint16_t, std::uint16_t, std::string_view, const CellStyle&) {}

void append_frame_diff(std::string&, const CellBuffer&, const CellBuffer&, const CursorState&) {}

void append_full_redraw(std::string&, const CellBuffer&, const CursorState&) {}

}  // namespace tavo
