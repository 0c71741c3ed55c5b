#pragma once
// When a failed chat request is tried again, and how long the client waits before it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavo {

inline constexpr std::uint32_t MAX_RETRIES = 2;  // so at most three attempts
inline constexpr std::chrono::seconds RETRY_WINDOW{20};
// A server's Retry-After never holds the client longer than this.
inline constexpr std::chrono::seconds kRetryAfterCap{60};

// 408, 409, 425, 429, 500, 502, 503 and 504.
bool is_retryable_status(long status);

// Whether one more attempt is allowed after `retries` retries, `elapsed` after the start.
bool may_retry(std::uint32_t retries, std::chrono::steady_clock::duration elapsed);

// A Retry-After value as whole seconds: tab and visible ASCII only, then an unsigned
// 64-bit decimal with an optional leading '+'. Nothing when it is unreadable
// (empty, a lone sign, '-', an HTTP date, too large, any other character).
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// The wait before the next attempt after a retryable status: for 429 the Retry-After
// seconds (2 s when missing or unreadable, capped), otherwise 2^retries seconds.
std::chrono::milliseconds status_retry_wait(long status, std::uint32_t retries,
                                            std::optional<std::string_view> retry_after);

// The wait after a transport failure.
inline constexpr std::chrono::seconds kTransportRetryWait{1};

}  // namespace tavo
