#pragma once
// After a recovery note, the model must inspect before it changes files: a Write or Edit
// that comes first in the next batch is refused once.
#include <string_view>
#include <vector>

#include "llm/tool_use.h"
#include "tools/tool_runner.h"

namespace tavo {

struct RunContext;

inline constexpr std::string_view kGuardToolName = "SignalRecoveryGuard";
inline constexpr std::string_view kGuardResultText =
    "SIGNAL_RECOVERY guard: the requested Edit/Write was not executed. Inspect current state first with Read, "
    "Grep, Glob, or a focused Bash verification/state command before mutating.";

struct GuardOutcome {
  std::vector<ToolUse> calls;            // the calls still to run, in batch order
  std::vector<ToolRunResult> blocked;    // empty, or the one result of the refused call
};

// When `recovery_pending` is set, clears it and refuses the batch's first call if it is
// a Write or Edit (logging a "signal_recovery_guard" event to `run`'s log).
GuardOutcome apply_signal_recovery_guard(bool& recovery_pending, std::vector<ToolUse> calls, const RunContext& run);

}  // namespace tavo
