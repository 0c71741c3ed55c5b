#pragma once
// SubAgent: hands a self-contained task to a sub-agent. Its execute only checks
// the call; the tool-call phase starts the sub-agent.
#include <string_view>

#include "tools/tool.h"

namespace tavo {

inline constexpr std::string_view kSubAgentName = "SubAgent";
inline constexpr std::string_view kSubAgentDisabled = "Error: SubAgent is disabled by configuration.";
inline constexpr std::string_view kSubAgentPromptRequired = "Error: sub-agent prompt is required";

class SubAgentTool final : public Tool {
 public:
  std::string_view name() const override { return kSubAgentName; }
  bool skip_repeat_check() const override { return true; }
  bool is_sub_agent() const override { return true; }
  Result<ToolOutput> execute(const Json& arguments, const ToolContext& context) const override;
};

}  // namespace tavo
