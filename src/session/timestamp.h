#pragma once
// RFC 3339 time stamps in UTC, e.g. "2024-05-01T12:30:00.12Z".
#include <chrono>
#include <string>

namespace tavo {

// The current UTC time; empty when it cannot be formatted.
std::string now_rfc3339();

// Seconds always; a fraction (nanoseconds, trailing zeros removed) only when not
// zero. Empty for a year outside 0..9999.
std::string format_rfc3339(std::chrono::system_clock::time_point when);

}  // namespace tavo
