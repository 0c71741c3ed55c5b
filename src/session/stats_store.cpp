/*
 * Keeps a session's usage counters in memory and moves them to and from stats.json.
 * load_stats_store builds the shared store from the file. The record_* functions change it under
 * the exclusive lock through update(), which stamps last_updated and sets dirty. save_stats
 * serialises it under the shared lock and clears dirty once the atomic write succeeds. parse_stats
 * and write_stats_json both walk the same twelve-entry field table, so the file's key order and
 * the array form follow that table.
 */
#include "session/stats_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/json.h"
#include "session/timestamp.h"

namespace tavo {

namespace {

// Passed through fmt::runtime below with the key filled in, e.g. "duplicate field
// `pro_cost_micros`".
constexpr std::string_view kDuplicateFieldError = "duplicate field `{}`";
// Eleven counters plus last_updated. It must equal the size of the table in stats_fields, and it
// caps the length of the array form parse_stats accepts.
constexpr std::size_t kStatsFieldCount = 12;

// Per-million-token prices of a tier.
struct Prices {
  double input;
  double output;
  double cache_read;
};

// A value outside the listed enumerators leaves the switch and gets the flash prices from the
// return after it.
Prices prices_for(ModelTier tier) {
  switch (tier) {
    case ModelTier::Flash:
      return {1.0, 2.0, 0.02};
    case ModelTier::Pro:
      return {3.0, 6.0, 0.025};
  }
  return {1.0, 2.0, 0.02};
}

// Unsigned addition wraps modulo 2^64, so a sum smaller than `a` means it wrapped. For example,
// max + 1 gives 0, which is less than max, so max is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The twelve fields by position, in file order.
struct FieldRef {
  std::string_view key;
  // Pointer to the counter member, applied as stats.*count in set_field and write_stats_json.
  std::uint64_t Stats::*count;  // null for last_updated
};

// Built once on the first call. Position i in this table is the field the i-th element of the
// array form fills.
const std::array<FieldRef, kStatsFieldCount>& stats_fields() {
  static const std::array<FieldRef, kStatsFieldCount> fields = {{
      {"current_turn_count", &Stats::current_turn_count},
      {"agent_request_count", &Stats::agent_request_count},
      {"compact_request_count", &Stats::compact_request_count},
      {"sub_agent_request_count", &Stats::sub_agent_request_count},
      {"total_input_tokens", &Stats::total_input_tokens},
      {"total_output_tokens", &Stats::total_output_tokens},
      {"total_cache_read_tokens", &Stats::total_cache_read_tokens},
      {"total_cache_creation_tokens", &Stats::total_cache_creation_tokens},
      {"current_context_tokens", &Stats::current_context_tokens},
      {"flash_cost_micros", &Stats::flash_cost_micros},
      {"pro_cost_micros", &Stats::pro_cost_micros},
      {"last_updated", nullptr},
  }};
  return fields;
}

// last_updated must be a JSON string and every other field an unsigned integer, so a negative or
// fractional number, or a quoted count, is rejected with the key named.
Result<void> set_field(Stats& stats, const FieldRef& field, const Json& value) {
  if (field.count == nullptr) {
    if (!value.is_string()) return make_error(fmt::format("invalid type for `{}`: expected a string", field.key));
    stats.last_updated = value.get<std::string>();
    return {};
  }
  if (!value.is_number_unsigned()) {
    return make_error(fmt::format("invalid type for `{}`: expected an unsigned integer", field.key));
  }
  stats.*(field.count) = value.get<std::uint64_t>();
  return {};
}

// Runs `change` under the write lock, then stamps the record and marks it dirty.
template <typename Change>
void update(StatsStore& store, Change&& change) {
  // The change runs under the exclusive lock, so snapshot_stats and save_stats never see it half
  // applied; the time stamp is taken inside the lock as well.
  std::unique_lock lock(store.mutex);
  change(store.stats);
  store.stats.last_updated = now_rfc3339();
  // dirty is set while the lock is still held, so a save holding the shared lock sees the change
  // and the flag together or neither.
  store.dirty.store(true, std::memory_order_release);
}

// Only the four token totals are added; the request counters and the context size are left to the
// caller.
void add_tokens(Stats& stats, const TokenUsage& usage) {
  stats.total_input_tokens = saturating_add(stats.total_input_tokens, usage.input_tokens);
  stats.total_output_tokens = saturating_add(stats.total_output_tokens, usage.output_tokens);
  stats.total_cache_read_tokens = saturating_add(stats.total_cache_read_tokens, usage.cache_read_tokens);
  stats.total_cache_creation_tokens = saturating_add(stats.total_cache_creation_tokens, usage.cache_creation_tokens);
}

}  // namespace

Result<Stats> parse_stats(std::string_view text) {
  auto checked = parse_json(text);  // refuses deep nesting; syntax errors come from here too
  if (!checked.ok()) return make_error(checked.error());

  Stats stats;
  const Json& value = checked.value();
  // Array form fills fields by position: [3,1] sets current_turn_count to 3 and
  // agent_request_count to 1 and leaves the rest zero or empty. An empty array gives the all-zero
  // record.
  if (value.is_array()) {
    if (value.size() > kStatsFieldCount) {
      return make_error(fmt::format("invalid length {}, expected at most {} values", value.size(), kStatsFieldCount));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto set = set_field(stats, stats_fields()[i], value[i]);
      if (!set.ok()) return make_error(set.error());
    }
    return stats;
  }
  if (!value.is_object()) return make_error("invalid type: expected a stats object or array");

  // The parsed object keeps only the last of duplicate keys, so look for them in the text.
  std::set<std::string> seen;
  std::string duplicate;
  try {
    // Second pass over the same text with a parser callback. A key event at depth 1 is a top-level
    // key, and only the twelve known keys are tracked, so a repeated unknown key is allowed. The
    // first repeat found is kept, and returning true keeps every value.
    [[maybe_unused]] const Json reparsed = Json::parse(text.begin(), text.end(), [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::key && depth == 1 && duplicate.empty()) {
        const auto& key = parsed.get_ref<const std::string&>();
        for (const auto& field : stats_fields()) {
          if (field.key == key && !seen.insert(key).second) duplicate = key;
        }
      }
      return true;
    });
  } catch (const Json::exception& e) {
    return make_error(e.what());
  }
  if (!duplicate.empty()) return make_error(fmt::format(fmt::runtime(kDuplicateFieldError), duplicate));

