/*
 * Runs one shell command for the Bash tool. BashTool::execute validates the JSON arguments, then
 * run_bash_command rejects blank or policy-blocked commands, picks a time limit, runs `bash -lc`
 * through run_process and turns the outcome into a ToolOutput. choose_bash_time_limit prefers an
 * explicit timeout, then an adaptive limit from the process-wide CommandDurationHistory, then the
 * configured default. Only completed commands feed their wall-clock duration back into that
 * history; interrupted and timed-out runs record nothing.
 */
#include "tools/bash_tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/utf8.h"
#include "safety/bash_safety.h"
#include "base/unicode_space.h"
#include "tools/process_runner.h"
#include "tools/tool_args.h"

namespace tavo {

namespace {

using std::chrono::nanoseconds;

// Longest explicit limit taken literally; anything longer waits as long as this.
constexpr std::uint64_t kLongestExplicitSeconds = 100ull * 365 * 24 * 3600;

// Stderr follows stdout, with a newline between them only when both are non-empty: "a" and "b"
// give "a\nb", while "" and "b" give "b".
std::string join_streams(std::string out, const std::string& err) {
  if (!err.empty()) {
    if (!out.empty()) out += '\n';
    out += err;
  }
  return out;
}

}  // namespace

void CommandDurationHistory::record(nanoseconds duration) {
  // Newest go to the front and the oldest fall off the back, so after the eleventh record only the
  // latest DURATION_HISTORY remain.
  std::lock_guard lock(mutex_);
  durations_.push_front(duration);
  while (durations_.size() > DURATION_HISTORY) durations_.pop_back();
}

std::vector<nanoseconds> CommandDurationHistory::newest_first() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock so callers can sort it without holding the mutex.
  return {durations_.begin(), durations_.end()};
}

std::optional<nanoseconds> CommandDurationHistory::adaptive_limit() const {
  // Works on a snapshot, so a concurrent record cannot disturb the sort.
  std::vector<nanoseconds> sorted = newest_first();
  if (sorted.size() < MIN_DURATION_SAMPLES) return std::nullopt;
  std::sort(sorted.begin(), sorted.end());
  // Index size/2 is the upper middle for even counts. With six samples it is index 3; a median of
  // 4 s gives 12 s.
  const nanoseconds product = sorted[sorted.size() / 2] * kAdaptiveTimeoutFactor;
  // Five samples of 1 s give 3 s, which is raised to the 5 s floor.
  if (product <= MIN_ADAPTIVE_TIMEOUT) return MIN_ADAPTIVE_TIMEOUT;
  if (product > MAX_BASH_TIMEOUT) return MAX_BASH_TIMEOUT;
  return product;
}

CommandDurationHistory& recent_command_durations() {
  static CommandDurationHistory RECENT_COMMAND_DURATIONS;
  return RECENT_COMMAND_DURATIONS;
}

BashTimeLimit choose_bash_time_limit(std::optional<std::uint64_t> timeout,
                                     std::uint32_t default_timeout,
                                     const CommandDurationHistory& history) {
  // A timeout of zero counts as not given and falls through to the adaptive or default choice.
  if (timeout && *timeout != 0) {
    // The clamp keeps the duration, once converted to nanoseconds, within the 64-bit range.
    const std::uint64_t seconds = std::min(*timeout, kLongestExplicitSeconds);
    // whole_seconds keeps the requested value, not the clamped one, for the time-out note.
    return {std::chrono::seconds(seconds), *timeout};
  }
  nanoseconds limit = MAX_BASH_TIMEOUT;
  // A known adaptive limit outranks the configured default.
  if (auto adaptive = history.adaptive_limit()) {
    limit = *adaptive;
  } else if (default_timeout >= 1 && std::chrono::seconds(default_timeout) < MAX_BASH_TIMEOUT) {
    limit = std::chrono::seconds(default_timeout);
  }
  // Fractions are floored for the note: an adaptive 12.7 s limit reports 12.
  return {limit, static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(limit).count())};
}

