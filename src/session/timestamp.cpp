/*
 * Formats a time point as a UTC RFC 3339 stamp through gmtime_r, adding a nanosecond fraction only
 * when the sub-second part is nonzero.
 */
#include "session/timestamp.h"

#include <ctime>

#include <fmt/format.h>

namespace tavo {

std::string format_rfc3339(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rather than truncation, so a time before the epoch keeps a non-negative remainder, e.g.
  // half a second before 1970 prints as 23:59:59.5.
  const auto seconds = floor<std::chrono::seconds>(when);
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return {};
  const int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) return {};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec);
  const auto nanos = duration_cast<nanoseconds>(when - seconds).count();
  if (nanos != 0) {
    // For example, 120000000 ns is padded to "120000000" and trimmed to "12". The loop ends
    // because nanos is nonzero.
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    text += '.';
    text += fraction;
  }
  text += 'Z';
  return text;
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

}  // namespace tavo
