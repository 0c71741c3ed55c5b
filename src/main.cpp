#include <cstdio>
#include <cstdlib>

#include "app/program.h"

int main(int argc, char** argv) {
  const int status = tavo::program_main(argc, argv);
  // Every file is written and closed by now. Leaving without static destructors keeps a
  // detached thread that is still finishing (a timed-out sub-agent, a stream being torn
  // down) from touching objects destroyed under it.
  std::fflush(nullptr);
  std::_Exit(status);
}
