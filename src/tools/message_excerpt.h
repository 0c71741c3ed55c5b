#pragma once
// Bounded echoes of the model's own text inside error messages: a broken pattern of
// megabytes must not come back whole, nor an engine's error text that quotes it.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavo {

// How much of a pattern an error shows, and how much of an engine's error text.
inline constexpr std::size_t PATTERN_ECHO_BYTES = 200;
inline constexpr std::size_t ENGINE_ERROR_BYTES = 300;

inline constexpr std::string_view kExcerptCut = "{}... ({} bytes)";

// The text itself when it has at most `limit` bytes; otherwise its start (cut at a
// character boundary) followed by "... (N bytes)" with the whole length.
std::string message_excerpt(std::string_view text, std::size_t limit);

}  // namespace tavo
