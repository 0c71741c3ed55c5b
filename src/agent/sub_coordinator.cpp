#include "agent/sub_coordinator.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "agent/agent_state.h"
#include "session/run_context.h"
#include "session/stats_store.h"
#include "session/text_truncate.h"
#include "base/unicode_space.h"

namespace tavo {

namespace {

// The runner's text for a call its tool refused; such a call starts no sub-agent.
std::string_view tool_failure_prefix() {
  std::string_view text = kToolExecutionFailed;
  return text.substr(0, text.find("{}"));
}

bool tool_refused(const ToolRunResult& result) { return result.content.starts_with(tool_failure_prefix()); }

SubAgentOutcome panicked_outcome(std::string_view message) {
  SubAgentOutcome outcome;
  outcome.status = std::string(kSubAgentStatusFailed);
  outcome.answer =
      fmt::format(fmt::runtime(kSubAgentThreadPanicked), message.empty() ? kSubAgentPanicFallback : message);
  return outcome;
}

class PermitGuard {
 public:
  explicit PermitGuard(PermitPool& pool) : pool_(pool) {}
  ~PermitGuard() { pool_.release(); }
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;

 private:
  PermitPool& pool_;
};

// On every way out of the batch step, exceptions included: the batch waits no more, so
// its sub-agents still running stop, and those still waiting for a permit do not start.
// Their owner joins them later, which must not wait for whole runs.
class BatchStop {
 public:
  BatchStop(InterruptFlag interrupt, std::shared_ptr<PermitPool> permits)
      : interrupt_(std::move(interrupt)), permits_(std::move(permits)) {}
  ~BatchStop() {
    interrupt_->store(true, std::memory_order_release);
    permits_->close();
  }
  BatchStop(const BatchStop&) = delete;
  BatchStop& operator=(const BatchStop&) = delete;

 private:
  InterruptFlag interrupt_;
  std::shared_ptr<PermitPool> permits_;
};

SubAgentOutcome run_job(const SubAgentJob& job, const std::shared_ptr<RunContext>& parent,
                        const SubAgentSession& session, const std::string& prompt) {
  try {
    return job(parent, session, prompt);
  } catch (const std::exception& fault) {
    return panicked_outcome(fault.what());
  } catch (...) {
    return panicked_outcome({});
  }
}

}  // namespace

PermitPool::PermitPool(std::size_t permits) : available_(permits) {}

bool PermitPool::acquire() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || available_ > 0; });
  if (closed_) return false;
  --available_;
  return true;
}

void PermitPool::release() {
  {
    std::lock_guard lock(mutex_);
    ++available_;
  }
  cv_.notify_one();
}

void PermitPool::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

void sub_agent_thread_main(SubAgentSession session, std::string prompt, std::size_t index,
                           std::shared_ptr<RunContext> parent, Sender<SubAgentResult> sender,
                           std::shared_ptr<PermitPool> permits, std::shared_ptr<const SubAgentJob> job) noexcept {
  try {
    if (!permits->acquire()) {
      // The batch gave up before this sub-agent's turn came: it never starts.
      discard_sub_agent_session(session);
      return;
    }
    SubAgentOutcome outcome;
    {
      PermitGuard permit(*permits);
      outcome = run_job(*job, parent, session, prompt);
    }
    // When the batch stopped collecting, the message waits unread until the channel goes.
    sender.send(SubAgentResult{session.id, index, std::move(outcome)});
  } catch (...) {
    // Nothing may leave the thread; without a message the result reads as not completed.
  }
}

void launch_and_collect_sub_agents(std::vector<ToolRunResult>& results, AgentState& agent) {
  launch_and_collect_sub_agents(results, agent, default_sub_agent_job());
}

