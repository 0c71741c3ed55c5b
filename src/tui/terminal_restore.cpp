/*
 * Keeps, in process-wide atomics, what giving the terminal back must undo, and undoes it in
 * restore_terminal. arm_terminal_restore records the fds and saved settings and sets the armed
 * flag last, with release ordering. The note functions record the alternate screen and the input
 * modes as they are switched. restore_terminal claims the arming with one exchange, so it runs at
 * most once per arming, whichever caller reaches it first.
 */
#include "tui/terminal_restore.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tui/cell_buffer.h"

namespace tavo {

namespace {

// Process-wide: there is one terminal, and signal handlers must find it without locks.
std::atomic<bool> g_armed{false};
std::atomic<bool> g_alternate_screen{false};
std::atomic<bool> g_input_modes{false};
std::atomic<int> g_input_fd{-1};
std::atomic<int> g_output_fd{-1};
// Written before the release store of g_armed and read only after restore_terminal's acquire
// exchange.
struct termios g_saved {};

// write(2) until done or failed; async-signal-safe.
bool write_raw(int fd, std::string_view bytes) {
  // Unlike the terminal's write_fd, EAGAIN is not waited out; every error other than EINTR ends
  // the write.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void arm_terminal_restore(int input_fd, int output_fd, const struct termios& saved) {
  g_saved = saved;
  g_input_fd.store(input_fd);
  g_output_fd.store(output_fd);
  // Reset, so a new arming does not inherit the state of an earlier one.
  g_alternate_screen.store(false);
  g_input_modes.store(false);
  g_armed.store(true, std::memory_order_release);
}

void disarm_terminal_restore() { g_armed.store(false, std::memory_order_release); }

void note_alternate_screen() { g_alternate_screen.store(true); }
void note_input_modes() { g_input_modes.store(true); }
void note_input_modes_off() { g_input_modes.store(false); }

void restore_terminal() {
  if (!g_armed.exchange(false, std::memory_order_acq_rel)) return;
  const int saved_errno = errno;
  const int out = g_output_fd.load();
  // With no output fd, only the settings are put back and no escape bytes are written.
  if (out < 0) {
    (void)::tcsetattr(g_input_fd.load(), TCSAFLUSH, &g_saved);
    errno = saved_errno;
    return;
  }
  // The exchange clears the flag, so modes already switched off by note_input_modes_off are not
  // written again.
  if (g_input_modes.exchange(false)) {
    // A failed write skips the rest of the mode switches.
    if (write_raw(out, kDisablePaste)) (void)write_raw(out, kDisableMouse);
  }
  (void)::tcsetattr(g_input_fd.load(), TCSAFLUSH, &g_saved);
  // Leaving the alternate screen comes after the settings are back, and the cursor is shown last.
  if (g_alternate_screen.exchange(false)) (void)write_raw(out, kLeaveAlternateScreen);
  (void)write_raw(out, kShowCursor);
  errno = saved_errno;
}

}  // namespace tavo
