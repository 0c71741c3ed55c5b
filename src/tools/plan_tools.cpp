#include "tools/plan_tools.h"

namespace tavo {

// Arguments are ignored: the effect and the text the model sees come from the
// tool-call phase.
Result<ToolOutput> PlanConfirmTool::execute(const Json&, const ToolContext&) const { return ToolOutput{}; }

Result<ToolOutput> PlanClearTool::execute(const Json&, const ToolContext&) const { return ToolOutput{}; }

}  // namespace tavo
