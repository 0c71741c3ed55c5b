#pragma once
// The tool definitions sent to the model: name, description and input schema of
// each of the fourteen tools, in the order the model sees them.
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavo {

// A JSON array of fourteen objects with "name", "description" and "input_schema".
extern const std::string_view TOOL_DEFINITIONS;

// The configuration switches that remove tools from the definitions.
struct ToolSwitches {
  bool disable_bash = false;
  bool disable_sub_agent = false;
  bool disable_web = false;
  bool disable_python = false;
};

// One row of DISABLEABLE_TOOLS: a tool name and the switch that removes it.
struct DisableableTool {
  std::string_view name;
  bool ToolSwitches::*flag;
};

inline constexpr DisableableTool DISABLEABLE_TOOLS[] = {
    {"Bash", &ToolSwitches::disable_bash},
    {"Python", &ToolSwitches::disable_python},
    {"WebSearch", &ToolSwitches::disable_web},
    {"WebFetch", &ToolSwitches::disable_web},
    {"SubAgent", &ToolSwitches::disable_sub_agent},
};

// TOOL_DEFINITIONS parsed into a list (empty should the text not parse).
std::vector<Json> parse_tool_definitions();

// Drops every definition whose string "name" belongs to a switched-off row of
// DISABLEABLE_TOOLS; everything else keeps its place.
std::vector<Json> filter_tool_definitions(std::vector<Json> definitions, const ToolSwitches& switches);

}  // namespace tavo
