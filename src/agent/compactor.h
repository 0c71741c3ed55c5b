#pragma once
// Context compaction: the model summarises the older part of the conversation into
// summary.txt and conversation.jsonl keeps only the newest part.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "session/stats_store.h"
#include "sse/stream_event.h"

namespace tavo {

struct AgentState;
struct RunContext;
struct SessionContext;

inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kTriggerPlanConfirm = "plan_confirm";
inline constexpr std::string_view kTriggerPlanClear = "plan_clear";
inline constexpr std::string_view kTriggerAuto = "auto";
inline constexpr std::string_view kTriggerPreflight = "preflight";

enum class CompactionTier { Conservative, Aggressive, ForceSummary, Emergency };

struct TierChoice {
  CompactionTier tier;
  double keep_fraction;
  std::optional<std::size_t> max_kept;  // Emergency keeps at most 5 messages
};

namespace compaction {
struct Compacted {
  std::string result;  // "compacted_at_trigger={}_tier={}_kept={}"
};
struct Skipped {
  std::string reason;
};
}  // namespace compaction

using CompactionOutcome = std::variant<compaction::Compacted, compaction::Skipped>;

// The request sent to the model after the dropped messages.
extern const std::string_view kSummaryPrompt;

// "Conservative", "Aggressive", "ForceSummary", "Emergency".
std::string_view compaction_tier_name(CompactionTier tier);

// "manual", "plan_confirm" and "plan_clear" pass every gate of compact_session.
bool is_forced_compaction_trigger(std::string_view trigger);

// Context utilisation u = tokens * 100 / max_context (rounded down); 0 when max_context is 0.
std::uint64_t context_utilisation(std::uint64_t current_context_tokens, std::uint64_t max_context);

// The tier and keep fraction for the utilisation (Conservative 0.2 when max_context is 0).
TierChoice choose_compaction_tier(std::uint64_t current_context_tokens, std::uint64_t max_context);

// The length of the value's compact JSON text, counted without writing it.
std::size_t compact_json_length(const Json& value);

// Sum over the messages of (length of the compact JSON text) / 4.
std::uint64_t estimate_tokens(const std::vector<Json>& messages);

// A user turn is a text message the user typed; tool results and injected recovery notes
// are not user turns.
// The number of newest messages to keep so that the kept tail starts at a user turn and
// holds round(fraction * user turns) of them (at least 1); none without any user turn.
std::optional<std::size_t> select_kept_messages(const std::vector<Json>& messages, double fraction);

// The kept count moved so that the kept tail starts at a user turn: it then never begins
// with a tool result, never parts an assistant's tool calls from their results, and keeps
// the newest user turn. A cut inside a round moves on to the next user turn, or back to
// the newest one when none follows. `keep` stays when the tail already starts well.
std::size_t keep_whole_rounds(const std::vector<Json>& messages, std::size_t keep);

// Removes opening and closing tags whose name begins with "ds_".
std::string strip_model_markup(std::string_view text);

// Removes "[tool]" markers and written tool calls such as Read(path).
std::string strip_tool_syntax(std::string_view text);


inline constexpr std::string_view kSkipBelowThreshold = "below threshold";
inline constexpr std::string_view kSkipEmpty = "empty";
inline constexpr std::string_view kSkipKeepZero = "keep=0";
inline constexpr std::string_view kSkipAllKept = "all kept";
inline constexpr std::string_view kSkipSavingsTooSmall = "savings too small: {:.1f}%";
inline constexpr std::string_view kEmptySummaryResponse =
    "failed to generate context summary: empty text response (stop_reason={}, error={})";
// A summary that the markup and tool-syntax cleaning leaves empty is a failure too:
// writing it would replace the context snapshot with nothing.
inline constexpr std::string_view kEmptySummaryAfterCleaning =
    "failed to generate context summary: summary empty after cleaning (stop_reason={}, error={})";

// What the summary request's stream handler collects.
struct SummaryAnswer {
  std::string text;
  std::string stop_reason;    // empty until a Stop event
  std::string error_message;  // empty until an ApiError event
  std::optional<TokenUsage> usage;
};

// The summary request's handler: collects the text, keeps the stop reason, the error
// message and the usage (whose "usage" line it appends to `events_path` whatever the
// event-log switch says). A Retry discards the text collected before it.
void on_compaction_stream_event(SummaryAnswer& answer, const std::filesystem::path& events_path,
                                const StreamEvent& event);

// The most of a summary answer that is read; a longer one fails the compaction.
inline constexpr std::size_t kMaxSummaryBodyBytes = 16u << 20;

// One compaction for `trigger`; `current_context_tokens` comes from a statistics
// snapshot taken just before. After a compaction that dropped messages the context
// figure of the statistics is marked stale. While the summary request waits, `cancelled`
// (when given) is asked every few milliseconds; once it says yes the request is dropped
// and the compaction fails, leaving the session as it was.
Result<CompactionOutcome> compact_session(const SessionContext& session, std::string_view trigger,
                                          std::uint64_t current_context_tokens,
                                          const std::function<bool()>& cancelled = {});

// Asks whether `run` was shut down or interrupted; for the summary request of a run.
std::function<bool()> run_stopped_query(const RunContext& run);

// The turn loop's compaction check for "auto" or "preflight". Does nothing once the
// prompt has compacted (or a compaction of it failed) and while the context figure is
// stale. After a compaction the message list, system prompt and tool definitions are
// rebuilt in place and true is returned; only that rebuild can fail.
Result<bool> maybe_compact(AgentState& agent, std::string_view trigger, std::vector<Json>& messages,
                           std::string& system_prompt, std::vector<Json>& tools);

// Whether the messages still convert into a request body (its error when not).
Result<void> check_request_body(const SessionContext& session, const std::vector<Json>& messages);

// Empties the run's cached system prompt and tool definitions.
void invalidate_prompt_cache(RunContext& run);

}  // namespace tavo