void launch_and_collect_sub_agents(std::vector<ToolRunResult>& results, AgentState& agent, const SubAgentJob& job) {
  if (!agent.run) return;
  const std::shared_ptr<RunContext> parent = agent.run;
  RunContext& run = *parent;
  const bool disabled = agent.tool_runner && agent.tool_runner->context
                            ? agent.tool_runner->context->disable_sub_agent
                            : run.disable_sub_agent;

  // The run as this batch's sub-agents see it: the same, with the batch's own interrupt.
  auto batch_parent = std::make_shared<RunContext>(run);
  batch_parent->interrupt = make_interrupt_flag();
  batch_parent->interrupt->store(run_stopped(run), std::memory_order_release);

  auto channel = std::make_shared<Channel<SubAgentResult>>();
  auto permits = std::make_shared<PermitPool>(SUB_AGENT_PERMITS);
  auto shared_job = std::make_shared<const SubAgentJob>(job);
  const BatchStop stop_when_done(batch_parent->interrupt, permits);
  Sender<SubAgentResult> sender(channel);
  // The id launched for each result, so that a report lands only on its own call.
  std::vector<std::optional<std::string>> launched_ids(results.size());
  std::size_t launched = 0;

  // Launch, in list order.
  for (std::size_t index = 0; index < results.size(); ++index) {
    ToolRunResult& result = results[index];
    if (!result.is_sub_agent || !result.prompt) continue;
    if (disabled || trim_unicode_whitespace(*result.prompt).empty()) continue;
    if (tool_refused(result)) continue;
    if (run.is_sub_agent) {
      if (run.sink) run.sink->show_info(kSubAgentRecursionNotice);
      result.content = std::string(kSubAgentRecursionResult);
      result.is_sub_agent = false;
      continue;
    }

    SubAgentSession session = reserve_sub_agent_session(run, result.fork);
    if (run.sink) run.sink->show_sub_agent_status(session.id, kSubAgentLaunched, 0, 0);
    std::string prompt = std::move(*result.prompt);
    result.prompt.reset();
    // The report replaces whatever the tool answered for the call.
    result.content.clear();
    result.display.clear();
    launched_ids[index] = session.id;
    ++launched;
    try {
      agent.sub_agent_threads.start([session, prompt = std::move(prompt), index, batch_parent, sender, permits,
                                     shared_job]() mutable {
        sub_agent_thread_main(std::move(session), std::move(prompt), index, std::move(batch_parent),
                              std::move(sender), std::move(permits), std::move(shared_job));
      });
    } catch (const std::system_error& error) {
      discard_sub_agent_session(session);
      SubAgentOutcome outcome;
      outcome.status = std::string(kSubAgentStatusFailed);
      outcome.answer = fmt::format(fmt::runtime(kFailedToCreateSubAgent), error.what());
      channel->send(SubAgentResult{session.id, index, std::move(outcome)});
    }
  }
  // From here on the channel closes once every thread has finished with it.
  sender = Sender<SubAgentResult>();

  // Collect until all are in, the deadline passes, or the run is stopped.
  if (launched > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.sub_agent_timeout);
    std::size_t received = 0;
    while (received < launched) {
      if (run_stopped(run)) {
        if (run.sink) run.sink->show_info(kSubAgentCollectionCancelled);
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        if (run.sink) run.sink->show_error(fmt::format(fmt::runtime(kSubAgentBatchTimedOut), run.sub_agent_timeout));
        break;
      }
      // Wait for the next message until the deadline, in short slices: between them the
      // run's interrupt is passed on to the sub-agents through the batch's flag.
      std::optional<SubAgentResult> message;
      auto status = Channel<SubAgentResult>::RecvStatus::Timeout;
      for (auto left = deadline - now; left > std::chrono::steady_clock::duration::zero();
           left = deadline - std::chrono::steady_clock::now()) {
        status = channel->recv_for(message, std::min<std::chrono::steady_clock::duration>(left, kSubAgentCollectPoll));
        if (status != Channel<SubAgentResult>::RecvStatus::Timeout) break;
        if (run_stopped(run)) batch_parent->interrupt->store(true, std::memory_order_release);
      }
      if (status == Channel<SubAgentResult>::RecvStatus::Closed) break;
      if (!message) continue;
      ++received;
      if (message->index >= results.size() || launched_ids[message->index] != message->id) continue;
      launched_ids[message->index].reset();

      const SubAgentOutcome& outcome = message->outcome;
      const Stats& stats = outcome.stats;
      results[message->index].content =
          fmt::format(fmt::runtime(kSubAgentResultContent), message->id, outcome.status, stats.total_input_tokens,
                      stats.total_output_tokens, outcome.reasoning, outcome.answer);
      if (outcome.status != kSubAgentStatusOk && run.sink) {
        run.sink->show_error(fmt::format(fmt::runtime(kSubAgentFailedNotice), message->id,
                                         truncate_with_ellipsis(outcome.reasoning, kFailedNoticeReasoningBytes)));
      }
      if (run.stats) {
        record_sub_agent_result(*run.stats, stats.agent_request_count,
                                TokenUsage{stats.total_input_tokens, stats.total_output_tokens,
                                           stats.total_cache_read_tokens, stats.total_cache_creation_tokens});
      }
    }
  }
  for (ToolRunResult& result : results) {
    if (result.is_sub_agent && result.content.empty()) result.content = std::string(kSubAgentDidNotComplete);
  }
}

}  // namespace tavo
