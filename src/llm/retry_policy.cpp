/*
 * Decides whether a failed chat request is tried again and how long the client waits first.
 * is_retryable_status picks the statuses, may_retry limits attempts by count and elapsed time, and
 * status_retry_wait picks the delay, reading a 429's Retry-After through parse_retry_after.
 */
#include "llm/retry_policy.h"

#include <algorithm>
#include <limits>

namespace tavo {

namespace {
constexpr std::chrono::seconds kDefaultRetryAfter{2};
}  // namespace

bool is_retryable_status(long status) {
  switch (status) {
    case 408: case 409: case 425: case 429: case 500: case 502: case 503: case 504:
      return true;
    default:
      return false;
  }
}

bool may_retry(std::uint32_t retries, std::chrono::steady_clock::duration elapsed) {
  // Both limits must hold. With MAX_RETRIES 2, retries 0 and 1 pass and 2 fails, and an attempt
  // more than 20 seconds after the start is refused even with retries left.
  return retries < MAX_RETRIES && elapsed <= RETRY_WINDOW;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before multiplying so the value cannot wrap; this is seconds*10+digit > max,
    // rearranged.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

std::chrono::milliseconds status_retry_wait(long status, std::uint32_t retries,
                                            std::optional<std::string_view> retry_after) {
  if (status == 429) {
    std::optional<std::uint64_t> seconds;
    if (retry_after) seconds = parse_retry_after(*retry_after);
    if (!seconds) return kDefaultRetryAfter;
    const auto cap = static_cast<std::uint64_t>(kRetryAfterCap.count());
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(*seconds, cap)));
  }
  // Retries 0, 1 and 2 wait 1, 2 and 4 seconds; capping the shift at 30 keeps it in range.
  return std::chrono::seconds(std::int64_t{1} << std::min<std::uint32_t>(retries, 30));
}

}  // namespace tavo