  // An absent key keeps its default, and the first wrong type in table order ends the parse.
  for (const auto& field : stats_fields()) {
    const auto it = value.find(std::string(field.key));
    if (it == value.end()) continue;
    auto set = set_field(stats, field, *it);
    if (!set.ok()) return make_error(set.error());
  }
  return stats;
}

// Built by hand in table order rather than from a Json object. Counters are written as plain
// decimal, while last_updated goes through dump_json so it is emitted as a JSON string.
std::string write_stats_json(const Stats& stats) {
  std::string out = "{";
  bool first = true;
  for (const auto& field : stats_fields()) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += field.key;
    out += "\":";
    if (field.count != nullptr) {
      out += std::to_string(stats.*(field.count));
    } else {
      out += dump_json(Json(stats.last_updated));
    }
  }
  out += '}';
  return out;
}

std::shared_ptr<StatsStore> load_stats_store(const std::filesystem::path& path) {
  auto store = std::make_shared<StatsStore>();
  store->path = path;
  // A read or parse failure leaves the all-zero record in place; the size cap and link refusal
  // come from read_file.
  if (auto text = read_file(path, kSmallFileMaxBytes, LinkPolicy::Refuse); text.ok()) {
    if (auto stats = parse_stats(text.value()); stats.ok()) store->stats = std::move(stats.value());
  }
  // A symbolic link or a FIFO in the file's place is not replaced here (the write
  // refuses it); the session check at start has already ended the run for it.
  struct stat st {};
  // lstat does not follow a link, so a link counts as present. Only a failing lstat (e.g. missing
  // path) or a zero-size entry gets the initial text; a non-empty file that did not parse is left
  // as it is.
  if (::lstat(path.c_str(), &st) != 0 || st.st_size == 0) {
    std::string initial(kNewSessionStatsText);
    initial += '\n';
    (void)write_file_atomic(path, initial);
  }
  return store;
}

