#pragma once
// The terminal UI's input side and its loop: every decoded terminal input event is
// turned into changes of the state, requests to the orchestrator and the interrupt flag.
#include <filesystem>

#include "agent/orchestrator.h"
#include "base/channel.h"
#include "base/result.h"
#include "session/run_context.h"
#include "tui/input_decoder.h"
#include "tui/input_editing.h"
#include "tui/tui_app.h"
#include "ui/ui_event.h"

namespace tavo {

class Terminal;

inline constexpr std::chrono::milliseconds kStreamingPoll{16};
inline constexpr std::chrono::milliseconds kIdlePoll{100};

// Handles one key; `now` is the time of the press (for the Ctrl+C window).
void handle_key(TuiApp& app, const KeyEvent& key, const Sender<OrchestratorRequest>& requests,
                TuiClock::time_point now);

// Handles one input event of any kind. Sets app.quit when the UI is to be left.
void handle_input(TuiApp& app, const InputEvent& event, const Sender<OrchestratorRequest>& requests,
                  TuiClock::time_point now);

// Drains every pending event into the state; true when at least one arrived.
bool drain_ui_events(TuiApp& app, Channel<UiEvent>& events);

// The starting state: the replayed transcript, the working-directory label and the
// run's interrupt flag.
TuiApp initial_tui_app(const std::filesystem::path& events_path, InterruptFlag interrupt_flag);

// Replays the log, then draws, waits for input and applies events until the user leaves.
Result<void> tui_event_loop(Terminal& terminal, Channel<UiEvent>& ui_events,
                            const Sender<OrchestratorRequest>& requests, const std::filesystem::path& events_path,
                            InterruptFlag interrupt_flag);

// Takes the terminal over, runs the loop and gives the terminal back in every case.
Result<void> run_tui(Channel<UiEvent>& ui_events, const Sender<OrchestratorRequest>& requests,
                     const std::filesystem::path& events_path, InterruptFlag interrupt_flag);

}  // namespace tavo
