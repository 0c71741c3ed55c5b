#pragma once
// The status record shown in the terminal UI's status bar and the window title.
#include <cstdint>
#include <string_view>

namespace tavo {

struct RunContext;

struct StatusSnapshot {
  std::uint64_t turns = 0;
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t context_tokens = 0;
  std::uint64_t max_context = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t flash_cost_micros = 0;
  std::uint64_t pro_cost_micros = 0;
  double belief = 0.0;

  bool operator==(const StatusSnapshot&) const = default;
};

// Builds the snapshot from the run's statistics, its configured max_context and the
// belief, and passes it with the tier label to the sink's show_status. `label` is
// tier_label of the current model; `belief` is 0 for a run without a belief tracker.
void report_status(const RunContext& run, std::string_view label, double belief);

}  // namespace tavo
