/*
 * Builds a status snapshot from the run's statistics and hands it, with the label, to the run's
 * sink. Without a sink nothing happens. Without statistics the counters stay zero, but max_context
 * and belief are still filled in.
 */
#include "ui/status.h"

#include "session/run_context.h"
#include "session/stats_store.h"

namespace tavo {

void report_status(const RunContext& run, std::string_view label, double belief) {
  if (!run.sink) return;
  StatusSnapshot snapshot;
  if (run.stats) {
    const Stats stats = snapshot_stats(*run.stats);
    snapshot.turns = stats.current_turn_count;
    snapshot.requests = stats.agent_request_count;
    snapshot.input_tokens = stats.total_input_tokens;
    snapshot.output_tokens = stats.total_output_tokens;
    snapshot.context_tokens = stats.current_context_tokens;
    snapshot.cache_read_tokens = stats.total_cache_read_tokens;
    snapshot.cache_creation_tokens = stats.total_cache_creation_tokens;
    snapshot.flash_cost_micros = stats.flash_cost_micros;
    snapshot.pro_cost_micros = stats.pro_cost_micros;
  }
  snapshot.max_context = run.config.max_context;
  snapshot.belief = belief;
  run.sink->show_status(label, snapshot);
}

}  // namespace tavo
