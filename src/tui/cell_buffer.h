#pragma once
// A screen-sized grid of cells that the renderer draws into, and the diff of one frame
// against the previous one as the bytes that turn the old screen into the new. The grid
// never holds control characters, so no escape sequence from model or tool text reaches
// the terminal; a wide character takes two cells.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/text_style.h"

namespace tavo {

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }    // exclusive
  std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }  // exclusive
  bool empty() const { return width == 0 || height == 0; }
  bool operator==(const Rect&) const = default;
};

// The resolved look of one cell.
struct CellStyle {
  std::optional<Color> fg;
  std::optional<Color> bg;
  Modifiers modifiers;

  static CellStyle from(const TextStyle& style);
  bool operator==(const CellStyle&) const = default;
};

struct Cell {
  // The character (with any zero-width marks that follow it); " " for a blank cell,
  // empty for the second cell of a wide character.
  std::string symbol = " ";
  CellStyle style;

  bool operator==(const Cell&) const = default;
};

struct CursorState {
  bool visible = false;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const CursorState&) const = default;
};

class CellBuffer {
 public:
  CellBuffer() = default;
  CellBuffer(std::uint16_t width, std::uint16_t height);

  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }
  Rect area() const { return Rect{0, 0, width_, height_}; }

  const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }
  Cell& at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }

  // Every cell blank and unstyled.
  void clear();
  // New size, cleared.
  void resize(std::uint16_t width, std::uint16_t height);

  // Writes text from column x of row y in `style`, clipped at column `max_x` (exclusive;
  // the buffer width when larger). Control characters are dropped, zero-width characters
  // join the previous cell, a wide character that does not fit whole is not drawn.
  // Returns the column after the last cell written.
  std::uint16_t put_str(std::uint16_t x, std::uint16_t y, std::string_view text, const TextStyle& style,
                        std::uint16_t max_x = UINT16_MAX);
  // The spans of a line, each in the line style patched with the span style.
  std::uint16_t put_line(std::uint16_t x, std::uint16_t y, const StyledLine& line, std::uint16_t max_x = UINT16_MAX);

  // Applies a style over every cell of an area (symbols unchanged).
  void set_style(Rect area, const TextStyle& style);

  // Draws a single-line box border around `area` (corners ┌┐└┘, edges ─ and │).
  void draw_border(Rect area, const TextStyle& style);

  // The symbols of row y (wide characters once), for tests and debugging.
  std::string row_text(std::uint16_t y) const;

  bool operator==(const CellBuffer&) const = default;

 private:
  std::size_t index(std::uint16_t x, std::uint16_t y) const { return static_cast<std::size_t>(y) * width_ + x; }
  void set_cell(std::uint16_t x, std::uint16_t y, std::string_view symbol, const CellStyle& style);

  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::vector<Cell> cells_;
};

// Escape sequences of full-screen drawing.
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kClearScreen = "\x1b[2J";

// Appends the bytes that turn a screen showing `previous` into one showing `next`: the
// cursor hidden first, only changed cells written (cursor moves and style changes as
// needed, style reset at the end), then the cursor placed and shown when `cursor` is
// visible. `previous` must have the same size as `next`; use `append_full_redraw` otherwise.
void append_frame_diff(std::string& out, const CellBuffer& previous, const CellBuffer& next, const CursorState& cursor);

// Appends the bytes that clear the screen and draw `next` whole.
void append_full_redraw(std::string& out, const CellBuffer& next, const CursorState& cursor);

}  // namespace tavo
