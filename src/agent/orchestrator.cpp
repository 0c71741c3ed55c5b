/*
 * Runs the orchestrator's serving thread: orchestrator_loop takes one request at a time from the
 * channel made by new_orchestrator and hands it to the prompt, tier-switch or compaction handler.
 * Prompt and Compact carry a promise that a CompletionGuard fulfils on every way out of its
 * handler, so each waiter wakes. OrchestratorState holds the belief, the forced tier and the run
 * context that later requests see, and spawn_orchestrator moves it onto the thread. On shutdown,
 * queued requests are released unserved.
 */
#include "agent/orchestrator.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <random>

#include "agent/agent_state.h"
#include "agent/compactor.h"
#include "agent/error_classification.h"
#include "agent/turn_loop.h"
#include "base/file_io.h"
#include "llm/llm_client.h"
#include "llm/llm_provider.h"
#include "session/event_log.h"
#include "session/run_context.h"
#include "base/unicode_space.h"
#include "ui/status.h"

namespace tavo {

namespace {

// Message used when a turn or a compaction throws something not derived from std::exception.
constexpr std::string_view kUnknownFault = "unknown fault";

// Fulfils a completion handle on every way out of a request; a way out that did not
// say otherwise is a failure.
class CompletionGuard {
 public:
  // Failed is the default, so an early return or a throw reports failure; handle_compact passes
  // Finished instead.
  explicit CompletionGuard(CompletionHandle& handle, RequestEnd end = RequestEnd::Failed)
      : handle_(handle), end_(end) {}
  ~CompletionGuard() {
    try {
      // set_value throws std::future_error when the promise was already satisfied or has no shared
      // state, as after a move; a destructor must not let it escape.
      handle_.set_value(end_);
    } catch (const std::future_error&) {
      // Already fulfilled or without a shared state: nobody to tell.
    }
  }
  CompletionGuard(const CompletionGuard&) = delete;
  CompletionGuard& operator=(const CompletionGuard&) = delete;

  void set(RequestEnd end) { end_ = end; }

