/*
 * Keeps a sliding window of recent calls and counts exact repeats, the new call included. With a
 * window of 6 and a threshold of 3, a third identical Read among the last six checks gives a count
 * of 3 and is suppressed. The suppressed call is still recorded, so a fourth identical call is
 * suppressed too.
 */
#include "agent/repeat_detector.h"

#include <algorithm>
#include <fmt/format.h>

namespace tavo {

// Equality is byte-for-byte on both the name and the argument text.
std::size_t count_identical_calls(const std::deque<RepeatEntry>& window, std::string_view tool_name,
                                  std::string_view argument_text) {
  return static_cast<std::size_t>(std::count_if(window.begin(), window.end(), [&](const RepeatEntry& entry) {
    return entry.tool_name == tool_name && entry.arguments == argument_text;
  }));
}

std::optional<std::string> check_repeated_call(RepeatDetector& detector, std::string_view tool_name,
                                               std::string_view argument_text, bool is_mutating) {
  // After a clear, the call itself is the only entry, so its count is 1.
  if (is_mutating) detector.window.clear();
  detector.window.push_back(RepeatEntry{std::string(tool_name), std::string(argument_text)});
  while (detector.window.size() > detector.window_size) detector.window.pop_front();
  const std::size_t count = count_identical_calls(detector.window, tool_name, argument_text);
  if (count < detector.threshold) return std::nullopt;
  return fmt::format(fmt::runtime(kRepeatSuppressed), tool_name, count, detector.window_size);
}

}  // namespace tavo
