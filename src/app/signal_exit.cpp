#include "app/signal_exit.h"

#include <signal.h>

#include "tools/process_group_registry.h"
#include "tui/terminal_restore.h"

namespace tavo {

namespace {

extern "C" void end_program_by_signal(int sig) {
  restore_terminal();
  end_tracked_process_groups_after_exit();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  // The signal is blocked while its handler runs; it is delivered once unblocked.
  sigset_t just_this;
  ::sigemptyset(&just_this);
  ::sigaddset(&just_this, sig);
  ::raise(sig);
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
}

}  // namespace

void install_signal_exit() {
  struct sigaction action {};
  action.sa_handler = end_program_by_signal;
  // A second such signal while the first is handled waits; the first one decides.
  ::sigemptyset(&action.sa_mask);
  for (int sig : kEndingSignals) ::sigaddset(&action.sa_mask, sig);
  action.sa_flags = SA_RESTART;
  for (int sig : kEndingSignals) {
    // A signal ignored from the start (nohup, a background job of a shell) stays so.
    struct sigaction previous {};
    if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace tavo
