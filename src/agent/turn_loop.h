#pragma once
// One user prompt from its arrival to its end: model requests one after another, the
// streamed answers, the tool batches, compaction checks and the decision to go on.
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/error_classification.h"
#include "llm/llm_provider.h"
#include "sse/stream_event.h"

namespace tavo {

struct AgentState;
struct BeliefState;

// How long the turn loop waits for the next stream event before it looks at the
// shutdown and interrupt flags again.
inline constexpr std::chrono::milliseconds STREAM_TICK{25};

inline constexpr std::string_view kStreamEndedWithoutStop = "stream ended without stop event";
inline constexpr std::string_view kMaxTurnsExhausted = "max_turns exhausted before end_turn";
inline constexpr std::string_view kAbortedByDecisionEngine = "aborted by DecisionEngine";
inline constexpr std::string_view kStopFailure = "stop: {}";

// The outcome of a prompt that did not fail with an error. The turn loop never yields
// Continue; it exists for the event vocabulary.
namespace turn_decision {
struct Continue {
  bool operator==(const Continue&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Interrupted {
  bool operator==(const Interrupted&) const = default;
};
struct Failed {
  std::string reason;
  bool operator==(const Failed&) const = default;
};
}  // namespace turn_decision
using TurnDecision =
    std::variant<turn_decision::Continue, turn_decision::Stop, turn_decision::Interrupted, turn_decision::Failed>;

// "Continue", "Stop", "Interrupted" or "Failed" (without the reason).
std::string_view turn_decision_name(const TurnDecision& decision);

struct TurnOutcome {
  TurnDecision decision;
  // One entry per successful PlanConfirm (true) or PlanClear (false), in the order they ran.
  std::vector<bool> plan_actions;
};

// A prompt ends with an outcome or with an error.
using TurnResult = std::variant<TurnOutcome, TurnError>;

// Runs one prompt. `belief` is the orchestrator's belief state; a sub-agent passes none,
// which skips the DecisionEngine and reports a belief of 0.
TurnResult run_turn(AgentState& agent, std::string_view prompt, BeliefState* belief);

// What one wait on an answer stream yielded.
namespace stream_wait {
struct Event {
  StreamEvent event;
};
struct End {};
struct Tick {};
}  // namespace stream_wait
using StreamWaitResult = std::variant<stream_wait::Event, stream_wait::End, stream_wait::Tick>;

// An answer stream with room for one event that was received while the timer won the
// fair choice; it is handed out by the next wait.
class AnswerStream {
 public:
  explicit AnswerStream(ChatStream stream);

  ChatStream& stream() { return stream_; }

 private:
  friend StreamWaitResult next_stream_event_or_tick(AnswerStream& answer, std::chrono::milliseconds tick);
  ChatStream stream_;
  std::optional<StreamEvent> pending_;
  bool ended_ = false;
  std::minstd_rand rng_;
};

// Waits for whichever comes first: the next event (or the end) of the stream, or the
// expiry of `tick`. When both are ready the order in which they are looked at is chosen
// at random on every wake-up, so neither side can starve the other.
StreamWaitResult next_stream_event_or_tick(AnswerStream& answer, std::chrono::milliseconds tick);

}  // namespace tavo
