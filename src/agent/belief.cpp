/*
 * Keeps a Beta-style belief of how tool use is going, fed one observation per tool result, and
 * turns it into an action after each batch. update_belief adds each result's worst severity as
 * failure weight and keeps only the last window_size observations. decide reads value() and the
 * recent messages, choosing abort, a strong or weak recovery note, or nothing, with a cooldown
 * after each note. The formatting helpers build the note suffixes and the turn loop's notices from
 * the newest messages.
 */
#include "agent/belief.h"

#include <algorithm>
#include <fmt/format.h>

namespace tavo {

namespace {

constexpr std::string_view kStrongNote =
    "[System note: belief {:.2f} indicates repeated tool failure. Enter SIGNAL_RECOVERY mode as defined in the "
    "system instructions before any further repair momentum. Your next tool call must inspect current state with "
    "Read, Grep, Glob, or a focused Bash verification/state command; do not start with Edit or Write.{}]";
constexpr std::string_view kWeakNote =
    "[System note: belief {:.2f} is below the recovery threshold. Enter SIGNAL_RECOVERY mode as defined in the "
    "system instructions. Your next tool call must inspect current state with Read, Grep, Glob, or a focused Bash "
    "verification/state command; do not start with Edit or Write.{}]";
constexpr std::string_view kRecentSignalsSuffix = "\nRecent reliability signals:\n{}";
constexpr std::string_view kRecentSignalLine = "- {}";
constexpr std::string_view kRecentIssuesSeparator = "; ";

// Both notes must start with the prefix, or is_system_note would not recognise them.
static_assert(kStrongNote.starts_with(kSystemNotePrefix) && kWeakNote.starts_with(kSystemNotePrefix));

constexpr std::size_t kStrongNoteMessages = 5;
constexpr std::size_t kWeakNoteMessages = 3;

// With no messages the note ends right after its instruction text; otherwise it lists the newest n
// messages.
std::string note_suffix(const std::vector<std::string>& messages, std::size_t n) {
  if (messages.empty()) return {};
  return fmt::format(fmt::runtime(kRecentSignalsSuffix), format_recent_signals(messages, n));
}

}  // namespace

bool is_system_note(std::string_view text) { return text.starts_with(kSystemNotePrefix); }

double BeliefState::value() const { return alpha / (alpha + beta); }

void update_belief(BeliefState& state, const std::vector<ToolSignal>& signals) {
  // An empty signal list leaves worst at 0, so the result counts as full success (1, 0).
  double worst = 0.0;
  for (const ToolSignal& signal : signals) worst = std::max(worst, signal.severity);
  const double success = 1.0 - worst;
  // Once the window is full the oldest pair is subtracted, so alpha and beta stay the prior plus
  // the window's sums. Example: from the prior (3, 1), one result with severity 0.8 gives alpha
  // 3.2, beta 1.8, belief 0.64.
  if (state.observations.size() >= state.window_size && !state.observations.empty()) {
    const auto [old_success, old_failure] = state.observations.front();
    state.observations.pop_front();
    state.alpha -= old_success;
    state.beta -= old_failure;
  }
  state.alpha += success;
  state.beta += worst;
  state.observations.emplace_back(success, worst);
  // Messages are not trimmed to the window; they pile up until reset_belief.
  for (const ToolSignal& signal : signals) {
    if (signal.kind != SignalKind::EditLoop) state.recent_messages.push_back(signal.message);
  }
}

void reset_belief(BeliefState& state) {
  state.observations.clear();
  state.recent_messages.clear();
  state.alpha = BELIEF_PRIOR_ALPHA;
  state.beta = BELIEF_PRIOR_BETA;
}

EngineAction decide(DecisionEngine& engine, double belief, const std::vector<std::string>& messages) {
  // Checked before the cooldown, so a cooldown never delays an abort.
  if (belief < engine.abort_threshold) {
    engine.cooldown = 0;
    return EngineAction{EngineAction::Abort{}};
  }
  // While cooling down no threshold is checked: a note sets 3, the next three calls return None,
  // and the fourth judges again.
  if (engine.cooldown > 0) {
    --engine.cooldown;
    return EngineAction{EngineAction::None{}};
  }
  // Strong is tested first: belief 0.4 gets the strong note with five messages, 0.6 the weak one
  // with three, and exactly 0.7 gets nothing.
  if (belief < engine.strong_hint_threshold) {
    engine.cooldown = HINT_COOLDOWN;
    return EngineAction{EngineAction::Hint{
        fmt::format(fmt::runtime(kStrongNote), belief, note_suffix(messages, kStrongNoteMessages))}};
  }
  if (belief < engine.hint_threshold) {
    engine.cooldown = HINT_COOLDOWN;
    return EngineAction{
        EngineAction::Hint{fmt::format(fmt::runtime(kWeakNote), belief, note_suffix(messages, kWeakNoteMessages))}};
  }
  return EngineAction{EngineAction::None{}};
}

std::vector<std::string> take_recent(const std::vector<std::string>& messages, std::size_t n) {
  const std::size_t count = std::min(n, messages.size());
  // Reverse iterators give newest first; the clamp keeps them from running past the start.
  return std::vector<std::string>(messages.rbegin(), messages.rbegin() + static_cast<std::ptrdiff_t>(count));
}

std::string format_recent_signals(const std::vector<std::string>& messages, std::size_t n) {
  std::string out;
  for (const std::string& message : take_recent(messages, n)) {
    // Line feeds go only between lines, with none after the last.
    if (!out.empty()) out += '\n';
    out += fmt::format(fmt::runtime(kRecentSignalLine), message);
  }
  return out;
}

std::string format_abort_error(double belief) { return fmt::format(fmt::runtime(kAbortError), belief); }

std::string format_hint_notice(double belief, const std::vector<std::string>& messages) {
  std::string suffix;
  if (!messages.empty()) {
    suffix = fmt::format(fmt::runtime(kHintNoticeSuffix),
                         fmt::join(take_recent(messages, HINT_NOTICE_MESSAGES), kRecentIssuesSeparator));
  }
  return fmt::format(fmt::runtime(kHintNotice), belief, suffix);
}

}  // namespace tavo
