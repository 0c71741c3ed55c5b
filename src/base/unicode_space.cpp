/*
 * Finds and strips Unicode white space at either end of UTF-8 text. An ASCII byte is tested
 * directly, and a wider character is found by matching the text's start or end against each UTF-8
 * form in a table. The trimming loops remove one character per step until nothing matches, so
 * invalid bytes stop them.
 */
#include "base/unicode_space.h"

#include <array>

namespace tavo {

namespace {

// The UTF-8 forms of the white-space characters outside ASCII.
constexpr std::array<std::string_view, 19> kWideWhiteSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

template <typename Match>
std::size_t wide_length(Match&& match) {
  for (std::string_view w : kWideWhiteSpace) {
    // The first matching form gives the byte length. The entries are distinct and none is a prefix
    // of another, so their order does not change the result.
    if (match(w)) return w.size();
  }
  return 0;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t white_space_prefix_length(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_white_space(text.front())) return 1;
  // A lead byte below 0xC2 cannot begin any multi-byte form, so the table search is skipped.
  if (static_cast<unsigned char>(text.front()) < 0xC2) return 0;
  return wide_length([&](std::string_view w) { return text.starts_with(w); });
}

std::size_t white_space_suffix_length(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_white_space(text.back())) return 1;
  // Every wide form ends in a continuation byte, so a non-space ASCII byte rules them all out.
  if (static_cast<unsigned char>(text.back()) < 0x80) return 0;
  return wide_length([&](std::string_view w) { return text.ends_with(w); });
}

std::string_view trim_unicode_whitespace_end(std::string_view text) {
  while (std::size_t n = white_space_suffix_length(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (std::size_t n = white_space_prefix_length(text)) text.remove_prefix(n);
  // For example, "\xC2\xA0 ab \t" loses 2 bytes and then 1 at the front, then 1 and 1 at the end,
  // leaving "ab".
  return trim_unicode_whitespace_end(text);
}

}  // namespace tavo
