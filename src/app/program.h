#pragma once
// Program start: the entry routine and the first steps of a run (command line,
// help, home base, the two list commands) before the session is assembled.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace tavo {

// The whole program: installs the crash handler, ignores SIGPIPE, runs, and turns an
// error into "Error: {}" on standard error with exit status 1.
int program_main(int argc, char** argv);

// One invocation, from the full argument list (program name first) to its end; gives
// the exit status.
Result<int> run(const std::vector<std::string>& arguments);

}  // namespace tavo
