/*
 * Builds the per-run tool context and a fresh agent state around it, and resets per-prompt state
 * at the start of each prompt. new_agent_state copies the run's settings into a ToolContext once,
 * so tools read a const snapshot while the RunContext stays shared. The repeat detector is reset
 * only under the runner's mutex.
 */
#include "agent/agent_state.h"

#include "session/run_context.h"
#include "tools/tool_registry.h"

namespace tavo {

ToolContext make_tool_context(const RunContext& run) {
  ToolContext context;
  context.root = run.root.string();
  context.home = run.home.string();
  context.max_result_bytes = run.tool_result_max_bytes;
  context.max_write_bytes = run.file_write_max_bytes;
  // A negative tool_timeout becomes 0 instead of wrapping to a huge unsigned time limit.
  context.bash_timeout = run.tool_timeout < 0 ? 0u : static_cast<std::uint32_t>(run.tool_timeout);
  context.disable_bash = run.disable_bash;
  context.disable_sub_agent = run.disable_sub_agent;
  context.disable_web = run.disable_web;
  context.disable_python = run.disable_python;
  context.cancel = run.interrupt;
  context.process_owner = run.process_owner;
  context.plan_draft = run.plan_draft.string();
  return context;
}

AgentState new_agent_state(std::shared_ptr<RunContext> run, std::shared_ptr<LlmProvider> client) {
  auto runner = std::make_shared<ToolRunner>();
  // Built once and held through a pointer to const, so every tool call of the run reads the same
  // unchanging context.
  runner->context = std::make_shared<const ToolContext>(make_tool_context(*run));
  runner->registry = tool_registry();
  AgentState state;
  state.run = std::move(run);
  state.client = std::move(client);
  state.tool_runner = std::move(runner);
  return state;
}

void reset_repeat_detector(ToolRunner& runner) {
  // Same mutex the tool-call phase holds around each repeat check, so a reset cannot interleave
  // with a check.
  std::lock_guard lock(runner.repeat_mutex);
  runner.repeat_detector.window.clear();
}

void reset_prompt_state(AgentState& state) {
  // With no runner the repeat window is left alone; the counters and flags below are still reset.
  if (state.tool_runner) reset_repeat_detector(*state.tool_runner);
  state.tool_call_count = 0;
  state.tool_error_count = 0;
  state.compacted_this_prompt = false;
  state.signals.clear();
  state.decision_engine.cooldown = 0;
  state.recovery_pending = false;
}

}  // namespace tavo
