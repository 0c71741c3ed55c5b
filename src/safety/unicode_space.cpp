/*
 * Classifies code points as Unicode white space and trims them from both ends of UTF-8 text,
 * decoding with utf8proc. A byte that does not decode stops the trim, so invalid bytes at either
 * end are kept.
 */
#include "safety/unicode_space.h"

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tavo {

namespace {

// Code point starting at text[pos] and its length; an invalid byte decodes as
// -1 with length 1.
std::pair<std::int32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  utf8proc_int32_t code_point = -1;
  const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                       static_cast<utf8proc_ssize_t>(text.size() - pos), &code_point);
  if (length <= 0) return {-1, 1};
  return {code_point, static_cast<std::size_t>(length)};
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [code_point, length] = decode_at(text, begin);
    if (code_point < 0 || !is_unicode_space(static_cast<char32_t>(code_point))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to the start of the last character. If that character
    // does not decode to exactly the remaining bytes, as with a stray continuation byte, trimming
    // stops. For example, "ab  " decodes ' ' at 3, then at 2, and returns "ab".
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    const auto [code_point, length] = decode_at(text, start);
    if (start + length != end || code_point < 0 ||
        !is_unicode_space(static_cast<char32_t>(code_point))) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tavo
