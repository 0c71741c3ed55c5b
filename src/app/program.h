#pragma once
// Program start: the entry routine and the first steps of a run (command line,
// help, home base, the two list commands) before the session is assembled.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace tavo {

inline constexpr std::string_view kPromptsUnavailableError =
    "running prompts is not available in this build yet";

// The whole program: installs the crash handler, ignores SIGPIPE, runs, and turns an
// error into "Error: {}" on standard error with exit status 1.
int program_main(int argc, char** argv);

// One invocation, from the argument list (program name dropped) to its end.
Result<void> run(const std::vector<std::string>& arguments);

// Everything after the list commands: configuration files, environment, session and
// modes. Given the command-line Config, the working directory and the home base.
Result<void> run_configured(Config config, const std::filesystem::path& working_dir,
                            const std::string& home);

}  // namespace tavo