 private:
  CompletionHandle& handle_;
  RequestEnd end_;
};

RequestEnd request_end(const TurnDecision& decision) {
  if (std::holds_alternative<turn_decision::Failed>(decision)) return RequestEnd::Failed;
  if (std::holds_alternative<turn_decision::Interrupted>(decision)) return RequestEnd::Interrupted;
  return RequestEnd::Finished;
}

std::optional<std::string> forced_tier_name(const std::optional<ModelTier>& tier) {
  if (!tier) return std::nullopt;
  return std::string(tier_name(*tier));
}

std::string configured_label(const RunContext& run) { return tier_label(run.config.model); }

void report(const OrchestratorState& state) {
  report_status(*state.run, configured_label(*state.run), state.belief.value());
}

// A forced tier wins; otherwise the configured model's tier is used, and Flash's model id when the
// configured name does not parse as a tier.
std::string current_model_id(const OrchestratorState& state) {
  if (state.forced_tier) return std::string(tier_model_id(*state.forced_tier));
  Result<ModelTier> configured = parse_model_tier(state.run->config.model);
  return std::string(tier_model_id(configured.ok() ? configured.value() : ModelTier::Flash));
}

void report_turn_error(OrchestratorState& state, const TurnError& error, const std::string& model_id) {
  RunContext& run = *state.run;
  const ErrorClass cls = classify_error(error);
  log_turn_error(run, state.belief.value(), error_category_name(cls.category), error.message, model_id,
                 error_severity_name(cls.severity));
  if (run.sink) run.sink->show_error(fmt::format(fmt::runtime(kTurnExecutionError), error.message));
  report(state);
}

void handle_prompt(OrchestratorState& state, orchestrator_request::Prompt& request) {
  // Stays Failed for the provider failure and the turn error below; it is set only after a turn
  // that produced an outcome.
  CompletionGuard completion(request.done);
  RunContext& run = *state.run;
  reset_belief(state.belief);
  // Clearing the flag first keeps a Ctrl+C from an earlier turn from stopping this one at once.
  if (run.interrupt) run.interrupt->store(false, std::memory_order_release);
  report(state);
  const std::string model_id = current_model_id(state);
  log_turn_start(run, state.belief.value(), forced_tier_name(state.forced_tier), model_id);

  // A provider is built for each prompt from the model id chosen above, so a tier switch applies
  // from the next prompt on. If building fails, the turn ends with no turn_error event and no
  // status report.
  Result<std::shared_ptr<LlmProvider>> client = state.make_provider(model_id, run.config.api_key, run.endpoint);
  if (!client.ok()) {
    if (run.sink) run.sink->show_error(fmt::format(fmt::runtime(kFailedToPrepareTurn), client.error()));
    return;
  }

  TurnResult result = TurnError{};
  std::uint32_t tool_call_count = 0;
  std::uint32_t tool_error_count = 0;
  try {
    AgentState agent = new_agent_state(state.run, client.value());
    result = run_turn(agent, request.text, &state.belief);
    // The counts are read only after run_turn returns; after a throw they stay zero.
    tool_call_count = agent.tool_call_count;
    tool_error_count = agent.tool_error_count;
  } catch (const std::exception& fault) {
    // A throw becomes a turn error with no HTTP cause, so classify_error falls back to the message
    // text.
    result = TurnError{fault.what(), std::nullopt};
  } catch (...) {
    result = TurnError{std::string(kUnknownFault), std::nullopt};
  }

  if (auto* error = std::get_if<TurnError>(&result)) {
    report_turn_error(state, *error, model_id);
    return;
  }
  TurnOutcome& outcome = std::get<TurnOutcome>(result);
  // One notice per plan action, in the order the turn applied them: true for a confirmed plan,
  // false for a cleared one.
  for (bool confirmed : outcome.plan_actions) {
    if (run.sink) run.sink->show_info(confirmed ? kPlanConfirmedNotice : kPlanClearedNotice);
  }
  log_turn_tracking(run, state.belief.value(), turn_decision_name(outcome.decision), model_id, tool_call_count,
                    tool_error_count);
  // A Failed decision is still a served turn: it is logged with its counts, its reason is shown,
  // and the request ends as Failed.
  if (auto* failed = std::get_if<turn_decision::Failed>(&outcome.decision)) {
    if (run.sink) run.sink->show_error(failed->reason);
  }
  report(state);
  completion.set(request_end(outcome.decision));
}

void handle_switch_tier(OrchestratorState& state, const orchestrator_request::SwitchTier& request) {
  RunContext& run = *state.run;
  Result<ModelTier> tier = parse_model_tier(request.tier);
  if (!tier.ok()) {
    if (run.sink) run.sink->show_error(fmt::format(fmt::runtime(kUnknownTierNotice), request.tier));
    return;
  }
  // Going back to Flash drops the forced tier, so the configured model applies again, and restarts
  // the belief; any other parsed tier forces Pro and leaves the belief alone.
  if (tier.value() == ModelTier::Flash) {
    state.forced_tier.reset();
    reset_belief(state.belief);
    if (run.sink) run.sink->show_info(kBackToFlashNotice);
  } else {
    state.forced_tier = ModelTier::Pro;
  }
  if (run.sink) run.sink->show_info(fmt::format(fmt::runtime(kSwitchedTierNotice), tier_name(tier.value())));
}

// The summary as shown after /compact: trimmed and cleaned of markup and tool syntax.
std::string displayable_summary(const std::string& text) {
  std::string cleaned = strip_tool_syntax(strip_model_markup(trim_unicode_whitespace(text)));
  // Trimmed again because removing markup or tool syntax can leave whitespace at either end.
  return std::string(trim_unicode_whitespace(cleaned));
}

void handle_compact(OrchestratorState& state, orchestrator_request::Compact& request) {
  // Starts at Finished and is never changed: a failed or skipped compaction also ends the request
  // as Finished, and only the notice shown tells them apart.
  CompletionGuard completion(request.done, RequestEnd::Finished);
  RunContext& run = *state.run;
  // As for a prompt: a Ctrl+C from before must not stop this summary request at once.
  if (run.interrupt) run.interrupt->store(false, std::memory_order_release);
  if (run.sink) run.sink->show_info(kCompressingNotice);
  // Stays this error when the run has no session or no stats, so that case is shown as a failed
  // compaction.
  Result<CompactionOutcome> outcome = make_error("no session");
  try {
    if (run.session && run.stats) {
      const Stats snapshot = snapshot_stats(*run.stats);
      // Passes the current context size from the stats snapshot, where the plan-change compaction
      // passes zero.
      outcome = compact_session(*run.session, kTriggerManual, snapshot.current_context_tokens, run_stopped_query(run));
    }
  } catch (const std::exception& fault) {
    outcome = make_error(fault.what());
  } catch (...) {
    outcome = make_error(std::string(kUnknownFault));
  }

  if (!outcome.ok()) {
    if (run.sink) run.sink->show_error(fmt::format(fmt::runtime(kCompactFailed), outcome.error()));
  } else if (auto* skipped = std::get_if<compaction::Skipped>(&outcome.value())) {
    if (run.sink) run.sink->show_info(fmt::format(fmt::runtime(kCompactSkipped), skipped->reason));
  } else {
    const auto& compacted = std::get<compaction::Compacted>(outcome.value());
    invalidate_prompt_cache(run);
    // A summary that cannot be read, is a link or exceeds the small-file limit is just not shown;
    // the compaction is still logged and reported.
    if (Result<std::string> summary = read_file(run.session->summary_path, kSmallFileMaxBytes, LinkPolicy::Refuse); summary.ok()) {
      const std::string shown = displayable_summary(summary.value());
      if (!shown.empty() && run.sink) {
        run.sink->show_text(shown);
        run.sink->show_text("\n");
      }
    }
    log_compact(run, compacted.result);
    report(state);
  }
  if (run.sink) run.sink->show_turn_end();
}

void handle_request(OrchestratorState& state, OrchestratorRequest& request) {
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, orchestrator_request::Prompt>) {
          handle_prompt(state, r);
        } else if constexpr (std::is_same_v<T, orchestrator_request::SwitchTier>) {
          handle_switch_tier(state, r);
        } else {
          // A fourth request kind without its own branch fails to compile instead of being
          // ignored.
          static_assert(std::is_same_v<T, orchestrator_request::Compact>);
          handle_compact(state, r);
        }
      },
      request);
}

