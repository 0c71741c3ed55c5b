#pragma once
// Small UTF-8 helpers shared by every subsystem.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavo {

// Replaces each maximal invalid subsequence with one U+FFFD (the Unicode standard's
// practice): a cut-off sequence such as E2 82 becomes one replacement character.
std::string sanitize_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Largest prefix length <= max_bytes that does not split a UTF-8 sequence.
std::size_t utf8_floor(std::string_view text, std::size_t max_bytes);

// Smallest position >= pos that starts a character (or the end).
std::size_t utf8_ceil(std::string_view text, std::size_t pos);

}  // namespace tavo
