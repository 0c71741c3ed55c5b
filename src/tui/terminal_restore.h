#pragma once
// The one way the terminal is given back, shared by the normal way out, the terminate
// handler and the fatal-signal handlers. Everything here is async-signal-safe: it only
// uses atomics, write(2) and tcsetattr(3).
#include <termios.h>

#include <string_view>

namespace tavo {

// Bytes that switch the input modes on, in the order written: mouse reporting (normal,
// button-event, any-event, 1015 and SGR 1006 encodings), then bracketed paste.
inline constexpr std::string_view kEnableMouse = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
inline constexpr std::string_view kEnablePaste = "\x1b[?2004h";
// And off again: bracketed paste first, then the mouse modes in reverse order.
inline constexpr std::string_view kDisablePaste = "\x1b[?2004l";
inline constexpr std::string_view kDisableMouse = "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";

// Records what restoring must undo. `saved` are the settings from before raw mode. An
// `output_fd` of -1 restores the settings alone and writes nothing.
void arm_terminal_restore(int input_fd, int output_fd, const struct termios& saved);
// Forgets the arming: the terminal was given back some other way.
void disarm_terminal_restore();
// Records that the alternate screen was entered / the input modes were switched on.
void note_alternate_screen();
void note_input_modes();
// Records that the input modes were switched off already (restoring skips them).
void note_input_modes_off();

// Gives the terminal back as far as possible: input modes off, the saved settings back,
// the alternate screen left and the cursor shown. Runs once per arming; later calls do
// nothing. Failures are ignored.
void restore_terminal();

}  // namespace tavo
