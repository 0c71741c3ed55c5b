#include "app/interrupt_exit.h"

#include <signal.h>

#include "tools/process_group_registry.h"

namespace tavo {

namespace {

extern "C" void end_groups_then_die(int sig) {
  end_tracked_process_groups();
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

void install_interrupt_exit() {
  struct sigaction action {};
  action.sa_handler = end_groups_then_die;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace tavo
