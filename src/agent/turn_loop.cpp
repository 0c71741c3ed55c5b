/*
 * Runs one user prompt as a loop of model requests until an answer ends without a tool stop, the
 * run is stopped, an error occurs or the request limit is used up. Each round compacts the
 * messages if needed, then streams one answer through AnswerStream and next_stream_event_or_tick,
 * logging and showing every event as it arrives. It then lets the scavenger add calls found in the
 * text, stores the assistant message, books its usage and hands the calls to execute_tool_calls. A
 * tool stop reloads the messages from the conversation store and starts the next round.
 * plan_actions, filled by the tool phases, goes back in every TurnOutcome, while early failures
 * come back as TurnError.
 */
#include "agent/turn_loop.h"

#include <fmt/format.h>

#include <atomic>
#include <type_traits>
#include <utility>

#include "agent/agent_state.h"
#include "agent/belief.h"
#include "agent/compactor.h"
#include "agent/tool_call_phase.h"
#include "config/config.h"
#include "repair/scavenger.h"
#include "session/conversation_store.h"
#include "session/event_log.h"
#include "session/model_tier.h"
#include "session/run_context.h"
#include "session/signal_mode.h"
#include "session/stats_store.h"
#include "tools/prompt_cache.h"
#include "ui/status.h"

namespace tavo {

// The generator is seeded once per stream and is used only to break ties between a ready event and
// an expired tick.
AnswerStream::AnswerStream(ChatStream stream)
    : stream_(std::move(stream)), rng_(std::random_device{}()) {}

// Waits at most `tick`. At most one received event is held in pending_. Once the channel closes,
// ended_ stays set, so later calls return End at once, or Tick when the deadline has also passed
// and the coin picks it.
StreamWaitResult next_stream_event_or_tick(AnswerStream& answer, std::chrono::milliseconds tick) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + tick;
  for (;;) {
    if (!answer.pending_ && !answer.ended_) {
      const auto now = Clock::now();
      // Once past the deadline, the receive waits zero milliseconds, so a value that is already
      // there is still taken but nothing blocks.
      const auto remaining = deadline > now
                                 ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                 : std::chrono::milliseconds{0};
      std::optional<StreamEvent> out;
      switch (answer.stream_.recv_for(out, remaining)) {
        case ChatStream::RecvStatus::Value: answer.pending_ = std::move(out); break;
        case ChatStream::RecvStatus::Closed: answer.ended_ = true; break;
        case ChatStream::RecvStatus::Timeout: break;
      }
    }
    const bool stream_ready = answer.pending_.has_value() || answer.ended_;
    const bool timer_ready = Clock::now() >= deadline;
    // A receive that timed out before the deadline loops back to wait out the rest of the time.
    if (!stream_ready && !timer_ready) continue;
    // When both the stream and the timer are ready, a random bit picks which one is returned, so
    // neither can starve the other. An event that is not returned stays in pending_ for the next
    // call.
    const bool stream_first = (answer.rng_() & 1u) != 0;
    if (stream_ready && (stream_first || !timer_ready)) {
      if (answer.pending_) {
        StreamEvent event = std::move(*answer.pending_);
        answer.pending_.reset();
        return stream_wait::Event{std::move(event)};
      }
      // Reached only when the stream has closed and no event is held.
      return stream_wait::End{};
    }
    return stream_wait::Tick{};
  }
}

namespace {

constexpr std::string_view kRoleAssistant = "assistant";

// A TurnError that carries no transport cause.
TurnError error_of(std::string message) { return TurnError{std::move(message), std::nullopt}; }

TokenUsage token_usage(const stream_event::Usage& usage) {
  return TokenUsage{usage.input_tokens, usage.output_tokens, usage.cache_read_input_tokens,
                    usage.cache_creation_input_tokens};
}

// The answer of one request as it is collected.
struct Answer {
  std::string text;
  std::string reasoning;
  std::vector<ToolUse> calls;
  std::optional<std::string> stop_reason;
  std::optional<TokenUsage> usage;

