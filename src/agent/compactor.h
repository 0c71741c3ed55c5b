#pragma once
// Context compaction: the model summarises the older part of the conversation into
// summary.txt and conversation.jsonl keeps only the newest part.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tavo {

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

// Sum over the messages of (length of the compact JSON text) / 4.
std::uint64_t estimate_tokens(const std::vector<Json>& messages);

// The number of newest messages to keep so that the kept tail starts at a user turn and
// holds round(fraction * user turns) of them (at least 1); none without any user turn.
std::optional<std::size_t> select_kept_messages(const std::vector<Json>& messages, double fraction);

// Removes opening and closing tags whose name begins with "ds_".
std::string strip_model_markup(std::string_view text);

// Removes "[tool]" markers and written tool calls such as Read(path).
std::string strip_tool_syntax(std::string_view text);

}  // namespace tavo
