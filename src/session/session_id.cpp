#include "session/session_id.h"

#include <ctime>

#include <fmt/format.h>

namespace tavo {

std::string format_session_id(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(when);
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm tm{};
  std::string date;
  if (::gmtime_r(&t, &tm) != nullptr && tm.tm_year + 1900 >= 0 && tm.tm_year + 1900 <= 9999) {
    date = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
  }
  unsigned low = 0;
  if (when.time_since_epoch().count() >= 0) {
    const auto nanos = duration_cast<nanoseconds>(when - seconds).count();
    low = static_cast<unsigned>(nanos) & 0xFFFFu;
  }
  return fmt::format("{}-{:04x}", date, low);
}

std::string new_session_id() { return format_session_id(std::chrono::system_clock::now()); }

std::string new_sub_agent_session_id() { return std::string(kSubAgentSessionPrefix) + new_session_id(); }

}  // namespace tavo
