#pragma once
// Replays the recent part of a stored session in line mode, in the colours the
// console sink uses while a turn runs.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tavo {

// Prints the session's events from the tenth-last user input on. Never fails.
void replay_session(const std::filesystem::path& events_path);

// Same, writing to the given streams (tests).
void replay_session(const std::filesystem::path& events_path, std::FILE* out, std::FILE* err);

// One-line summary of a tool call from an event or message object with an "input" key.
std::string format_tool_input(std::string_view tool_name, const Json& object);

}  // namespace tavo
