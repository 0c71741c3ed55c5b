#pragma once
// The effects of the two plan tools, applied by the tool-call phase after the tool has
// run: PlanConfirm moves the plan draft into the plan file, PlanClear empties the plan;
// both compact the conversation first and empty the run's prompt cache.
#include <string_view>
#include <vector>

#include "tools/tool_runner.h"

namespace tavo {

struct AgentState;

inline constexpr std::string_view kPlanConfirmToolName = "PlanConfirm";
inline constexpr std::string_view kPlanClearToolName = "PlanClear";
inline constexpr std::string_view kNoPlanDraft = "Error: no plan draft found to confirm.";
inline constexpr std::string_view kPlanConfirmedResult = "Plan confirmed and locked in.";
inline constexpr std::string_view kPlanClearedResult = "Plan cleared.";
// A plan file that could not be written: its path and the system's error text.
inline constexpr std::string_view kPlanFileWriteFailed = "Error: could not write plan file {}: {}";

// By the result's tool name: PlanConfirm and PlanClear get their effect and their result
// text (replacing the tool's own empty output); `plan_actions` gets true for a confirmed
// plan, false for a cleared one, nothing when the effect failed. Other results are left
// alone.
void apply_plan_effect(AgentState& agent, ToolRunResult& result, std::vector<bool>& plan_actions);

}  // namespace tavo
