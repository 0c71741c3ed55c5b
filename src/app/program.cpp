#include "app/program.h"

namespace tavo {

int program_main(int, char**) { return 0; }

}  // namespace tavo
