/*
 * Death tests check that install_crash_handler reports exceptions escaping a thread, including
 * ones of no known type. Pseudo-terminal tests check that settings recorded with
 * remember_terminal_settings come back on restore_terminal_settings, unless
 * forget_terminal_settings ran first.
 */
#include "app/crash_handler.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace tavo {
namespace {

TEST(CrashHandlerDeathTest, ExceptionEscapingAThreadIsPrinted) {
  // The handler is installed inside the death statement so it is active in the process expected to
  // die; the ".*" lets the message carry a type name before the what() text.
  EXPECT_DEATH(
      {
        install_crash_handler();
        std::thread([] { throw std::runtime_error("boom in worker"); }).join();
      },
      "tavo: fatal error: uncaught exception.*: boom in worker");
}

TEST(CrashHandlerDeathTest, UnknownExceptionIsStillReported) {
  EXPECT_DEATH(
      {
        install_crash_handler();
        std::thread([] { throw 42; }).join();
      },
      "tavo: fatal error: uncaught exception of unknown type");
}

// A pseudo-terminal stands in for the user's terminal.
class PseudoTerminal : public ::testing::Test {
 protected:
  // posix_openpt, grantpt and unlockpt prepare the master before its slave can be opened by name;
  // O_NOCTTY keeps the test process from adopting either as its controlling terminal.
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    // Remembered settings are shared state, so clearing them keeps one test's terminal from being
    // restored in another.
    forget_terminal_settings();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  static bool echo_on(int fd) {
    struct termios t {};
    ::tcgetattr(fd, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  static void set_raw(int fd) {
    struct termios t {};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(PseudoTerminal, RestoresRememberedSettings) {
  struct termios cooked {};
  ASSERT_EQ(::tcgetattr(slave_, &cooked), 0);
  ASSERT_TRUE(echo_on(slave_));
  remember_terminal_settings(slave_, cooked);
  set_raw(slave_);
  ASSERT_FALSE(echo_on(slave_));
  restore_terminal_settings();
  EXPECT_TRUE(echo_on(slave_));
}

TEST_F(PseudoTerminal, ForgottenSettingsAreNotRestored) {
  struct termios cooked {};
  ASSERT_EQ(::tcgetattr(slave_, &cooked), 0);
  remember_terminal_settings(slave_, cooked);
  forget_terminal_settings();
  set_raw(slave_);
  restore_terminal_settings();
  EXPECT_FALSE(echo_on(slave_));
}

}  // namespace
}  // namespace tavo
