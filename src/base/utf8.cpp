#include "base/utf8.h"

#include <cstdint>

namespace tavo {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How the sequence starting at text[i] reads: its length when it is a whole valid
// character, else the length of its maximal invalid subsequence (the longest start of a
// well-formed sequence that cannot be completed, at least one byte).
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence read_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return {1, true};
  std::size_t len;
  // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= text.size()) return {k, false};
    const std::uint8_t b = byte(i + k);
    const bool fits = k == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
    if (!fits) return {k, false};
  }
  return {len, true};
}

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Sequence seq = read_sequence(text, i);
    if (seq.valid) {
      out.append(text.substr(i, seq.length));
    } else {
      out += kReplacement;
    }
    i += seq.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Sequence seq = read_sequence(text, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::size_t utf8_floor(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text.size();
  std::size_t pos = max_bytes;
  while (pos > 0 && is_continuation(text[pos])) --pos;
  return pos;
}

std::size_t utf8_ceil(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_continuation(text[pos])) ++pos;
  return pos < text.size() ? pos : text.size();
}

}  // namespace tavo
