#pragma once
// events.jsonl, the program's log: one compact JSON object per line with a "type" key,
// keys in sorted order. With stream-json output each line is echoed to standard output.
// Logging never fails and never throws: every error is dropped.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "session/stats_store.h"

namespace tavo {

struct RunContext;

// Event types.
inline constexpr std::string_view kEventSessionStart = "session_start";
inline constexpr std::string_view kEventTurnStart = "turn_start";
inline constexpr std::string_view kEventUserInput = "user_input";
inline constexpr std::string_view kEventThinking = "thinking";
inline constexpr std::string_view kEventText = "text";
inline constexpr std::string_view kEventToolCall = "tool_call";
inline constexpr std::string_view kEventUsage = "usage";
inline constexpr std::string_view kEventRetry = "retry";
inline constexpr std::string_view kEventStop = "stop";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventToolResult = "tool_result";
inline constexpr std::string_view kEventSignal = "signal";
inline constexpr std::string_view kEventSignalRecoveryGuard = "signal_recovery_guard";
inline constexpr std::string_view kEventScavenge = "scavenge";
inline constexpr std::string_view kEventCompact = "compact";
inline constexpr std::string_view kEventTurnTracking = "turn_tracking";
inline constexpr std::string_view kEventTurnError = "turn_error";
// Older types that only readers accept.
inline constexpr std::string_view kEventUserMessage = "user_message";
inline constexpr std::string_view kEventAssistantMessage = "assistant_message";

inline constexpr std::string_view kUsageKindAgent = "agent";
inline constexpr std::string_view kUsageKindCompact = "compact";
inline constexpr std::string_view kStopReasonInterrupted = "interrupted";
inline constexpr std::string_view kCompactTriggerManual = "manual";
inline constexpr std::string_view kGuardActionBlocked = "blocked_first_mutation";
inline constexpr std::string_view kGuardReason =
    "SIGNAL_RECOVERY requires inspection before the first file mutation";

// The typed "signal" event: one reliability signal, built by the tool-call phase.
struct SessionEvent {
  std::uint8_t version = 1;
  std::string signal_kind;  // the signal kind's name
  double severity = 0.0;    // 0..1; written as null when not finite
  std::string source_tool;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> matched_pattern;
  std::string message;
};

// Writes the event (a JSON object) as one line to the run's events.jsonl and, with
// stream-json output, to standard output (flushed). Does nothing while log_events is
// off. Text is made valid UTF-8; a failing file does not prevent the echo.
void append_event(const RunContext& run, Json event);

// The "signal" event of a SessionEvent, through append_event.
void log_event(const RunContext& run, const SessionEvent& event);

// The JSON object log_event writes (keys sorted, "type" "signal", "version" 1).
Json signal_event_json(const SessionEvent& event);

// One writer per event type of the log.
void log_session_start(const RunContext& run, std::string_view session_id);
// `forced_model` is "flash", "pro" or absent (written as null).
void log_turn_start(const RunContext& run, double belief, const std::optional<std::string>& forced_model,
                    std::string_view model);
void log_user_input(const RunContext& run, std::string_view content);
void log_thinking(const RunContext& run, std::string_view content);
void log_text(const RunContext& run, std::string_view content);
void log_tool_call(const RunContext& run, std::string_view id, const Json& input, std::string_view name);
// "usage" with "kind" "agent".
void log_usage(const RunContext& run, const TokenUsage& usage);
void log_retry(const RunContext& run);
void log_stop(const RunContext& run, std::string_view reason);
void log_error(const RunContext& run, std::string_view message);
void log_tool_result(const RunContext& run, std::string_view content, std::string_view name,
                     std::string_view tool_use_id);
void log_signal_recovery_guard(const RunContext& run, std::string_view tool, std::string_view tool_use_id);
void log_scavenge(const RunContext& run, std::string_view note);
// "compact" with "trigger" "manual".
void log_compact(const RunContext& run, std::string_view result);
// `decision` is "Continue", "Stop", "Interrupted" or "Failed".
void log_turn_tracking(const RunContext& run, double belief, std::string_view decision, std::string_view model,
                       std::uint64_t tool_call_count, std::uint64_t tool_error_count);
void log_turn_error(const RunContext& run, double belief, std::string_view category, std::string_view error,
                    std::string_view model, std::string_view severity);

// The "usage" object with the given "kind".
Json usage_event_json(std::string_view kind, const TokenUsage& usage);

// The compaction's "usage" line ("kind" "compact"): appended to `events_path` whatever
// log_events says, never echoed; every error is ignored.
void append_compact_usage(const std::filesystem::path& events_path, const TokenUsage& usage);

}  // namespace tavo
