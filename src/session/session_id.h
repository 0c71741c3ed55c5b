#pragma once
// Session ids: "YYYYMMDD-HHMMSS-xxxx" in UTC, the last four hex digits taken from the
// clock's sub-second nanoseconds.
#include <chrono>
#include <string>
#include <string_view>

namespace tavo {

inline constexpr std::string_view kSubAgentSessionPrefix = "sub_";

// A new id from one read of the system clock.
std::string new_session_id();

// "sub_" followed by a new session id; lives in the parent's project directory.
std::string new_sub_agent_session_id();

// True for a name that new_sub_agent_session_id made: "sub_" and a session id. Such
// sessions are the sub-agents' own, never one the user continues.
bool is_sub_agent_session_id(std::string_view name);

// The id for a given instant (what new_session_id does with the clock's reading).
std::string format_session_id(std::chrono::system_clock::time_point when);

}  // namespace tavo
