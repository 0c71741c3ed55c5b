/*
 * Turns each kind of run event into a JSON object and writes it as one line of the run's event
 * log. Each log_* writer hands a lambda to log_built, which returns before building when
 * log_events is off, builds inside a try, and passes the object to append_event. append_event
 * checks log_events again, serialises the object, appends it to run.events and, with stream_json,
 * echoes it to stdout. log_event and append_compact_usage build their objects outside log_built,
 * and append_compact_usage writes to a bare path with no RunContext. Every layer catches all
 * exceptions, so no writer throws.
 */
#include "session/event_log.h"

#include <cstdio>

#include "base/file_io.h"
#include "session/run_context.h"

namespace tavo {

namespace {

// Event keys.
constexpr const char* kTypeKey = "type";
constexpr const char* kVersionKey = "version";
constexpr const char* kSessionIdKey = "session_id";
constexpr const char* kBeliefKey = "belief";
constexpr const char* kForcedModelKey = "forced_model";
constexpr const char* kModelKey = "model";
constexpr const char* kContentKey = "content";
constexpr const char* kIdKey = "id";
constexpr const char* kInputKey = "input";
constexpr const char* kNameKey = "name";
constexpr const char* kInputTokensKey = "input_tokens";
constexpr const char* kOutputTokensKey = "output_tokens";
constexpr const char* kCacheReadKey = "cache_read_input_tokens";
constexpr const char* kCacheCreationKey = "cache_creation_input_tokens";
constexpr const char* kKindKey = "kind";
constexpr const char* kReasonKey = "reason";
constexpr const char* kMessageKey = "message";
constexpr const char* kToolUseIdKey = "tool_use_id";
constexpr const char* kSignalKindKey = "signal_kind";
constexpr const char* kSeverityKey = "severity";
constexpr const char* kSourceToolKey = "source_tool";
constexpr const char* kExitCodeKey = "exit_code";
constexpr const char* kMatchedPatternKey = "matched_pattern";
constexpr const char* kActionKey = "action";
constexpr const char* kToolKey = "tool";
constexpr const char* kNoteKey = "note";
constexpr const char* kResultKey = "result";
constexpr const char* kTriggerKey = "trigger";
constexpr const char* kDecisionKey = "decision";
constexpr const char* kToolCallCountKey = "tool_call_count";
constexpr const char* kToolErrorCountKey = "tool_error_count";
constexpr const char* kCategoryKey = "category";
constexpr const char* kErrorKey = "error";

// Every event starts here as an object holding only its "type"; callers then add the remaining
// keys.
Json typed(std::string_view type) {
  Json event = Json::object();
  event[kTypeKey] = std::string(type);
  return event;
}

// Errors from the write and the flush are discarded. The flush inside the lock sends each line out
// as soon as it is written rather than when stdout's buffer fills.
void echo_line(const std::string& line) {
  // One locked write per line, so an event line never interleaves with other output.
  flockfile(stdout);
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fflush(stdout);
  funlockfile(stdout);
}

}  // namespace

// log_events is checked here as well as in log_built because log_event reaches this function
// directly.
void append_event(const RunContext& run, Json event) {
  try {
    if (!run.config.log_events) return;
    // dump_json writes invalid UTF-8 as U+FFFD and non-finite numbers as null.
    const std::string text = dump_json(event);
    (void)append_line(run.events, text);  // a failed write is cut back and dropped
    // The echo gets its line ending here as part of one string, so echo_line writes the text and
    // its newline with a single fwrite under one lock.
    if (run.config.stream_json) echo_line(text + "\n");
  } catch (...) {
    // Logging never stops the program.
  }
}

// Optional fields become explicit nulls rather than missing keys: an absent exit_code gives
// "exit_code": null and an exit_code of 2 gives 2. So every signal line carries the same seven
// keys besides "type".
Json signal_event_json(const SessionEvent& event) {
  Json json = typed(kEventSignal);
  json[kVersionKey] = event.version;
  json[kSignalKindKey] = event.signal_kind;
  json[kSeverityKey] = event.severity;
  json[kSourceToolKey] = event.source_tool;
  json[kExitCodeKey] = event.exit_code ? Json(*event.exit_code) : Json(nullptr);
  json[kMatchedPatternKey] = event.matched_pattern ? Json(*event.matched_pattern) : Json(nullptr);
  json[kMessageKey] = event.message;
  return json;
}

// Unlike the log_* writers, this builds the object before log_events is looked at, and
// append_event then drops it when logging is off. A throw while building returns without writing.
void log_event(const RunContext& run, const SessionEvent& event) {
  Json json;
  try {
    json = signal_event_json(event);
  } catch (...) {
    return;
  }
  append_event(run, std::move(json));
}

// Shared by log_usage ("agent") and append_compact_usage ("compact"), so both kinds of usage line
// carry the same five keys besides "type"; the token counts are stored unchanged.
Json usage_event_json(std::string_view kind, const TokenUsage& usage) {
  Json event = typed(kEventUsage);
  event[kCacheCreationKey] = usage.cache_creation_tokens;
  event[kCacheReadKey] = usage.cache_read_tokens;
  event[kInputTokensKey] = usage.input_tokens;
  event[kKindKey] = std::string(kind);
  event[kOutputTokensKey] = usage.output_tokens;
  return event;
}

// Building, serialising and appending all sit in one try, so any throw among them ends the call
// with no line written.
void append_compact_usage(const std::filesystem::path& events_path, const TokenUsage& usage) {
  try {
    (void)append_line(events_path, dump_json(usage_event_json(kUsageKindCompact, usage)));
  } catch (...) {
  }
}

// Builds the event and appends it; a failure while building (allocation) is dropped
// like every other logging failure.
template <typename Build>
void log_built(const RunContext& run, Build&& build) {
  if (!run.config.log_events) return;  // skip building what would be dropped
  // build() can throw while copying strings into the object; that throw is caught here, and
  // append_event catches its own.
  try {
    append_event(run, build());
  } catch (...) {
  }
}

void log_session_start(const RunContext& run, std::string_view session_id) {
  // The lambda captures the arguments by reference, which holds up because log_built calls it
  // before returning, while the string_views are still alive.
  log_built(run, [&] {
    Json event = typed(kEventSessionStart);
    event[kSessionIdKey] = std::string(session_id);
    return event;
  });
}

// An absent forced_model is written as null, so "forced_model" appears in every turn_start line.
void log_turn_start(const RunContext& run, double belief, const std::optional<std::string>& forced_model,
                    std::string_view model) {
  log_built(run, [&] {
    Json event = typed(kEventTurnStart);
    event[kBeliefKey] = belief;
    event[kForcedModelKey] = forced_model ? Json(*forced_model) : Json(nullptr);
    event[kModelKey] = std::string(model);
    return event;
  });
}

void log_user_input(const RunContext& run, std::string_view content) {
  log_built(run, [&] {
    Json event = typed(kEventUserInput);
    event[kContentKey] = std::string(content);
    return event;
  });
}

void log_thinking(const RunContext& run, std::string_view content) {
  log_built(run, [&] {
    Json event = typed(kEventThinking);
    event[kContentKey] = std::string(content);
    return event;
  });
}

void log_text(const RunContext& run, std::string_view content) {
  log_built(run, [&] {
    Json event = typed(kEventText);
    event[kContentKey] = std::string(content);
    return event;
  });
}

void log_tool_call(const RunContext& run, std::string_view id, const Json& input, std::string_view name) {
  log_built(run, [&] {
    Json event = typed(kEventToolCall);
    event[kIdKey] = std::string(id);
    // input is stored as nested JSON under "input", not as a serialised string.
    event[kInputKey] = input;
    event[kNameKey] = std::string(name);
    return event;
  });
}

void log_usage(const RunContext& run, const TokenUsage& usage) {
  log_built(run, [&] { return usage_event_json(kUsageKindAgent, usage); });
}

void log_retry(const RunContext& run) {
  // The retry event has no key but "type".
  log_built(run, [] { return typed(kEventRetry); });
}

void log_stop(const RunContext& run, std::string_view reason) {
  log_built(run, [&] {
    Json event = typed(kEventStop);
    event[kReasonKey] = std::string(reason);
    return event;
  });
}

void log_error(const RunContext& run, std::string_view message) {
  log_built(run, [&] {
    Json event = typed(kEventError);
    event[kMessageKey] = std::string(message);
    return event;
  });
}

void log_tool_result(const RunContext& run, std::string_view content, std::string_view name,
                     std::string_view tool_use_id) {
  log_built(run, [&] {
    Json event = typed(kEventToolResult);
    event[kContentKey] = std::string(content);
    event[kNameKey] = std::string(name);
    event[kToolUseIdKey] = std::string(tool_use_id);
    return event;
  });
}

// Only tool and tool_use_id vary; "action" and "reason" are fixed texts from the header.
void log_signal_recovery_guard(const RunContext& run, std::string_view tool, std::string_view tool_use_id) {
  log_built(run, [&] {
    Json event = typed(kEventSignalRecoveryGuard);
    event[kActionKey] = std::string(kGuardActionBlocked);
    event[kReasonKey] = std::string(kGuardReason);
    event[kToolKey] = std::string(tool);
    event[kToolUseIdKey] = std::string(tool_use_id);
    return event;
  });
}

void log_scavenge(const RunContext& run, std::string_view note) {
  log_built(run, [&] {
    Json event = typed(kEventScavenge);
    event[kNoteKey] = std::string(note);
    return event;
  });
}

void log_compact(const RunContext& run, std::string_view result) {
  log_built(run, [&] {
    Json event = typed(kEventCompact);
    event[kResultKey] = std::string(result);
    // There is no parameter for the trigger, so every compact event written here says "manual".
    event[kTriggerKey] = std::string(kCompactTriggerManual);
    return event;
  });
}

// The two counts are unsigned 64-bit values written as JSON numbers. A non-finite belief becomes
// null when the event is dumped.
void log_turn_tracking(const RunContext& run, double belief, std::string_view decision, std::string_view model,
                       std::uint64_t tool_call_count, std::uint64_t tool_error_count) {
  log_built(run, [&] {
    Json event = typed(kEventTurnTracking);
    event[kBeliefKey] = belief;
    event[kDecisionKey] = std::string(decision);
    event[kModelKey] = std::string(model);
    event[kToolCallCountKey] = tool_call_count;
    event[kToolErrorCountKey] = tool_error_count;
    return event;
  });
}

// Here severity is a string, while the signal event's severity is a number, so the two "severity"
// keys carry different JSON types.
void log_turn_error(const RunContext& run, double belief, std::string_view category, std::string_view error,
                    std::string_view model, std::string_view severity) {
  log_built(run, [&] {
    Json event = typed(kEventTurnError);
    event[kBeliefKey] = belief;
    event[kCategoryKey] = std::string(category);
    event[kErrorKey] = std::string(error);
    event[kModelKey] = std::string(model);
    event[kSeverityKey] = std::string(severity);
    return event;
  });
}

}  // namespace tavo
