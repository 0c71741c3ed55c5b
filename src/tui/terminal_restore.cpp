#include "tui/terminal_restore.h"

namespace tavo {

void arm_terminal_restore(int, int, const struct termios&) {}
void note_alternate_screen() {}
void note_input_modes() {}
void note_input_modes_off() {}
void restore_terminal() {}

}  // namespace tavo
