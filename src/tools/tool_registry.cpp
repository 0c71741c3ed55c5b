/*
 * Builds the fixed, ordered set of tools and serves lookups by name. build_tool_registry creates
 * each tool as a shared const object, and tool_registry keeps a single such list in a
 * function-local static and hands out spans over it. find_tool scans whatever span it is given, so
 * callers can also search a filtered or test list.
 */
#include "tools/tool_registry.h"

#include "tools/bash_tool.h"
#include "tools/file_tools.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"
#include "tools/plan_tools.h"
#include "tools/python_tool.h"
#include "tools/skill_tool.h"
#include "tools/sub_agent_tool.h"
#include "tools/todo_tool.h"
#include "tools/web_tools.h"

namespace tavo {

// Tools are pushed in this order, which is the order find_tool scans; if two tools ever shared a
// name, the earlier one would be found.
ToolRegistry build_tool_registry() {
  ToolRegistry tools;
  tools.push_back(std::make_shared<const ReadTool>());
  tools.push_back(std::make_shared<const WriteTool>());
  tools.push_back(std::make_shared<const EditTool>());
  tools.push_back(std::make_shared<const BashTool>());
  tools.push_back(std::make_shared<const GlobTool>());
  tools.push_back(std::make_shared<const GrepTool>());
  tools.push_back(std::make_shared<const TodoWriteTool>());
  tools.push_back(std::make_shared<const SkillTool>());
  tools.push_back(std::make_shared<const PlanConfirmTool>());
  tools.push_back(std::make_shared<const PlanClearTool>());
  tools.push_back(std::make_shared<const WebSearchTool>());
  tools.push_back(std::make_shared<const WebFetchTool>());
  tools.push_back(std::make_shared<const PythonTool>());
  tools.push_back(std::make_shared<const SubAgentTool>());
  return tools;
}

std::span<const std::shared_ptr<const Tool>> tool_registry() {
  // Function-local static: built once, thread-safe, never changed afterwards.
  static const ToolRegistry registry = build_tool_registry();
  // The span points into the static vector, which lives until the program ends.
  return registry;
}

// Linear scan; an empty span or an unmatched name gives nullptr, and a match returns a new
// shared_ptr owning the same tool.
std::shared_ptr<const Tool> find_tool(std::span<const std::shared_ptr<const Tool>> tools, std::string_view name) {
  for (const auto& tool : tools) {
    if (tool->name() == name) return tool;
  }
  return nullptr;
}

}  // namespace tavo
