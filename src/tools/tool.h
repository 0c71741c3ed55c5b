#pragma once
// The interface every tool implements, the per-run context handed to tools and
// the record a successful tool call returns.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "tools/process_group_registry.h"

namespace tavo {

// What a tool may know of its run. Built once per agent run and shared read-only
// by every call of that run, including calls running at the same time.
struct ToolContext {
  // Workspace root: relative tool paths are taken relative to it; Write and Edit
  // may only write below it.
  std::string root;
  // Home base of the run (TAVO_HOME, else HOME, else ".").
  std::string home;
  // Tool-result cap in bytes; the runner caps every tool's output to it.
  std::uint64_t max_result_bytes = 100000;
  // File-write cap in bytes; Write and Edit refuse larger files.
  std::uint64_t max_write_bytes = 1048576;
  // Default time limit of the Bash tool, in seconds.
  std::uint32_t bash_timeout = 600;
  bool disable_bash = false;
  bool disable_sub_agent = false;
  bool disable_web = false;  // WebSearch and WebFetch
  bool disable_python = false;
  // The run's interrupt flag; tools running child processes poll it.
  std::shared_ptr<std::atomic<bool>> cancel;
  // The run the tools' child processes are listed under.
  ProcessGroupOwner process_owner = kMainRunGroups;
  // The run's own plan draft file: the one path outside the workspace that Write
  // and Edit may write (the system prompt sends the model's plan draft there).
  std::string plan_draft;

  bool is_cancelled() const { return cancel && cancel->load(std::memory_order_acquire); }
};

// What a successful execute returns.
struct ToolOutput {
  std::string output;   // the result for the model
  std::string display;  // separate rendering (Edit's diff); empty when the tool has none
  std::optional<std::int32_t> exit_code;  // exit status of a child process
  bool clean_output = false;  // ask the runner to strip colour codes and fold repeated lines
  // Set when bytes were dropped while the output was captured: the length `output`
  // would have had with all of them, which the truncation marker then names.
  std::optional<std::uint64_t> full_length{};
  // A tool that kept only the two ends of a long text: `omitted_bytes` bytes stood at
  // `omitted_at` in `output`. Each end holds more than the result cap, so the runner's
  // cut falls inside them and its marker names the whole length.
  std::size_t omitted_at = 0;
  std::uint64_t omitted_bytes = 0;
  // The user stopped the call (Ctrl+C): its end says nothing about how the tool is doing.
  bool interrupted = false;
};

// One tool. Implementations hold no state: one shared instance each, called from
// several threads at once.
class Tool {
 public:
  virtual ~Tool() = default;

  // The name the model uses; the only key tools are found by. Must refer to static text.
  virtual std::string_view name() const = 0;
  // Whether a call may change files.
  virtual bool is_mutating() const { return false; }
  // When true, a call of this tool is never suppressed as a repeat.
  virtual bool skip_repeat_check() const { return false; }
  // True for the two plan tools.
  virtual bool is_plan_action() const { return false; }
  // True only for SubAgent.
  virtual bool is_sub_agent() const { return false; }
  // Whether the tool decodes its arguments into a record; such a tool refuses a call
  // that gives a key twice. The plan signals read nothing.
  virtual bool decodes_arguments() const { return true; }
  // Runs the call; blocks the calling thread until the tool is done. `arguments` is
  // the call's input object. An error carries the tool's message.
  virtual Result<ToolOutput> execute(const Json& arguments, const ToolContext& context) const = 0;
};

}  // namespace tavo
