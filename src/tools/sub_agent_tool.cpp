#include "tools/sub_agent_tool.h"

#include "base/unicode_space.h"
#include "tools/tool_args.h"

namespace tavo {

namespace {
constexpr std::string_view kPromptKey = "prompt";
}  // namespace

Result<ToolOutput> SubAgentTool::execute(const Json& arguments, const ToolContext& context) const {
  ToolOutput out;
  if (context.disable_sub_agent) {
    out.output = kSubAgentDisabled;
    return out;
  }
  auto prompt = required_string(arguments, kPromptKey);
  if (!prompt) return make_error(prompt.error());
  if (trim_unicode_whitespace(prompt.value()).empty()) return make_error(std::string(kSubAgentPromptRequired));
  // The sub-agent itself is started by the tool-call phase, which fills in its report.
  return out;
}

}  // namespace tavo
