#include "app/sigint_catcher.h"

#include <atomic>

namespace tavo {

namespace {

// Written by the signal handler, so it has to live outside any object.
std::atomic<int> g_sigint_presses{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void count_sigint(int) { g_sigint_presses.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

SigintCatcher::SigintCatcher() {
  struct sigaction action {};
  action.sa_handler = count_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read must return
  installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
}

SigintCatcher::~SigintCatcher() {
  if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
}

bool SigintCatcher::take() { return g_sigint_presses.exchange(0, std::memory_order_relaxed) > 0; }

}  // namespace tavo