Result<void> save_stats(StatsStore& store) {
  // The read lock is held across the write so no update falls between text and flag.
  std::shared_lock lock(store.mutex);
  std::string text = write_stats_json(store.stats);
  text += '\n';
  // Replaced whole through a temporary file: a kill never leaves it empty or cut.
  auto written = write_file_atomic(store.path, text);
  if (!written.ok()) return written;
  store.dirty.store(false, std::memory_order_release);
  return {};
}

// The copy is taken under the shared lock, so it is one consistent record even while updates run.
Stats snapshot_stats(const StatsStore& store) {
  std::shared_lock lock(store.mutex);
  return store.stats;
}

// Cache creation is billed at the input price. Example, Pro tier with 1000000 input and 500000
// output: 3.0*1000000/1000000 + 6.0*500000/1000000 = 3 + 3 = 6.0, times 1000000 gives 6000000
// micros.
std::uint64_t request_cost_micros(ModelTier tier, const TokenUsage& usage) {
  const Prices p = prices_for(tier);
  const double cost = p.input * static_cast<double>(usage.input_tokens) / 1000000.0 +
                      p.output * static_cast<double>(usage.output_tokens) / 1000000.0 +
                      p.cache_read * static_cast<double>(usage.cache_read_tokens) / 1000000.0 +
                      p.input * static_cast<double>(usage.cache_creation_tokens) / 1000000.0;
  const double micros = cost * 1000000.0;
  // Truncation toward zero, saturating instead of overflowing.
  if (!(micros > 0.0)) return 0;
  // 2^64 as a double; a value at or above it cannot be converted, so it saturates.
  if (micros >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

void record_prompt_start(StatsStore& store) {
  update(store, [](Stats& s) { s.current_turn_count = saturating_add(s.current_turn_count, 1); });
}

void record_request_usage(StatsStore& store, std::string_view model_id, const TokenUsage& usage) {
  // The tier and cost are worked out before update(), outside the lock.
  const auto parsed = parse_model_tier(model_id);
  const ModelTier tier = parsed.ok() ? parsed.value() : ModelTier::Flash;
  const std::uint64_t cost = request_cost_micros(tier, usage);
  update(store, [&](Stats& s) {
    s.agent_request_count = saturating_add(s.agent_request_count, 1);
    add_tokens(s, usage);
    // The context size is replaced, not accumulated: it is this request's four counts summed, e.g.
    // 1000 input + 200 output + 5000 cache read + 0 creation gives 6200.
    s.current_context_tokens = saturating_add(
        saturating_add(saturating_add(usage.input_tokens, usage.output_tokens), usage.cache_read_tokens),
        usage.cache_creation_tokens);
    // Any tier other than Pro adds to flash_cost_micros.
    std::uint64_t& counter = tier == ModelTier::Pro ? s.pro_cost_micros : s.flash_cost_micros;
    counter = saturating_add(counter, cost);
    // Cleared under the same lock as the new figure, so is_context_stale and the count change
    // together.
    store.context_stale = false;  // the figure describes the conversation again
  });
}

// The sub-agent's request_count is added to agent_request_count as well, saturating like the other
// sums.
void record_sub_agent_result(StatsStore& store, std::uint64_t request_count, const TokenUsage& totals) {
  update(store, [&](Stats& s) {
    s.sub_agent_request_count = saturating_add(s.sub_agent_request_count, 1);
    s.agent_request_count = saturating_add(s.agent_request_count, request_count);
    add_tokens(s, totals);
  });
}

void record_compaction_usage(StatsStore& store, const TokenUsage& usage) {
  update(store, [&](Stats& s) {
    s.compact_request_count = saturating_add(s.compact_request_count, 1);
    add_tokens(s, usage);
  });
}

// Locks directly instead of going through update(), so last_updated is not restamped. dirty is
// still set so the zero reaches the file on the next save.
void mark_context_stale(StatsStore& store) {
  std::unique_lock lock(store.mutex);
  store.context_stale = true;
  // The figure described the conversation before it was cut. Zeroing it keeps a later
  // run of the program, which cannot see the flag, from compacting again before a
  // request has reported the new size.
  store.stats.current_context_tokens = 0;
  store.dirty.store(true, std::memory_order_release);
}

bool is_context_stale(const StatsStore& store) {
  std::shared_lock lock(store.mutex);
  return store.context_stale;
}

}  // namespace tavo