// Fulfils the completion handle of a request that will not be served.
void release(OrchestratorRequest& request) {
  std::visit(
      [](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (!std::is_same_v<T, orchestrator_request::SwitchTier>) {
          // The guard is destroyed at once and fulfils the handle with Failed; SwitchTier carries
          // no handle.
          CompletionGuard done(r.done);
        }
      },
      request);
}

void shut_down(OrchestratorState& state) {
  RunContext& run = *state.run;
  if (run.sink) run.sink->show_info(kShuttingDown);
  if (run.stats) (void)save_stats(*run.stats);
  // Requests still queued are not served; their waiters must not hang.
  while (std::optional<OrchestratorRequest> left = state.requests->try_recv()) release(*left);
}

}  // namespace

// The waiter must be taken before the handle is moved into a request, since get_future may be
// called only once per promise.
std::pair<CompletionHandle, CompletionWaiter> make_completion() {
  CompletionHandle handle;
  CompletionWaiter waiter = handle.get_future();
  return {std::move(handle), std::move(waiter)};
}

bool wait_completion_for(CompletionWaiter& waiter, std::chrono::milliseconds timeout) {
  if (!waiter.valid()) return true;
  return waiter.wait_for(timeout) == std::future_status::ready;
}

RequestEnd wait_completion(CompletionWaiter& waiter) {
  if (!waiter.valid()) return RequestEnd::Failed;
  try {
    return waiter.get();
  } catch (const std::future_error&) {
    return RequestEnd::Failed;  // the handle was dropped unfulfilled
  }
}

ProviderFactory llm_client_factory() {
  return [](const std::string& model_id, const std::string& api_key,
            const std::string& endpoint) -> Result<std::shared_ptr<LlmProvider>> {
    Result<std::shared_ptr<LlmClient>> client = new_llm_client(model_id, api_key, endpoint);
    if (!client.ok()) return make_error(client.error());
    return std::shared_ptr<LlmProvider>(client.value());
  };
}

NewOrchestrator new_orchestrator(std::shared_ptr<RunContext> run, ProviderFactory make_provider) {
  auto channel = std::make_shared<Channel<OrchestratorRequest>>();
  // The sender is made from the channel pointer before that pointer is moved into the state, so
  // both ends share one channel.
  NewOrchestrator created{OrchestratorState{}, Sender<OrchestratorRequest>(channel)};
  created.state.run = std::move(run);
  created.state.requests = std::move(channel);
  created.state.make_provider = std::move(make_provider);
  return created;
}

void orchestrator_loop(OrchestratorState& state) {
  try {
    std::minstd_rand rng(std::random_device{}());
    const ShutdownSignal shutdown = state.run->shutdown;
    for (;;) {
      // Both sources are looked at on every wake-up, in a random order.
      const bool shutdown_first = (rng() & 1u) != 0;
      // When shutdown is checked first, a set signal ends the loop before any waiting request is
      // taken.
      if (shutdown_first && shutdown.is_set()) break;
      std::optional<OrchestratorRequest> request;
      const auto status = state.requests->recv_for(request, ORCHESTRATOR_POLL);
      if (status == Channel<OrchestratorRequest>::RecvStatus::Value) {
        // Once the run is ending no request is served any more.
        if (shutdown.is_set()) {
          // Releasing gives this request's waiter Failed; the drain in shut_down handles the rest
          // of the queue.
          release(*request);
          break;
        }
        try {
          handle_request(state, *request);
        } catch (...) {
          // A fault while serving one request does not end the orchestrator; the
          // request's completion handle was fulfilled on the way out.
        }
        continue;
      }
      if (status == Channel<OrchestratorRequest>::RecvStatus::Closed) {
        // The run drops its sender right after firing the signal, so that this wait
        // ends at once instead of at the next poll.
        if (shutdown.is_set()) break;
        // All senders are gone without the signal: the stats are saved and the loop returns
        // without the shutdown notice or the drain.
        if (state.run->stats) (void)save_stats(*state.run->stats);
        return;
      }
      if (shutdown.is_set()) break;
    }
    shut_down(state);
  } catch (...) {
    // The orchestrator ends; the run awaits it and goes on.
  }
}

std::thread spawn_orchestrator(OrchestratorState state) {
  // The lambda is mutable because orchestrator_loop takes the moved-in state by non-const
  // reference; the thread owns that state until the loop ends.
  return std::thread([state = std::move(state)]() mutable { orchestrator_loop(state); });
}

}  // namespace tavo
