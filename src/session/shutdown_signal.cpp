#include "session/shutdown_signal.h"

namespace tavo {

ShutdownSignal::ShutdownSignal()
    : flag_(std::make_shared<std::atomic<bool>>(false)), notifier_(std::make_shared<Notifier>()) {}

void ShutdownSignal::fire() const {
  flag_->store(true, std::memory_order_release);
  // Taking the notifier's lock between the store and the wake-up means a waiter is
  // either before its check (and sees the flag) or already waiting (and is woken).
  { std::lock_guard lock(notifier_->mutex); }
  notifier_->cv.notify_all();
}

bool ShutdownSignal::is_set() const { return flag_->load(std::memory_order_acquire); }

void ShutdownSignal::wait() const {
  std::unique_lock lock(notifier_->mutex);
  notifier_->cv.wait(lock, [&] { return is_set(); });
}

}  // namespace tavo
