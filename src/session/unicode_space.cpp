/*
 * Strips White_Space code points from both ends of a string by decoding UTF-8 one character at a
 * time, and returns a sub-view of the same buffer. A byte sequence that does not decode stops
 * trimming on that side.
 */
#include "session/unicode_space.h"

#include <cstddef>
#include <cstdint>

#include "base/utf8.h"

namespace tavo {

namespace {

// The code point of the valid character starting at `i`, with its length; length 0
// when the bytes there are not a valid character.
struct Decoded {
  char32_t cp = 0;
  std::size_t length = 0;
};

Decoded decode_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  // The length comes from the lead byte alone. A stray continuation byte gets length 2, and
  // is_valid_utf8 then refuses it.
  std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  if (i + len > text.size() || !is_valid_utf8(text.substr(i, len))) return {};
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
  return {cp, len};
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (d.length == 0 || !is_unicode_whitespace(d.cp)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over at most three continuation bytes to the start of the last character, e.g.
    // U+3000, three bytes, is found starting at end-3.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode_at(text, start);
    // The decoded character must reach exactly to `end`; otherwise the tail is not a valid
    // character and is kept.
    if (d.length != end - start || !is_unicode_whitespace(d.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tavo
