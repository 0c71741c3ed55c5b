#pragma once
// The working state of one prompt: counters, flags and windows that the turn loop, the
// compaction step, the tool-call phase and the signal analysis read and change, with
// the handles they need (run context, model client, tool runner).
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "agent/belief.h"
#include "agent/repeat_detector.h"
#include "agent/sub_agent_threads.h"
#include "agent/tool_signals.h"
#include "tools/tool.h"

namespace tavo {

struct RunContext;
class LlmProvider;

// What the tool calls of one run share: the context handed to tools, the registry, and
// the repeat detector, locked by the tool-call phase around each check.
struct ToolRunner {
  std::shared_ptr<const ToolContext> context;
  std::span<const std::shared_ptr<const Tool>> registry;
  std::mutex repeat_mutex;
  RepeatDetector repeat_detector;  // guarded by repeat_mutex
};

struct AgentState {
  // Newest tool names of this agent's results (at most EDIT_LOOP_WINDOW), fed by the
  // signal analysis while signal mode is on.
  ToolNameWindow recent_tool_names;
  // Signals gathered during the current prompt.
  std::vector<ToolSignal> signals;
  // Results of this prompt with at least one ToolError, TestFailure or CompileError signal.
  std::uint32_t tool_error_count = 0;
  // Set after a successful compaction; later compaction checks of the prompt do nothing.
  bool compacted_this_prompt = false;
  std::shared_ptr<RunContext> run;
  std::shared_ptr<LlmProvider> client;
  std::shared_ptr<ToolRunner> tool_runner;
  DecisionEngine decision_engine;
  // Tool calls of this prompt, every call of every batch included.
  std::uint32_t tool_call_count = 0;
  // Armed after a recovery note; read and cleared by the recovery guard.
  bool recovery_pending = false;
  // The threads of the sub-agents this agent launched; last, so that they are joined
  // before anything else of the state goes.
  SubAgentThreads sub_agent_threads;
};

// The ToolContext of a run: its workspace root, home base, caps, Bash time limit,
// disable switches, interrupt flag and plan draft path.
ToolContext make_tool_context(const RunContext& run);

// A fresh state: tool context from the run, the full tool registry, an empty repeat
// detector (6, 3), empty windows and lists, zero counters, clear flags, a DecisionEngine
// (0.3, 0.5, 0.7, cooldown 0).
AgentState new_agent_state(std::shared_ptr<RunContext> run, std::shared_ptr<LlmProvider> client);

// The start of every prompt: empties the repeat window and the signal list, zeroes both
// counters and the engine's cooldown, clears both flags. The tool-name window stays.
void reset_prompt_state(AgentState& state);

// Locks the runner's repeat detector and empties its window.
void reset_repeat_detector(ToolRunner& runner);

}  // namespace tavo
