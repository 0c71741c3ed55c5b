#pragma once
// The interactive line mode: reads prompts with a line editor and history, handles the
// in-session commands and sends everything else to the orchestrator.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>

#include "agent/orchestrator.h"
#include "app/history.h"
#include "app/line_editor.h"
#include "base/channel.h"
#include "base/result.h"
#include "session/run_context.h"
#include "session/shutdown_signal.h"

namespace tavo {

inline constexpr std::string_view kReadlineFailedNotice = "Failed to initialize readline. Running in simple mode.\n";
inline constexpr std::string_view kReplHelp =
    "Commands:\n"
    "  /flash        Switch to flash tier\n"
    "  /pro          Switch to pro tier\n"
    "  /compact      Force context compaction\n"
    "  /skills       List available skills\n"
    "  /help         Show this help\n"
    "  Ctrl+C        Interrupt current task\n"
    "  Ctrl+C again  Exit REPL\n"
    "  exit / quit   Exit REPL\n";
inline constexpr std::string_view kSimpleReplHelp =
    "Commands: /flash, /pro, /compact, /skills, /help\n"
    "Ctrl+C = interrupt, Ctrl+C again = exit\n";

// How often a running prompt's completion and Ctrl+C are looked at.
inline constexpr std::chrono::milliseconds REPL_POLL{100};
// A Ctrl+C this soon after one that interrupted a running task ends line mode, when it
// comes while a task still runs.
inline constexpr std::chrono::milliseconds REPL_SECOND_INTERRUPT{2000};
// How long an interrupted prompt is given to wind down (its tools killed, its last
// output written) before the next prompt is drawn anyway.
inline constexpr std::chrono::milliseconds REPL_INTERRUPT_GRACE{3000};

// What the loops use from outside; the defaults are the real ones, tests replace them.
struct ReplIo {
  std::FILE* out = stdout;
  std::function<void()> list_skills;     // prints the skill list; the real one when empty
  std::function<bool()> take_interrupt;  // Ctrl+C since the last call; SigintCatcher when empty
  std::chrono::milliseconds poll = REPL_POLL;
  std::chrono::milliseconds second_interrupt = REPL_SECOND_INTERRUPT;
  std::chrono::milliseconds interrupt_grace = REPL_INTERRUPT_GRACE;
};

// Runs until "exit", "quit", end of input or a second Ctrl+C within 2 s of one that
// interrupted a prompt, pressed while that prompt still runs (never at the prompt). `requests` is the only request sender of the run in this mode;
// it is dropped on return, which closes the orchestrator's channel. Fails only when the
// reader itself breaks down.
Result<void> run_repl(const std::filesystem::path& history_path, Sender<OrchestratorRequest> requests,
                      ShutdownSignal shutdown, InterruptFlag interrupt);

// The main loop over any line source. Saves `history` to `history_path` after each
// prompt line and once at the end.
void run_editor_loop(LineSource& source, History& history, const std::filesystem::path& history_path,
                     const Sender<OrchestratorRequest>& requests, const ShutdownSignal& shutdown,
                     const InterruptFlag& interrupt, const ReplIo& io = {});

// The loop used when the line editor cannot start: plain lines from `fd`, no history,
// and any unknown text beginning with '/' is ignored.
void run_simple_loop(int fd, const Sender<OrchestratorRequest>& requests, const ShutdownSignal& shutdown,
                     const InterruptFlag& interrupt, const ReplIo& io = {});

}  // namespace tavo
