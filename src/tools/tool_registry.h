#pragma once
// The process-wide, ordered list of the fourteen tools.
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tools/tool.h"

namespace tavo {

using ToolRegistry = std::vector<std::shared_ptr<const Tool>>;

// Builds the fourteen tools in registry order.
ToolRegistry build_tool_registry();

// The registry, built once on first use (safe when several threads ask at once).
std::span<const std::shared_ptr<const Tool>> tool_registry();

// First tool of `tools` whose name equals `name` exactly (no folding, no trimming), or null.
std::shared_ptr<const Tool> find_tool(std::span<const std::shared_ptr<const Tool>> tools,
                                      std::string_view name);

}  // namespace tavo
