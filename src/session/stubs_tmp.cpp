// Temporary stubs; replaced by the real implementations.
#include "session/conversation_store.h"
#include "session/event_log.h"
#include "session/model_tier.h"
#include "session/session_id.h"
#include "session/session_paths.h"
#include "session/signal_mode.h"
#include "session/stats_store.h"
#include "session/text_truncate.h"
#include "session/timestamp.h"
#include "session/unicode_space.h"
#include "session/run_context.h"
#include "ui/status.h"

namespace tavo {
// Joins the home base with .tavo/projects, e.g. /home/u gives /home/u/.tavo/projects.
std::filesystem::path session_root(const std::filesystem::path& h) { return h / kSessionRootDir; }
// Returns a SessionPaths whose eight paths are all empty, whatever the arguments.
SessionPaths session_paths(const std::filesystem::path&, const std::filesystem::path&, std::string_view) { return {}; }
std::string encode_project_dir(const std::filesystem::path&) { return {}; }
// Reports success without touching the file system.
Result<void> init_session(const SessionPaths&) { return {}; }
// These three return an empty string.
std::string new_session_id() { return {}; }
std::string new_sub_agent_session_id() { return {}; }
std::string format_session_id(std::chrono::system_clock::time_point) { return {}; }
// Every tier maps to the flash name and model id, and every model id parses as flash.
std::string_view tier_name(ModelTier) { return kFlashTierName; }
std::string_view tier_model_id(ModelTier) { return kFlashModelId; }
Result<ModelTier> parse_model_tier(std::string_view) { return ModelTier::Flash; }
std::string model_name_for_tier(std::string_view) { return {}; }
std::string tier_label(std::string_view) { return {}; }
// Returns an empty time stamp, so anything stamped with it holds an empty string.
std::string now_rfc3339() { return {}; }
std::string format_rfc3339(std::chrono::system_clock::time_point) { return {}; }
// Returns the whole text uncut, whatever the limit.
std::string truncate_with_ellipsis(std::string_view t, std::size_t) { return std::string(t); }
// No code point counts as white space, and trimming returns its input unchanged.
bool is_unicode_whitespace(char32_t) { return false; }
std::string_view trim_unicode_whitespace(std::string_view t) { return t; }
Result<std::shared_ptr<ConversationStore>> open_conversation_store(const std::filesystem::path&) { return make_error("todo"); }
Result<std::vector<Json>> load_messages(ConversationStore&) { return make_error("todo"); }
Result<void> append_message(ConversationStore&, const Json&) { return make_error("todo"); }
Result<void> append_user_message(ConversationStore&, std::string_view) { return make_error("todo"); }
Result<void> keep_last_messages(ConversationStore&, std::size_t) { return make_error("todo"); }
std::vector<Json> tool_result_blocks(const std::vector<ToolRunResult>&) { return {}; }
// A fresh all-zero store with an empty path; no file is read or written.
std::shared_ptr<StatsStore> load_stats_store(const std::filesystem::path&) { return std::make_shared<StatsStore>(); }
Result<Stats> parse_stats(std::string_view) { return make_error("todo"); }
std::string write_stats_json(const Stats&) { return {}; }
Result<void> save_stats(StatsStore&) { return make_error("todo"); }
// Returns a copy of the held record.
Stats snapshot_stats(const StatsStore& s) { return s.stats; }
// The cost is always zero, the update functions change nothing, and the stale-context mark always
// reads false.
std::uint64_t request_cost_micros(ModelTier, const TokenUsage&) { return 0; }
void record_prompt_start(StatsStore&) {}
void record_request_usage(StatsStore&, std::string_view, const TokenUsage&) {}
void record_sub_agent_result(StatsStore&, std::uint64_t, const TokenUsage&) {}
void record_compaction_usage(StatsStore&, const TokenUsage&) {}
void mark_context_stale(StatsStore&) {}
bool is_context_stale(const StatsStore&) { return false; }
// The event functions discard their input, and the JSON builders return a default-constructed
// Json.
void append_event(const RunContext&, Json) {}
void log_event(const RunContext&, const SessionEvent&) {}
Json signal_event_json(const SessionEvent&) { return {}; }
void log_session_start(const RunContext&, std::string_view) {}
void log_turn_start(const RunContext&, double, const std::optional<std::string>&, std::string_view) {}
void log_user_input(const RunContext&, std::string_view) {}
void log_thinking(const RunContext&, std::string_view) {}
void log_text(const RunContext&, std::string_view) {}
void log_tool_call(const RunContext&, std::string_view, const Json&, std::string_view) {}
void log_usage(const RunContext&, const TokenUsage&) {}
void log_retry(const RunContext&) {}
void log_stop(const RunContext&, std::string_view) {}
void log_error(const RunContext&, std::string_view) {}
void log_tool_result(const RunContext&, std::string_view, std::string_view, std::string_view) {}
void log_signal_recovery_guard(const RunContext&, std::string_view, std::string_view) {}
void log_scavenge(const RunContext&, std::string_view) {}
void log_compact(const RunContext&, std::string_view) {}
void log_turn_tracking(const RunContext&, double, std::string_view, std::string_view, std::uint64_t, std::uint64_t) {}
void log_turn_error(const RunContext&, double, std::string_view, std::string_view, std::string_view, std::string_view) {}
Json usage_event_json(std::string_view, const TokenUsage&) { return {}; }
void append_compact_usage(const std::filesystem::path&, const TokenUsage&) {}
// Signal mode reads as on for any value or for none.
bool signal_mode_enabled() { return true; }
bool signal_mode_enabled_for(std::optional<std::string_view>) { return true; }
// Status reports are dropped.
void report_status(const RunContext&, std::string_view, double) {}
}  // namespace tavo
