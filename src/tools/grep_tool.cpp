#include "tools/grep_tool.h"

namespace tavo {

Result<ToolOutput> GrepTool::execute(const Json&, const ToolContext&) const { return ToolOutput{}; }

}  // namespace tavo
