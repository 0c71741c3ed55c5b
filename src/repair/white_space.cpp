/*
 * Measures and trims UTF-8 white space at the ends of a string_view. The prefix and suffix
 * functions each examine one character: an ASCII white-space byte counts 1, otherwise the two
 * tables are searched for a whole entry at that end. The trim functions call them until they
 * return 0.
 */
#include "repair/white_space.h"

#include <array>

namespace tavo {

namespace {

// The multi-byte members of White_Space, UTF-8 encoded; single bytes are handled inline.
constexpr std::array<std::string_view, 17> kWideWhiteSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF",
};
constexpr std::array<std::string_view, 2> kWideWhiteSpaceRest = {"\xE2\x81\x9F", "\xE3\x80\x80"};

// The range '\t' to '\r' also covers '\v'.
bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

template <typename Match>
std::size_t wide_length(Match&& match) {
  for (std::string_view w : kWideWhiteSpace) {
    if (match(w)) return w.size();
  }
  for (std::string_view w : kWideWhiteSpaceRest) {
    if (match(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::size_t white_space_prefix_length(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_white_space(text.front())) return 1;
  // UTF-8 multi-byte characters begin with a byte of at least 0xC2, so a smaller first byte cannot
  // start a table entry.
  if (static_cast<unsigned char>(text.front()) < 0xC2) return 0;
  return wide_length([&](std::string_view w) { return text.starts_with(w); });
}

std::size_t white_space_suffix_length(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_white_space(text.back())) return 1;
  // A last byte below 0x80 is ASCII and cannot end a multi-byte character.
  if (static_cast<unsigned char>(text.back()) < 0x80) return 0;
  return wide_length([&](std::string_view w) { return text.ends_with(w); });
}

std::string_view trim_white_space_end(std::string_view text) {
  while (std::size_t n = white_space_suffix_length(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_prefix_length(text)) text.remove_prefix(n);
  return trim_white_space_end(text);
}

}  // namespace tavo
