#pragma once
// The Bash tool: runs one shell command in the workspace, after the deny policy,
// under a time limit that adapts to how long recent commands took.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tools/tool.h"

namespace tavo {

inline constexpr std::size_t DURATION_HISTORY = 10;
inline constexpr std::size_t MIN_DURATION_SAMPLES = 5;
inline constexpr int kAdaptiveTimeoutFactor = 3;
inline constexpr std::chrono::seconds MIN_ADAPTIVE_TIMEOUT{5};
// Ceiling of the adaptive limit and of the configured default; an explicit
// `timeout` is not bounded.
inline constexpr std::chrono::seconds MAX_BASH_TIMEOUT{600};
inline constexpr std::chrono::milliseconds CANCEL_POLL_INTERVAL{100};

inline constexpr std::string_view kBashToolName = "Bash";
inline constexpr std::string_view kBashDisabled = "Error: Bash tool is disabled by configuration.";
inline constexpr std::string_view kNoCommandProvided = "Error: no command provided";
inline constexpr std::string_view kCommandBlocked = "Error: command blocked by bash safety policy ({})";
inline constexpr std::string_view kBashProcessError = "process error: {}";
inline constexpr std::string_view kCommandInterrupted = "[... command interrupted ...]";
inline constexpr std::string_view kCommandTimedOut =
    "[... truncated, command timed out after {} seconds ...]";
inline constexpr std::string_view kCommandExitCode = "\n\nProcess completed with exit code {}.";

// Durations of the newest completed commands, newest first, at most
// DURATION_HISTORY of them. Safe to share between threads.
class CommandDurationHistory {
 public:
  void record(std::chrono::nanoseconds duration);
  std::vector<std::chrono::nanoseconds> newest_first() const;
  // Three times the median (the upper middle one for an even count) held between
  // MIN_ADAPTIVE_TIMEOUT and MAX_BASH_TIMEOUT; nothing while fewer than
  // MIN_DURATION_SAMPLES durations are known.
  std::optional<std::chrono::nanoseconds> adaptive_limit() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::chrono::nanoseconds> durations_;
};

// The process-wide record shared by the main agent and every sub-agent.
CommandDurationHistory& recent_command_durations();

struct BashTimeLimit {
  std::chrono::nanoseconds duration;
  std::uint64_t whole_seconds;  // what the time-out note shows
};

// An explicit non-zero `timeout` as given; otherwise the adaptive limit, or the
// configured default when it lies between 1 and 599 seconds, else 600 s.
BashTimeLimit choose_bash_time_limit(std::optional<std::uint64_t> timeout,
                                     std::uint32_t default_timeout,
                                     const CommandDurationHistory& history);

// Checks, runs and assembles one command (`bash -lc COMMAND`). Blocks until the
// command has ended, was interrupted through the context's flag, or ran out of time
// (the context's default limit unless `timeout` is given).
Result<ToolOutput> run_bash_command(std::string_view command, std::optional<std::uint64_t> timeout,
                                    const ToolContext& context);

class BashTool final : public Tool {
 public:
  std::string_view name() const override { return kBashToolName; }
  bool is_mutating() const override { return true; }
  Result<ToolOutput> execute(const Json& arguments, const ToolContext& context) const override;
};

}  // namespace tavo
