#pragma once
// The interactive line mode: reads prompts with a line editor and history, handles the
// in-session commands and sends everything else to the orchestrator.
#include <filesystem>
#include <memory>

#include "agent/orchestrator.h"
#include "base/channel.h"
#include "base/result.h"
#include "session/run_context.h"
#include "session/shutdown_signal.h"

namespace tavo {

// Runs until "exit", "quit" or end of input. `requests` is the only request sender of
// the run in this mode. Fails only when the reader itself breaks down.
Result<void> run_repl(const std::filesystem::path& history_path, Sender<OrchestratorRequest> requests,
                      ShutdownSignal shutdown, InterruptFlag interrupt, std::shared_ptr<ProgressSink> sink);

}  // namespace tavo
