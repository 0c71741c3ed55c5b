#pragma once
// PlanConfirm and PlanClear: signals only. Their execute touches nothing; the
// tool-call phase recognises them and applies the plan effect itself.
#include <string_view>

#include "tools/tool.h"

namespace tavo {

inline constexpr std::string_view kPlanConfirmName = "PlanConfirm";
inline constexpr std::string_view kPlanClearName = "PlanClear";

class PlanConfirmTool final : public Tool {
 public:
  std::string_view name() const override { return kPlanConfirmName; }
  bool skip_repeat_check() const override { return true; }
  bool is_plan_action() const override { return true; }
  bool decodes_arguments() const override { return false; }
  Result<ToolOutput> execute(const Json& arguments, const ToolContext& context) const override;
};

class PlanClearTool final : public Tool {
 public:
  std::string_view name() const override { return kPlanClearName; }
  bool skip_repeat_check() const override { return true; }
  bool is_plan_action() const override { return true; }
  bool decodes_arguments() const override { return false; }
  Result<ToolOutput> execute(const Json& arguments, const ToolContext& context) const override;
};

}  // namespace tavo
