#pragma once
// One tool call of the model: its parsed argument object plus the flat views
// (argument keys, arguments rendered as text) the rest of the agent reads.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tavo {

struct ToolUse {
  std::string id;    // the service's call id, or "scavenged_{n}" for calls found in text
  std::string name;  // as given; not checked against the registry here
  Json input;        // the parsed argument object (TodoWrite: exactly as parsed)
  // Input keys in ascending order; for TodoWrite exactly "checklist", "summary".
  std::vector<std::string> argument_keys;
  // Every top-level argument rendered as text, ordered by key.
  std::map<std::string, std::string> string_args;
  // Set by the stream parser when the arguments only parsed after their repair closed an
  // unterminated string: the answer was cut off mid-call, so the input is incomplete.
  bool arguments_cut_off = false;
  // The first key the argument text gives twice in one object. The parsed input keeps only
  // the last value, so a tool that decodes its arguments must refuse the call instead.
  std::optional<std::string> duplicate_key;

  bool operator==(const ToolUse&) const = default;
};

inline constexpr std::string_view kTodoWriteToolName = "TodoWrite";

// Parses a call's argument text. Errors: "parse tool input: {}", "tool input must be object",
// and TodoWrite's list checks ("invalid TodoWrite input: missing todos", "Error: ...").
Result<ToolUse> parse_tool_input(std::string_view name, std::string_view id,
                                 std::string_view arguments);

// Text form of one argument value: strings as themselves, everything else as compact JSON.
std::string render_argument(const Json& value);

}  // namespace tavo
