#pragma once
// The shared context of one agent run (the main run or a sub-agent): settings, paths
// and the handles of shared state. Held by std::shared_ptr and not changed after it
// is built; what changes lives behind its handles.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "config/config.h"
#include "session/conversation_store.h"
#include "session/prompt_cache_entry.h"
#include "session/session_context.h"
#include "session/shutdown_signal.h"
#include "session/stats_store.h"
#include "ui/progress_sink.h"

namespace tavo {

// The terminal UI's event; defined by the terminal UI.
struct UiEvent;

// Set by Ctrl+C, cleared at the start of every prompt, polled by the turn loop and the
// Bash and Python tools. The sub-agents of a tool batch share a flag of the batch's own,
// raised when the batch stops waiting for them (interrupt, shutdown or deadline).
using InterruptFlag = std::shared_ptr<std::atomic<bool>>;

inline InterruptFlag make_interrupt_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The prompt-cache slot of one run. Copying a run context gives the copy an empty slot
// of its own: a cached prompt belongs to the run that built it.
struct PromptCacheSlot {
  mutable std::mutex mutex;
  std::optional<PromptCacheEntry> entry;  // guarded by mutex

  PromptCacheSlot() = default;
  PromptCacheSlot(const PromptCacheSlot&) {}
  PromptCacheSlot& operator=(const PromptCacheSlot&) { return *this; }
};

struct RunContext {
  Config config;
  std::filesystem::path root;  // workspace root: the working directory at start
  std::filesystem::path home;  // home base
  std::string endpoint;        // the chat-completions URL
  std::filesystem::path events;
  std::filesystem::path summary;
  std::filesystem::path plan;
  std::filesystem::path plan_draft;
  std::uint64_t tool_result_max_bytes = 100000;
  std::uint64_t file_write_max_bytes = 1048576;
  std::int32_t tool_timeout = 600;       // seconds
  std::int32_t sub_agent_timeout = 300;  // seconds
  bool disable_bash = false;
  bool disable_sub_agent = false;
  bool disable_web = false;
  bool disable_python = false;
  std::shared_ptr<ConversationStore> conversation;
  std::shared_ptr<StatsStore> stats;
  std::shared_ptr<const SessionContext> session;
  ShutdownSignal shutdown;
  std::shared_ptr<ProgressSink> sink;
  InterruptFlag interrupt = make_interrupt_flag();
  // The terminal UI's event sender; empty (false) outside terminal-UI mode.
  Sender<UiEvent> ui_sender;
  PromptCacheSlot prompt_cache;
  bool is_sub_agent = false;
  // The number the tools' child processes are listed under: 0 for the main run, one of
  // its own for each sub-agent, so that a sub-agent cut off can end its processes.
  std::uint64_t process_owner = 0;
};

// Whether the run was shut down or interrupted (the shutdown signal is read first).
inline bool run_stopped(const RunContext& run) {
  if (run.shutdown.is_set()) return true;
  return run.interrupt && run.interrupt->load(std::memory_order_acquire);
}

}  // namespace tavo
