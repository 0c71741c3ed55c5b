#pragma once
// Replays the recent part of a stored session in line mode, in the colours the
// console sink uses while a turn runs.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavo {

// Prints the session's events from the tenth-last user input on. Never fails.
void replay_session(const std::filesystem::path& events_path);

// Same, writing to the given streams (tests).
void replay_session(const std::filesystem::path& events_path, std::FILE* out, std::FILE* err);

// The events of the session's log from its tenth-last user input (or its first one) to
// the end, in file order; lines that are not JSON are skipped. Empty when the log is
// missing, unreadable, not UTF-8 or holds no user input.
std::vector<Json> events_to_replay(const std::filesystem::path& events_path);

// One-line summary of a tool call from an event or message object with an "input" key.
std::string format_tool_input(std::string_view tool_name, const Json& object);

}  // namespace tavo
