#pragma once
// stats.json: the session's counters, token totals and cost per tier, held in memory
// behind a read-write lock with a dirty flag, and written whole on save.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "session/model_tier.h"

namespace tavo {

// Field order is the key order of stats.json.
struct Stats {
  std::uint64_t current_turn_count = 0;
  std::uint64_t agent_request_count = 0;
  std::uint64_t compact_request_count = 0;
  std::uint64_t sub_agent_request_count = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_cache_read_tokens = 0;
  std::uint64_t total_cache_creation_tokens = 0;
  std::uint64_t current_context_tokens = 0;
  std::uint64_t flash_cost_micros = 0;
  std::uint64_t pro_cost_micros = 0;
  std::string last_updated;

  bool operator==(const Stats&) const = default;
};

// The token counts of one usage report (or of a sub-agent's totals).
struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
};

// What a new session's stats.json holds (followed by a line feed).
inline constexpr std::string_view kNewSessionStatsText =
    "{\"current_turn_count\":0,\"agent_request_count\":0,\"compact_request_count\":0,"
    "\"sub_agent_request_count\":0,\"total_input_tokens\":0,\"total_output_tokens\":0,"
    "\"total_cache_read_tokens\":0,\"total_cache_creation_tokens\":0,"
    "\"current_context_tokens\":0,\"last_updated\":\"\"}";

struct StatsStore {
  std::filesystem::path path;
  mutable std::shared_mutex mutex;
  Stats stats;  // guarded by mutex
  // Set by every update (release), cleared by a successful save; read without the lock.
  std::atomic<bool> dirty{false};
  // Set after a compaction: current_context_tokens describes the conversation before it
  // was cut, so compaction checks must not use it until the next request's usage
  // arrives (which clears the mark). Guarded by mutex; never written to the file.
  bool context_stale = false;
};

// Reads stats.json; a missing, unreadable or unparsable file gives the all-zero record
// without a message. A missing or empty file is written with the new-session text
// (a write error is ignored). Never fails.
std::shared_ptr<StatsStore> load_stats_store(const std::filesystem::path& path);

// An object with any of the twelve keys (absent = 0/empty, unknown keys ignored, a key
// given twice is "duplicate field `{}`", wrong types are errors) or an array of up to
// twelve values in field order.
Result<Stats> parse_stats(std::string_view text);

// Compact JSON of the record, keys in field order, no line feed.
std::string write_stats_json(const Stats& stats);

// Replaces stats.json in place with one write (text and line feed). Clears the dirty
// flag on success; on failure the flag stays set so the next save point retries.
Result<void> save_stats(StatsStore& store);

Stats snapshot_stats(const StatsStore& store);

// The cost of one request in micro-units: the per-million prices in double precision,
// each product formed before its division, the terms added left to right, then times
// 1000000 truncated toward zero.
std::uint64_t request_cost_micros(ModelTier tier, const TokenUsage& usage);

// The four update rules. Each sets last_updated and the dirty flag. Token sums
// saturate at the largest count instead of wrapping.

// A prompt starts: current_turn_count + 1.
void record_prompt_start(StatsStore& store);

// A model answer reported its usage; `model_id` is the model of the client that made
// the request (an unknown one counts as flash). Clears the stale-context mark.
void record_request_usage(StatsStore& store, std::string_view model_id, const TokenUsage& usage);

// A sub-agent result arrived: its request count and four token totals are added; its
// costs and context size are not.
void record_sub_agent_result(StatsStore& store, std::uint64_t request_count, const TokenUsage& totals);

// A compaction summary request reported its usage: no cost, context size unchanged.
void record_compaction_usage(StatsStore& store, const TokenUsage& usage);

// After a compaction: the context figure no longer describes the conversation.
void mark_context_stale(StatsStore& store);

// Whether the context figure is stale (a compaction happened since the last usage).
bool is_context_stale(const StatsStore& store);

}  // namespace tavo
