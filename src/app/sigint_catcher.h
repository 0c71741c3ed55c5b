#pragma once
// Catches Ctrl+C (SIGINT) for as long as an instance lives: the signal only counts a
// press, and blocking reads made meanwhile fail with EINTR instead of restarting.
// The previous handling of the signal comes back when the instance goes.
#include <signal.h>

namespace tavo {

class SigintCatcher {
 public:
  SigintCatcher();
  ~SigintCatcher();
  SigintCatcher(const SigintCatcher&) = delete;
  SigintCatcher& operator=(const SigintCatcher&) = delete;

  // Whether Ctrl+C was pressed since the last call; clears the record.
  static bool take();

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace tavo
