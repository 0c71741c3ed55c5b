#include "session/shutdown_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavo {
namespace {

using namespace std::chrono_literals;

// Long enough never to pass on a healthy run; a lost wake-up shows as a false result.
constexpr auto kGenerous = 30s;

// Waits, each on a thread of its own, and a bounded look at how many woke: a wait that
// hangs fails the test instead of hanging it. Such a thread is left behind, holding only
// its own copy of the signal.
class Waiters {
 public:
  Waiters() = default;
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;
  ~Waiters() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.detach();
    }
  }

  // `wait` returns whether the signal woke it.
  void start(std::function<bool()> wait) {
    threads_.emplace_back([tally = tally_, wait = std::move(wait)] {
      const bool woken = wait();
      std::lock_guard lock(tally->mutex);
      ++tally->returned;
      tally->woken += woken ? 1 : 0;
      tally->cv.notify_all();
    });
  }

  // How many waits the signal woke, once all have returned or `guard` has passed.
  int woken_within(std::chrono::seconds guard) {
    std::unique_lock lock(tally_->mutex);
    const std::size_t count = threads_.size();
    const bool all = tally_->cv.wait_for(lock, guard, [&] { return tally_->returned == count; });
    const int woken = tally_->woken;
    lock.unlock();
    for (std::thread& thread : threads_) {
      if (all) thread.join();
    }
    return woken;
  }

 private:
  struct Tally {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t returned = 0;  // guarded by mutex
    int woken = 0;             // guarded by mutex
  };
  std::shared_ptr<Tally> tally_ = std::make_shared<Tally>();
  std::vector<std::thread> threads_;
};

TEST(ShutdownSignal, StartsClearAndStaysFiredOnceFired) {
  ShutdownSignal signal;
  EXPECT_FALSE(signal.is_set());
  EXPECT_FALSE(signal.wait_for(1ms));
  signal.fire();
  EXPECT_TRUE(signal.is_set());
  signal.fire();  // a second fire changes nothing
  EXPECT_TRUE(signal.is_set());
}

TEST(ShutdownSignal, WaitAfterFireReturnsAtOnce) {
  ShutdownSignal signal;
  signal.fire();
  Waiters waiters;
  waiters.start([signal] {
    signal.wait();
    return true;
  });
  EXPECT_EQ(waiters.woken_within(kGenerous), 1);
  EXPECT_TRUE(signal.wait_for(0ms));
}

TEST(ShutdownSignal, CopiesShareOneSignal) {
  ShutdownSignal signal;
  const ShutdownSignal copy = signal;
  copy.fire();
  EXPECT_TRUE(signal.is_set());
  ShutdownSignal other;
  EXPECT_FALSE(other.is_set());
}

TEST(ShutdownSignal, FireWakesEveryWaiter) {
  ShutdownSignal signal;
  Waiters waiters;
  for (int i = 0; i < 8; ++i) {
    const ShutdownSignal copy = signal;
    if (i % 2 == 0) {
      waiters.start([copy] {
        copy.wait();
        return true;
      });
    } else {
      waiters.start([copy] { return copy.wait_for(kGenerous); });
    }
  }
  signal.fire();
  EXPECT_EQ(waiters.woken_within(kGenerous), 8);
}

TEST(ShutdownSignal, NoWakeUpIsLostWhileAWaiterStarts) {
  // Fire races with the start of the wait many times; every waiter must see it.
  for (int round = 0; round < 500; ++round) {
    ShutdownSignal signal;
    bool fired = false;
    std::thread waiter([&] { fired = signal.wait_for(kGenerous); });
    signal.fire();
    waiter.join();
    ASSERT_TRUE(fired) << "round " << round;
  }
}

}  // namespace
}  // namespace tavo
