#include "app/repl.h"

namespace tavo {

Result<void> run_repl(const std::filesystem::path&, Sender<OrchestratorRequest>, ShutdownSignal, InterruptFlag,
                      std::shared_ptr<ProgressSink>) {
  return make_error("interactive line mode is not available in this build yet");
}

}  // namespace tavo
