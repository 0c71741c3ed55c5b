/*
 * Tests how new_agent_state builds per-prompt agent state from a shared run context, and how
 * reset_prompt_state clears that state between prompts. make_run gives each run field a distinct
 * value, so every ToolContext field can be traced back to its source.
 */
#include "agent/agent_state.h"

#include <gtest/gtest.h>

#include "session/run_context.h"
#include "tools/tool_registry.h"

namespace tavo {
namespace {

std::shared_ptr<RunContext> make_run() {
  auto run = std::make_shared<RunContext>();
  run->root = "/w";
  run->home = "/h";
  run->tool_result_max_bytes = 1234;
  run->file_write_max_bytes = 5678;
  run->tool_timeout = 42;
  run->disable_bash = true;
  run->disable_web = true;
  run->plan_draft = "/s/plan.draft";
  return run;
}

TEST(AgentStateTest, NewStateStartsEmptyOnTheRun) {
  auto run = make_run();
  const AgentState state = new_agent_state(run, nullptr);
  EXPECT_EQ(state.tool_call_count, 0u);
  EXPECT_EQ(state.tool_error_count, 0u);
  EXPECT_FALSE(state.compacted_this_prompt);
  EXPECT_FALSE(state.recovery_pending);
  EXPECT_TRUE(state.recent_tool_names.empty());
  EXPECT_TRUE(state.signals.empty());
  EXPECT_EQ(state.run, run);
  ASSERT_TRUE(state.tool_runner);
  EXPECT_TRUE(state.tool_runner->repeat_detector.window.empty());
  // Comparing data pointers checks that the runner uses the global registry's storage itself.
  EXPECT_EQ(state.tool_runner->registry.data(), tool_registry().data());
}

TEST(AgentStateTest, ToolContextComesFromTheRun) {
  auto run = make_run();
  const AgentState state = new_agent_state(run, nullptr);
  const ToolContext& context = *state.tool_runner->context;
  EXPECT_EQ(context.root, "/w");
  EXPECT_EQ(context.home, "/h");
  EXPECT_EQ(context.max_result_bytes, 1234u);
  EXPECT_EQ(context.max_write_bytes, 5678u);
  // The run's tool_timeout of 42 surfaces as bash_timeout.
  EXPECT_EQ(context.bash_timeout, 42u);
  EXPECT_TRUE(context.disable_bash);
  // make_run sets no sub-agent or Python flag, and both come out false.
  EXPECT_FALSE(context.disable_sub_agent);
  EXPECT_TRUE(context.disable_web);
  EXPECT_FALSE(context.disable_python);
  EXPECT_EQ(context.plan_draft, "/s/plan.draft");
  // The cancel flag is the run's interrupt flag itself.
  EXPECT_EQ(context.cancel, run->interrupt);
  // Setting the run's flag must show through the context, since both hold the same flag.
  run->interrupt->store(true);
  EXPECT_TRUE(context.is_cancelled());
}

TEST(AgentStateTest, PromptResetKeepsOnlyTheToolNameWindow) {
  AgentState state = new_agent_state(make_run(), nullptr);
  state.recent_tool_names = {"Edit", "Edit"};
  state.signals.push_back(new_tool_signal(SignalKind::ToolFailed, "Bash", 1, std::nullopt, "x", 1.0));
  state.tool_call_count = 5;
  state.tool_error_count = 2;
  state.compacted_this_prompt = true;
  state.recovery_pending = true;
  state.decision_engine.cooldown = 3;
  (void)check_repeated_call(state.tool_runner->repeat_detector, "Read", "{}", false);

  // Counters, signals, flags and the repeat detector window are cleared, while recent_tool_names
  // keeps its two entries.
  reset_prompt_state(state);
  EXPECT_EQ(state.recent_tool_names, (ToolNameWindow{"Edit", "Edit"}));
  EXPECT_TRUE(state.signals.empty());
  EXPECT_EQ(state.tool_call_count, 0u);
  EXPECT_EQ(state.tool_error_count, 0u);
  EXPECT_FALSE(state.compacted_this_prompt);
  EXPECT_FALSE(state.recovery_pending);
  EXPECT_TRUE(state.tool_runner->repeat_detector.window.empty());
}

TEST(AgentStateTest, EachPromptGetsItsOwnState) {
  auto run = make_run();
  AgentState first = new_agent_state(run, nullptr);
  ToolNameWindow& window = first.recent_tool_names;
  // Five Edit results fill the first state's window. A second state from the same run must see
  // none of them and must get its own tool runner.
  for (int i = 0; i < 5; ++i) classify_tool_result(window, "Edit", "ok", std::nullopt);
  const AgentState second = new_agent_state(run, nullptr);
  EXPECT_TRUE(second.recent_tool_names.empty());
  EXPECT_NE(first.tool_runner, second.tool_runner);
}

}  // namespace
}  // namespace tavo
