#pragma once
// Fired once when the run's work is over. Copies share one flag and one notifier, so
// every holder sees the same signal; a waiter never misses a fire that happens while
// it is starting to wait.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tavo {

class ShutdownSignal {
 public:
  ShutdownSignal();

  // Sets the flag, then wakes every waiter.
  void fire() const;

  bool is_set() const;

  // Blocks until the signal has fired (returns at once when it already has).
  void wait() const;

  // Waits at most `timeout`; returns whether the signal has fired.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(notifier_->mutex);
    return notifier_->cv.wait_for(lock, timeout, [&] { return is_set(); });
  }

 private:
  struct Notifier {
    std::mutex mutex;
    std::condition_variable cv;
  };
  std::shared_ptr<std::atomic<bool>> flag_;
  std::shared_ptr<Notifier> notifier_;
};

}  // namespace tavo