  void clear() { *this = Answer{}; }
};

// Always writes a thinking block and a text block, even when they are empty, then one tool_use
// block per call in call order.
Json assistant_message(const Answer& answer) {
  Json content = Json::array();
  content.push_back(Json{{"type", "thinking"}, {"thinking", answer.reasoning}});
  content.push_back(Json{{"type", "text"}, {"text", answer.text}});
  for (const ToolUse& call : answer.calls) {
    content.push_back(Json{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.input}});
  }
  return Json{{"role", std::string(kRoleAssistant)}, {"content", std::move(content)}};
}

// A stop reason that is in none of these three sets is neither a tool stop nor a failure, so the
// prompt ends with Stop.
bool is_tool_stop(std::string_view reason) { return reason == "tool_use" || reason == "tool_calls"; }
bool is_failure_stop(std::string_view reason) {
  return reason == "error" || reason == "length" || reason == "max_tokens";
}
bool is_plain_stop(std::string_view reason) { return reason == "stop" || reason == "done" || reason == "end_turn"; }

// Hands plan_actions over by move, so the caller must not use it afterwards.
TurnResult interrupted(RunContext& run, std::vector<bool>& plan_actions) {
  if (run.sink) run.sink->show_turn_end();
  return TurnOutcome{turn_decision::Interrupted{}, std::move(plan_actions)};
}

// An answer's usage is saved as soon as it is booked: a run killed during the tool phase
// that follows keeps what the request cost. A failed save is retried at the next save point.
void book_usage(RunContext& run, std::string_view model, const TokenUsage& usage) {
  record_request_usage(*run.stats, model, usage);
  (void)save_stats(*run.stats);
}

// What a failed chat request says about its cause: a refused request ("HTTP {}: {}") is
// judged by its text; anything else came from the transport of the HTTP client.
TurnError chat_error(std::string message) {
  // This is a prefix test. "HTTP 429: ..." gives a TurnError with no cause, while any other text
  // is passed to transport_failure_cause.
  if (message.rfind("HTTP ", 0) == 0) return error_of(std::move(message));
  HttpErrorCause cause = transport_failure_cause(message);
  return TurnError{std::move(message), cause};
}

}  // namespace

std::string_view turn_decision_name(const TurnDecision& decision) {
  return std::visit(
      [](const auto& d) -> std::string_view {
        using T = std::decay_t<decltype(d)>;
        // The static_assert below makes a new TurnDecision alternative fail to compile until it is
        // given a name here.
        if constexpr (std::is_same_v<T, turn_decision::Continue>) return "Continue";
        else if constexpr (std::is_same_v<T, turn_decision::Stop>) return "Stop";
        else if constexpr (std::is_same_v<T, turn_decision::Interrupted>) return "Interrupted";
        else {
          static_assert(std::is_same_v<T, turn_decision::Failed>);
          return "Failed";
        }
      },
      decision);
}

