/*
 * Builds session ids from a UTC clock reading and checks whether a name has the sub-agent id
 * shape. Both new-id functions go through format_session_id.
 */
#include "session/session_id.h"

#include <ctime>

#include <fmt/format.h>

namespace tavo {

std::string format_session_id(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Flooring rather than truncating keeps when - seconds non-negative for instants before the
  // epoch.
  const auto seconds = floor<std::chrono::seconds>(when);
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm tm{};
  std::string date;
  // If the conversion fails or the year falls outside 0..9999, date stays empty and the id is just
  // "-xxxx".
  if (::gmtime_r(&t, &tm) != nullptr && tm.tm_year + 1900 >= 0 && tm.tm_year + 1900 <= 9999) {
    date = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
  }
  unsigned low = 0;
  if (when.time_since_epoch().count() >= 0) {
    const auto nanos = duration_cast<nanoseconds>(when - seconds).count();
    // Only the low 16 bits of the fraction are kept: 123456789 ns gives 0xcd15, written as "cd15"
    // in the lowercase hex that is_sub_agent_session_id expects.
    low = static_cast<unsigned>(nanos) & 0xFFFFu;
  }
  return fmt::format("{}-{:04x}", date, low);
}

std::string new_session_id() { return format_session_id(std::chrono::system_clock::now()); }

namespace {

bool all_of(std::string_view text, bool (*accept)(char)) {
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_sub_agent_session_id(std::string_view name) {
  // substr clamps to the name's length, so a name shorter than the prefix simply fails the
  // comparison.
  if (name.substr(0, kSubAgentSessionPrefix.size()) != kSubAgentSessionPrefix) return false;
  std::string_view id = name.substr(kSubAgentSessionPrefix.size());
  // "YYYYMMDD-HHMMSS-xxxx", or "-xxxx" when the date could not be formatted.
  constexpr std::size_t kSuffix = 5;
  if (id.size() < kSuffix || id[id.size() - kSuffix] != '-' || !all_of(id.substr(id.size() - 4), is_lower_hex)) {
    return false;
  }
  const std::string_view date = id.substr(0, id.size() - kSuffix);
  // The date's digits are checked only for being digits; their month and hour ranges are not
  // checked.
  return date.empty() ||
         (date.size() == 15 && date[8] == '-' && all_of(date.substr(0, 8), is_digit) && all_of(date.substr(9), is_digit));
}

std::string new_sub_agent_session_id() { return std::string(kSubAgentSessionPrefix) + new_session_id(); }

}  // namespace tavo
