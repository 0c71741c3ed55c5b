/*
 * Checks a tool batch against a pending recovery note. Only the batch's first call is examined. If
 * it is a Write or Edit, it becomes a refusal result with the guard's name and text, keeping the
 * call's id and string arguments so the result pairs with it. All other calls pass through in
 * order.
 */
#include "agent/recovery_guard.h"

#include "session/event_log.h"

namespace tavo {

namespace {

constexpr std::string_view kGuardedTools[] = {"Write", "Edit"};

bool is_guarded(std::string_view name) {
  for (std::string_view guarded : kGuardedTools) {
    if (name == guarded) return true;
  }
  return false;
}

}  // namespace

GuardOutcome apply_signal_recovery_guard(bool& recovery_pending, std::vector<ToolUse> calls, const RunContext& run) {
  GuardOutcome outcome;
  // The flag is spent by the first batch that runs after the note, whatever it holds.
  const bool armed = recovery_pending;
  recovery_pending = false;
  if (armed && !calls.empty() && is_guarded(calls.front().name)) {
    ToolUse& first = calls.front();
    log_signal_recovery_guard(run, first.name, first.id);
    ToolRunResult result;
    result.id = first.id;
    result.name = std::string(kGuardToolName);
    result.content = std::string(kGuardResultText);
    result.string_args = first.string_args;
    outcome.blocked.push_back(std::move(result));
    // The refused call is removed from the copy, so it never runs.
    calls.erase(calls.begin());
  }
  outcome.calls = std::move(calls);
  return outcome;
}

}  // namespace tavo
