#pragma once
// The belief tracker: a number between 0 and 1 that estimates how reliably the tool use
// of the running prompt is going, and the DecisionEngine that turns it into an action
// (nothing, a recovery note for the model, or aborting the prompt).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/tool_signals.h"

namespace tavo {

inline constexpr std::size_t BELIEF_WINDOW = 16;
inline constexpr double BELIEF_PRIOR_ALPHA = 3.0;
inline constexpr double BELIEF_PRIOR_BETA = 1.0;

// Beta-distribution belief over the last BELIEF_WINDOW tool results.
struct BeliefState {
  // (success weight, failure weight) per observed result, oldest first.
  std::deque<std::pair<double, double>> observations;
  // Messages of the signals seen since the last reset (edit loops excluded), oldest first.
  std::vector<std::string> recent_messages;
  std::size_t window_size = BELIEF_WINDOW;
  double alpha = BELIEF_PRIOR_ALPHA;
  double beta = BELIEF_PRIOR_BETA;

  // alpha / (alpha + beta).
  double value() const;
};

// One observation: the result's worst severity counts as failure, the rest as success.
void update_belief(BeliefState& state, const std::vector<ToolSignal>& signals);

// Back to the prior (belief 0.75), no observations, no messages.
void reset_belief(BeliefState& state);

inline constexpr double ABORT_THRESHOLD = 0.3;
inline constexpr double STRONG_HINT_THRESHOLD = 0.5;
inline constexpr double HINT_THRESHOLD = 0.7;
inline constexpr std::uint32_t HINT_COOLDOWN = 3;

struct DecisionEngine {
  double abort_threshold = ABORT_THRESHOLD;
  double strong_hint_threshold = STRONG_HINT_THRESHOLD;
  double hint_threshold = HINT_THRESHOLD;
  std::uint32_t cooldown = 0;  // batches to stay quiet after a note
};

struct EngineAction {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Hint {
    std::string note;  // the recovery note, appended to the conversation as a user message
    bool operator==(const Hint&) const = default;
  };
  struct Abort {
    bool operator==(const Abort&) const = default;
  };
  std::variant<None, Hint, Abort> value;

  bool operator==(const EngineAction&) const = default;
};

// Judges belief `belief` after a batch; `messages` are the belief state's recent messages.
EngineAction decide(DecisionEngine& engine, double belief, const std::vector<std::string>& messages);

// The newest min(n, count) messages, newest first.
std::vector<std::string> take_recent(const std::vector<std::string>& messages, std::size_t n);

// The newest n messages, newest first, as "- {}" lines joined by line feeds.
std::string format_recent_signals(const std::vector<std::string>& messages, std::size_t n);

// Every recovery note begins with this; the user never typed such a message.
inline constexpr std::string_view kSystemNotePrefix = "[System note:";
bool is_system_note(std::string_view text);

// Texts the turn loop shows when it acts on the engine's answer.
inline constexpr std::string_view kAbortError = "DecisionEngine: aborting (belief {:.2f}).";
inline constexpr std::string_view kHintNotice = "Injecting hint (belief {:.2f}){}";
inline constexpr std::string_view kHintNoticeSuffix = ": recent issues: {}";
inline constexpr std::size_t HINT_NOTICE_MESSAGES = 3;

// "DecisionEngine: aborting (belief 0.27)."
std::string format_abort_error(double belief);

// "Injecting hint (belief 0.60)" followed, when there are messages, by
// ": recent issues: " and the newest three joined by "; ", newest first.
std::string format_hint_notice(double belief, const std::vector<std::string>& messages);

}  // namespace tavo
