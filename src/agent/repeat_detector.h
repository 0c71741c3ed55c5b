#pragma once
// Suppression of a call the model has already made twice with exactly the same
// arguments among its last few checked calls.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace tavo {

inline constexpr std::size_t REPEAT_WINDOW = 6;
inline constexpr std::size_t REPEAT_THRESHOLD = 3;

inline constexpr std::string_view kRepeatSuppressed =
    "Tool call suppressed: {} repeated {} times in window of {}. Rephrase or try different approach.";

struct RepeatEntry {
  std::string tool_name;
  std::string arguments;  // the call's input as compact JSON, keys in ascending byte order
};

struct RepeatDetector {
  std::deque<RepeatEntry> window;  // oldest first
  std::size_t window_size = REPEAT_WINDOW;
  std::size_t threshold = REPEAT_THRESHOLD;
};

// Records the call and returns the suppression message when it is to be suppressed.
// A mutating call empties the window first. The caller holds the detector's lock.
std::optional<std::string> check_repeated_call(RepeatDetector& detector, std::string_view tool_name,
                                               std::string_view argument_text, bool is_mutating);

// Entries whose tool name and argument text both equal the given ones.
std::size_t count_identical_calls(const std::deque<RepeatEntry>& window, std::string_view tool_name,
                                  std::string_view argument_text);

}  // namespace tavo
