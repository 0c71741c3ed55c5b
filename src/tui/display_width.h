#pragma once
// The one display-width rule of the terminal UI: 1 for printable ASCII, 0 for every other
// control character (tab and U+007F-U+009F included), the East Asian display width
// (0, 1 or 2) from U+00A0 up. Wrapping, the cell buffer and the cursor column all use it.
#include <cstddef>
#include <string_view>

namespace tavo {

// Columns taken by one code point.
int char_width(char32_t code_point);

// Sum of the widths of the characters of a UTF-8 text (invalid bytes count as U+FFFD).
std::size_t display_width(std::string_view text);

// One decoded character: its code point (U+FFFD for an invalid byte) and its byte length
// (1 for an invalid byte, so that decoding always makes progress).
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
};

// Decodes the character starting at byte `pos` (< text.size()).
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tavo
