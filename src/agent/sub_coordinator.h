#pragma once
// The sub-agents of one tool batch: each SubAgent call that qualifies gets a thread of
// its own (at most eight of a batch run at once), and the batch waits for their reports
// until all are in, the sub_agent_timeout deadline passes, or the run is shut down or
// interrupted. Each report becomes its call's result.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/sub_executor.h"
#include "base/channel.h"
#include "tools/tool_runner.h"

namespace tavo {

struct AgentState;
struct RunContext;

// How many sub-agents of one batch run at the same time.
inline constexpr std::size_t SUB_AGENT_PERMITS = 8;
// How often the batch passes the run's interrupt on to its sub-agents while it waits.
inline constexpr std::chrono::milliseconds kSubAgentCollectPoll{10};

inline constexpr std::string_view kSubAgentLaunched = "launched";
inline constexpr std::string_view kSubAgentRecursionNotice =
    "Sub-agent recursion blocked: sub-agent cannot spawn sub-agents.";
inline constexpr std::string_view kSubAgentRecursionResult =
    "Error: sub-agent recursion blocked: sub-agent cannot spawn sub-agents.";
inline constexpr std::string_view kSubAgentCollectionCancelled = "Sub-agent collection cancelled.";
inline constexpr std::string_view kSubAgentBatchTimedOut = "Sub-agent batch timed out after {}s.";
inline constexpr std::string_view kSubAgentResultContent = "[sub-agent {}] {} (in={}, out={})\nThinking: {}\nText: {}";
inline constexpr std::string_view kSubAgentFailedNotice = "[sub-agent {}] failed: {}";
inline constexpr std::string_view kSubAgentDidNotComplete = "Sub-agent did not complete.";
inline constexpr std::string_view kSubAgentThreadPanicked = "Sub-agent thread panicked: {}";
inline constexpr std::string_view kSubAgentPanicFallback = "sub-agent thread panicked";
// How much of a failed sub-agent's reasoning its failure notice shows.
inline constexpr std::size_t kFailedNoticeReasoningBytes = 60;

// A counting semaphore that can be closed: once closed, waiting and later acquirers are
// refused, so sub-agents still waiting when their batch gave up never start.
class PermitPool {
 public:
  explicit PermitPool(std::size_t permits);

  // Blocks until a permit is free (true) or the pool is closed (false).
  bool acquire();
  void release();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t available_;  // guarded by mutex_
  bool closed_ = false;    // guarded by mutex_
};

// The message a sub-agent thread sends when its run is over.
struct SubAgentResult {
  std::string id;
  std::size_t index = 0;  // position of the SubAgent call's result in the batch
  SubAgentOutcome outcome;
};

// The body of one sub-agent thread: a permit, the job, the result message. Nothing
// escapes it; a fault of the job becomes a failed result.
void sub_agent_thread_main(SubAgentSession session, std::string prompt, std::size_t index,
                           std::shared_ptr<RunContext> parent, Sender<SubAgentResult> sender,
                           std::shared_ptr<PermitPool> permits, std::shared_ptr<const SubAgentJob> job) noexcept;

// The sub-agent step of a tool batch: launches, collects and places the reports into
// `results` by index; adds each collected sub-agent's counts to the run's statistics.
// The batch's sub-agents see the run with an interrupt flag of the batch's own, raised
// when the run's is and when the batch stops waiting: a sub-agent the batch gave up on
// then stops as an interrupted one does, and its child processes end with it. Their
// threads belong to `agent`, which joins them when it goes.
void launch_and_collect_sub_agents(std::vector<ToolRunResult>& results, AgentState& agent);

// The same with the function that runs each sub-agent.
void launch_and_collect_sub_agents(std::vector<ToolRunResult>& results, AgentState& agent, const SubAgentJob& job);

}  // namespace tavo
