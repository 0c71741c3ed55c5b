#include "tools/glob_tool.h"

namespace tavo {

Result<ToolOutput> GlobTool::execute(const Json&, const ToolContext&) const { return ToolOutput{}; }

std::string glob_base_directory(std::string_view) { return {}; }

}  // namespace tavo
