#pragma once
// Runs one child program (the shell or the Python interpreter) for a tool call.
// The child inherits the environment and working directory and reads /dev/null as
// its standard input; its standard output and standard error come back through
// pipes that are drained while it runs, so a child writing more than a pipe holds
// never stalls. The child leads a session of its own, without a controlling terminal,
// and so a process group of its own: a time limit or an interrupt kills the whole
// group, so background grandchildren do not outlive the call.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/process_group_registry.h"

namespace tavo {

// What is kept of one output stream: its first 64 MiB and its last MiB.
inline constexpr std::size_t kCaptureHeadBytes = 64u << 20;
inline constexpr std::size_t kCaptureTailBytes = 1u << 20;

// Stands between the kept head and tail of an output that was too large.
inline constexpr std::string_view kOmittedOutputNote = "\n[... {} bytes of output omitted ...]\n";

// Start failure for an argument holding a NUL byte, which no program can receive.
inline constexpr std::string_view kNulInArgument = "nul byte found in provided data";

// The bytes of one output stream, bounded: the first `head_limit` bytes, the last
// `tail_limit` bytes and a count of the bytes dropped between them.
class BoundedCapture {
 public:
  BoundedCapture(std::size_t head_limit = kCaptureHeadBytes,
                 std::size_t tail_limit = kCaptureTailBytes);

  void append(std::string_view bytes);

  // Every byte the stream produced, kept or not.
  std::uint64_t total_bytes() const { return total_; }
  // Bytes between the kept head and tail that were dropped.
  std::uint64_t omitted_bytes() const;
  // The length of bytes(), without building it.
  std::uint64_t text_size() const;
  // The whole output when nothing was dropped; otherwise the head, the omission
  // note and the tail, cut so that no character is split at either cut.
  std::string bytes() const;

 private:
  std::string_view kept_tail() const;

  std::size_t head_limit_;
  std::size_t tail_limit_;
  std::string head_;
  std::string tail_;  // may briefly hold more than tail_limit_; only its end is kept
  std::uint64_t total_ = 0;
};

// When the child counts as done.
enum class CompletionRule {
  // The child has exited and both pipes have reached their end (a background
  // process holding a pipe open keeps the call running).
  kExitAndOutputClosed,
  // The child has exited; what is still in the pipes is read afterwards, for as
  // long as the time limit and the interrupt flag allow.
  kExit,
};

struct ProcessOptions {
  // Counted from the moment the child has started.
  std::chrono::nanoseconds time_limit = std::chrono::seconds(600);
  // The run's interrupt flag; may be null.
  std::shared_ptr<std::atomic<bool>> cancel;
  // How often the interrupt flag is looked at, at the least.
  std::chrono::milliseconds cancel_poll_interval{100};
  CompletionRule completion = CompletionRule::kExitAndOutputClosed;
  std::size_t capture_head_bytes = kCaptureHeadBytes;
  std::size_t capture_tail_bytes = kCaptureTailBytes;
  // The run the child's process group is listed under.
  ProcessGroupOwner group_owner = kMainRunGroups;
};

enum class ProcessEnd { kCompleted, kTimedOut, kInterrupted };

struct ProcessResult {
  ProcessEnd end = ProcessEnd::kCompleted;
  // Set when the child exited by itself (0 to 255); absent when a signal ended it.
  std::optional<int> exit_code;
  // The signal that ended the child, when one did.
  std::optional<int> term_signal;
  BoundedCapture standard_output;
  BoundedCapture standard_error;
};

enum class ProcessFailureStage {
  kStart,  // the program could not be started
  kWait,   // reading its output or waiting for it failed
};

struct ProcessFailure {
  ProcessFailureStage stage;
  std::string message;  // the system's message
};

using ProcessOutcome = std::variant<ProcessResult, ProcessFailure>;

// The length a text made of the captured streams (`text_size` bytes as built) would
// have had with every byte the child wrote; nothing when no capture dropped any.
std::optional<std::uint64_t> full_output_length(std::uint64_t text_size, const ProcessResult& result);

// Starts `argv` (argv[0] looked up in PATH unless it holds a '/') and blocks until
// the child is done, the time limit has passed or the interrupt flag is set. In
// the last two cases the child's process group is killed and the child reaped
// before returning.
ProcessOutcome run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

}  // namespace tavo
