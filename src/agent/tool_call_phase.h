#pragma once
// The tool calls of one model answer: checked, run at the same time (each on a thread
// of its own), collected in call order, judged for reliability signals, given their plan
// effects, appended to the conversation as one tool_result message, logged and shown.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "llm/tool_use.h"
#include "tools/tool.h"
#include "tools/tool_runner.h"

namespace tavo {

struct AgentState;
struct BeliefState;

// The result given to a Write, Edit, Bash or Python call whose arguments were cut off
// (they only parsed after an unterminated string was closed); such a call never runs.
inline constexpr std::string_view kArgumentsCutOffResult =
    "Error: the tool call's arguments were cut off before they ended; the call was not run.";

// How one call is run on its thread; the runner's run_tool outside of tests.
using ToolCallRunner = std::function<ToolRunResult(const ToolUse& call, const ToolContext& context)>;

// Runs one batch (never empty) and appends its tool_result message. `plan_actions` gets
// true for each confirmed plan and false for each cleared one; `belief` is absent in a
// sub-agent run. An error ends the prompt.
Result<void> execute_tool_calls(std::vector<ToolUse> calls, AgentState& agent, std::vector<bool>& plan_actions,
                                BeliefState* belief, const ToolCallRunner& run_call = run_tool);

// The one-line summary of a call shown as it streams in, e.g. "Bash(ls -la)".
std::string summarize_tool_call(std::string_view tool_name, const std::map<std::string, std::string>& string_args);

// The short form of a result shown by the front ends: Edit's whole content, the summary
// line of Read and Write (and of a failed one also the error's first line), at most 200
// bytes of anything else; each but Edit's with a line feed after it.
std::string tool_result_digest(const ToolRunResult& result);

}  // namespace tavo
