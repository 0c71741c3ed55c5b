#pragma once
// The process-wide handler of fatal faults: an exception that escapes a thread ends
// the process through std::terminate; before that, the terminal is taken out of raw
// mode and the fault is printed on standard error.
#include <termios.h>

namespace tavo {

// Installs the handler (once; later calls do nothing).
void install_crash_handler();

// Raw-mode bookkeeping for the handler: remember the settings to restore on a crash
// when raw mode is entered, forget them when it is left.
void remember_terminal_settings(int fd, const struct termios& settings);
void forget_terminal_settings();

// Puts the remembered terminal settings back; failures are ignored.
void restore_terminal_settings();

}  // namespace tavo
