#include "session/shutdown_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tavo {
namespace {

using namespace std::chrono_literals;

// Long enough never to pass on a healthy run; a lost wake-up shows as a false result.
constexpr auto kGenerous = 30s;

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
  signal.wait();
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
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    const ShutdownSignal copy = signal;
    waiters.emplace_back([copy, i, &woken] {
      if (i % 2 == 0) {
        copy.wait();
        ++woken;
      } else if (copy.wait_for(kGenerous)) {
        ++woken;
      }
    });
  }
  signal.fire();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 8);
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