Result<ToolOutput> run_bash_command(std::string_view command, std::optional<std::uint64_t> timeout,
                                    const ToolContext& context) {
  // Whitespace-only input is refused before the safety check runs.
  if (trim_unicode_whitespace(command).empty()) return make_error(std::string(kNoCommandProvided));
  if (auto reason = check_bash_safety(command)) {
    return make_error(fmt::format(fmt::runtime(kCommandBlocked), *reason));
  }
  CommandDurationHistory& history = recent_command_durations();
  const BashTimeLimit limit = choose_bash_time_limit(timeout, context.bash_timeout, history);

  ProcessOptions options;
  options.time_limit = limit.duration;
  options.cancel = context.cancel;
  options.group_owner = context.process_owner;
  options.cancel_poll_interval = CANCEL_POLL_INTERVAL;
  options.completion = CompletionRule::kExitAndOutputClosed;

  // The clock starts before the spawn, so the recorded duration includes process start-up.
  const auto start = std::chrono::steady_clock::now();
  ProcessOutcome outcome = run_process({"bash", "-lc", std::string(command)}, options);
  if (auto* failure = std::get_if<ProcessFailure>(&outcome)) {
    // Failures to start are reported as they are; later failures get the process-error prefix.
    if (failure->stage == ProcessFailureStage::kStart) return make_error(failure->message);
    return make_error(fmt::format(fmt::runtime(kBashProcessError), failure->message));
  }
  const ProcessResult& result = std::get<ProcessResult>(outcome);

  ToolOutput output;
  output.clean_output = true;
  switch (result.end) {
    case ProcessEnd::kInterrupted:
      // What the command printed is dropped, and its duration says nothing about
      // how long commands take.
      output.output = std::string(kCommandInterrupted);
      // 130 is the shell's conventional status for a command ended by SIGINT (128 + 2).
      output.exit_code = 130;
      output.interrupted = true;
      return output;
    case ProcessEnd::kTimedOut:
      // Neither the printed output nor an exit code is kept, and the duration is not recorded.
      output.output = fmt::format(fmt::runtime(kCommandTimedOut), limit.whole_seconds);
      return output;
    case ProcessEnd::kCompleted:
      break;
  }

  // Every completed run is recorded, including runs that exit with a non-zero code.
  history.record(std::chrono::steady_clock::now() - start);
  output.output = join_streams(sanitize_utf8(result.standard_output.bytes()),
                               sanitize_utf8(result.standard_error.bytes()));
  output.exit_code = result.exit_code;
  // An absent or zero exit code adds no note.
  if (result.exit_code && *result.exit_code != 0) {
    output.output += fmt::format(fmt::runtime(kCommandExitCode), *result.exit_code);
  }
  output.full_length = full_output_length(output.output.size(), result);
  return output;
}

Result<ToolOutput> BashTool::execute(const Json& arguments, const ToolContext& context) const {
  // The disabled check comes before argument validation and returns an ordinary output rather than
  // an error.
  if (context.disable_bash) return ToolOutput{std::string(kBashDisabled), "", std::nullopt, false};
  if (auto checked = expect_object(arguments); !checked) return make_error(checked.error());
  // Keys are checked in their sorted order, so a value of the wrong type is named
  // before a missing key, as the JSON reader does.
  if (auto it = arguments.find("command"); it != arguments.end()) {
    if (auto text = string_value(*it); !text) return make_error(text.error());
  }
  // The timeout is validated before the command, so a bad timeout is reported even when the
  // command is missing.
  auto timeout = optional_u64(arguments, "timeout");
  if (!timeout) return make_error(timeout.error());
  auto command = required_string(arguments, "command");
  if (!command) return make_error(command.error());
  return run_bash_command(command.value(), timeout.value(), context);
}

}  // namespace tavo