TurnResult run_turn(AgentState& agent, std::string_view prompt, BeliefState* belief) {
  RunContext& run = *agent.run;
  LlmProvider& provider = *agent.client;
  std::vector<bool> plan_actions;

  // Start of the prompt.
  reset_prompt_state(agent);
  // The prompt is stored before anything else, so a failed store ends the turn before the stats
  // count a prompt.
  if (Result<void> r = append_user_message(*run.conversation, prompt); !r.ok()) return error_of(r.error());
  record_prompt_start(*run.stats);
  log_user_input(run, prompt);
  std::uint32_t requests = 0;
  const std::uint32_t max_turns = turn_limit(run.config.max_turns);
  // The system prompt and tools are fetched once and reused for every request, unless a plan
  // action in a tool batch rebuilds them.
  Result<PromptAndTools> cached = prompt_and_tools(run);
  if (!cached.ok()) return error_of(cached.error());
  std::string system_prompt = std::move(cached.value().system_prompt);
  std::vector<Json> tools = std::move(cached.value().tools);
  Result<std::vector<Json>> loaded = load_messages(*run.conversation);
  if (!loaded.ok()) return error_of(loaded.error());
  std::vector<Json> messages = std::move(loaded.value());

  // requests is counted before each round. After max_turns rounds the loop ends with Failed, even
  // when the last round ran tools.
  while (requests < max_turns) {
    ++requests;
    // No request goes out once the prompt has been interrupted or the run is ending,
    // also when that happened during the last tool batch.
    if (run_stopped(run)) {
      log_stop(run, kStopReasonInterrupted);
      return interrupted(run, plan_actions);
    }

    // Compaction checks.
    Result<bool> compacted = maybe_compact(agent, kTriggerAuto, messages, system_prompt, tools);
    if (!compacted.ok()) return error_of(compacted.error());
    const std::uint64_t max_context = run.config.max_context;
    if (!agent.compacted_this_prompt && max_context != 0) {
      // The system prompt is counted at a quarter token per byte. Example: max_context 200000
      // gives a limit of 190000, and 185000 message tokens plus a 40000-byte system prompt (10000
      // tokens) make 195000, which triggers a preflight compaction.
      const std::uint64_t estimate = estimate_tokens(messages) + system_prompt.size() / 4;
      const std::uint64_t limit = max_context * 95 / 100;
      if (estimate > limit) {
        compacted = maybe_compact(agent, kTriggerPreflight, messages, system_prompt, tools);
        if (!compacted.ok()) return error_of(compacted.error());
      }
    }

    // The request.
    Result<ChatStream> chat = provider.chat(run, messages, tools, system_prompt);
    // A refused or failed request ends the prompt, with its cause taken from chat_error.
    if (!chat.ok()) return chat_error(chat.error());
    Answer answer;
    {
      AnswerStream stream(std::move(chat.value()));
      bool reading = true;
      while (reading) {
        // The stop check runs before every wait, so an interruption is noticed within one
        // STREAM_TICK even while no event arrives; a Tick only loops back to this check.
        if (run_stopped(run)) {
          log_stop(run, kStopReasonInterrupted);
          answer.stop_reason = std::string(kStopReasonInterrupted);
          break;
        }
        StreamWaitResult next = next_stream_event_or_tick(stream, STREAM_TICK);
        if (std::holds_alternative<stream_wait::Tick>(next)) continue;
        // A stream that closes without a Stop event leaves stop_reason empty, which ends the
        // prompt below with kStreamEndedWithoutStop.
        if (std::holds_alternative<stream_wait::End>(next)) break;
        StreamEvent& event = std::get<stream_wait::Event>(next).event;
        std::optional<TurnError> failed;
        std::visit(
            [&](auto& e) {
              using T = std::decay_t<decltype(e)>;
              if constexpr (std::is_same_v<T, stream_event::Text>) {
                log_text(run, e.text);
                if (run.sink) run.sink->show_text(e.text);
                answer.text += e.text;
              } else if constexpr (std::is_same_v<T, stream_event::Thinking>) {
                log_thinking(run, e.text);
                if (run.sink) run.sink->show_thinking(e.text);
                answer.reasoning += e.text;
              } else if constexpr (std::is_same_v<T, ToolUse>) {
                log_tool_call(run, e.id, e.input, e.name);
                if (run.sink) run.sink->show_tool_call(e.name, summarize_tool_call(e.name, e.string_args));
                answer.calls.push_back(std::move(e));
              } else if constexpr (std::is_same_v<T, stream_event::Usage>) {
                log_usage(run, token_usage(e));
                answer.usage = token_usage(e);
              } else if constexpr (std::is_same_v<T, stream_event::Stop>) {
                log_stop(run, e.reason);
                answer.stop_reason = e.reason;
                // Stop ends reading, and any events queued after it are never read.
                reading = false;
              } else if constexpr (std::is_same_v<T, stream_event::ApiError>) {
                log_error(run, e.message);
                // An ApiError ends the prompt at once, and usage that already arrived for this
                // answer is not booked.
                failed = error_of(e.message);
              } else if constexpr (std::is_same_v<T, stream_event::Retry>) {
                log_retry(run);
                // A retry starts the answer over: the text, calls and usage gathered so far are
                // dropped, although the front end has already shown them.
                answer.clear();
                if (run.sink) run.sink->show_retry();
              } else {
                static_assert(std::is_same_v<T, stream_event::Failure>);
                // An answer that failed after its usage arrived (a call completed by
                // "[DONE]" that cannot run) still cost that much.
                if (answer.usage) book_usage(run, provider.model(), *answer.usage);
                failed = error_of(e.message);
              }
            },
            event);
        // Returning here leaves the conversation without an assistant message for this answer.
        if (failed) return *failed;
      }
    }  // the answer stream is dropped here

    // An interrupted read has set stop_reason, so it passes this check and is caught by the stop
    // test next, again without the partial answer being stored.
    if (!answer.stop_reason) return error_of(std::string(kStreamEndedWithoutStop));
    if (run_stopped(run)) return interrupted(run, plan_actions);

    // The finished answer.
    ScavengeResult scavenged = scavenge_tool_calls(run, answer.reasoning, answer.text, std::move(answer.calls));
    answer.calls = std::move(scavenged.tool_uses);
    std::string stop_reason = *answer.stop_reason;
    if (scavenged.added && !answer.calls.empty() && is_plain_stop(stop_reason)) stop_reason = "tool_use";
    // The assistant message is stored before its calls run, so the tool_result message from the
    // tool phase follows it in the conversation.
    if (Result<void> r = append_message(*run.conversation, assistant_message(answer)); !r.ok()) {
      return error_of(r.error());
    }
    if (answer.usage) book_usage(run, provider.model(), *answer.usage);

    // A change in plan_actions' size during this batch means a plan was confirmed or cleared,
    // which is checked below.
    const std::size_t plan_actions_before = plan_actions.size();
    if (!answer.calls.empty()) {
      Result<void> phase = execute_tool_calls(std::move(answer.calls), agent, plan_actions, belief);
      if (!phase.ok()) return error_of(phase.error());
    }
    // This is a later save point: stats are written here only when they are flagged dirty.
    if (run.stats->dirty.load(std::memory_order_acquire)) (void)save_stats(*run.stats);
    // Without a belief state, as in a sub-agent run, the status shows 0.0.
    report_status(run, tier_label(provider.model()), belief ? belief->value() : 0.0);

    if (is_tool_stop(stop_reason)) {
      // Interrupted during the tool phase: the prompt ends here, without a note.
      if (run_stopped(run)) {
        log_stop(run, kStopReasonInterrupted);
        return interrupted(run, plan_actions);
      }
      // The decision engine runs only when a belief state exists and signal mode is on. Abort ends
      // the prompt as Failed, while Hint shows a notice, stores its note as a user message and
      // sets recovery_pending.
      if (belief && signal_mode_enabled()) {
        const double b = belief->value();
        EngineAction action = decide(agent.decision_engine, b, belief->recent_messages);
        if (std::holds_alternative<EngineAction::Abort>(action.value)) {
          if (run.sink) run.sink->show_error(format_abort_error(b));
          return TurnOutcome{turn_decision::Failed{std::string(kAbortedByDecisionEngine)}, std::move(plan_actions)};
        }
        if (auto* hint = std::get_if<EngineAction::Hint>(&action.value)) {
          if (run.sink) run.sink->show_info(format_hint_notice(b, belief->recent_messages));
          if (Result<void> r = append_user_message(*run.conversation, hint->note); !r.ok()) {
            return error_of(r.error());
          }
          agent.recovery_pending = true;
        }
      }
      // The messages are reloaded from the store so the next request sees the tool results and any
      // hint note that was just appended.
      Result<std::vector<Json>> reloaded = load_messages(*run.conversation);
      if (!reloaded.ok()) return error_of(reloaded.error());
      messages = std::move(reloaded.value());
      // A plan confirmed or cleared in this batch compacted the conversation and emptied
      // the prompt cache: the next request needs the new plan section and snapshot too.
      if (plan_actions.size() != plan_actions_before) {
        Result<PromptAndTools> rebuilt = prompt_and_tools(run);
        if (!rebuilt.ok()) return error_of(rebuilt.error());
        system_prompt = std::move(rebuilt.value().system_prompt);
        tools = std::move(rebuilt.value().tools);
      }
      continue;
    }
    // Any other stop reason ends the prompt: failure reasons give Failed with the reason named in
    // it, and every other reason gives Stop.
    if (run.sink) run.sink->show_turn_end();
    if (is_failure_stop(stop_reason)) {
      return TurnOutcome{turn_decision::Failed{fmt::format(fmt::runtime(kStopFailure), stop_reason)},
                         std::move(plan_actions)};
    }
    return TurnOutcome{turn_decision::Stop{}, std::move(plan_actions)};
  }
  // Reached after max_turns requests, even when the last one ran tools.
  return TurnOutcome{turn_decision::Failed{std::string(kMaxTurnsExhausted)}, std::move(plan_actions)};
}

}  // namespace tavo
