/*
 * Measures and converts UTF-8 text for the terminal grid. decode_utf8_at reads one code point at a
 * time, char_width gives its columns, and display_width sums them over a string, handling ASCII
 * bytes inline without the decoder. append_utf8 goes the other way and encodes one code point.
 */
#include "tui/display_width.h"

#include <utf8proc.h>

#include <string>

namespace tavo {

int char_width(char32_t code_point) {
  // Printable ASCII is answered here without calling into utf8proc.
  if (code_point >= 0x20 && code_point <= 0x7E) return 1;
  // Below U+0020, and from U+007F to U+009F, are control characters: they take no column.
  if (code_point < 0xA0) return 0;
  // Values past the Unicode range are not passed to utf8proc and count as one column.
  if (code_point > 0x10FFFF) return 1;  // never decoded; U+FFFD takes its place
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(code_point));
}

Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  // An ASCII byte is its own code point, one byte long.
  if (byte < 0x80) return {byte, 1};
  utf8proc_int32_t code_point = -1;
  const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                       static_cast<utf8proc_ssize_t>(text.size() - pos), &code_point);
  // A truncated or invalid sequence gives U+FFFD with length 1, so the caller moves on by one byte
  // and resynchronises on the next. For example, a lone "\xC3" at the end of the text gives
  // {U+FFFD, 1}.
  if (length <= 0 || code_point < 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(code_point), static_cast<std::size_t>(length)};
}

std::size_t display_width(std::string_view text) {
  std::size_t total = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      // Same rule as char_width for ASCII, applied inline: "a\tb" measures 2.
      total += (byte >= 0x20 && byte <= 0x7E) ? 1 : 0;
      ++pos;
      continue;
    }
    const Utf8Char c = decode_utf8_at(text, pos);
    total += static_cast<std::size_t>(char_width(c.code_point));
    pos += c.length;
  }
  return total;
}

void append_utf8(std::string& out, char32_t code_point) {
  // The byte count follows the range. For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then
  // 0x80|(0xE9&0x3F) = 0xA9.
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace tavo
