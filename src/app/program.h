#pragma once

namespace tavo {

// The whole program: reads the command line, runs, returns the exit status.
int program_main(int argc, char** argv);

}  // namespace tavo
