#include <cstdio>
#include <cstdlib>

#include "app/program.h"
#include "tools/process_group_registry.h"

int main(int argc, char** argv) {
  const int status = tavo::program_main(argc, argv);
  // No tool process outlives the program: background jobs the commands left, and
  // children of calls still running (a sub-agent given up at its deadline).
  tavo::end_tracked_process_groups();
  // Every file is written and closed by now. Leaving without static destructors keeps a
  // detached thread that is still finishing (a timed-out sub-agent, a stream being torn
  // down) from touching objects destroyed under it.
  std::fflush(nullptr);
  std::_Exit(status);
}
