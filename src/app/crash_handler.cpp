/*
 * Installs a std::terminate handler and keeps the terminal settings it needs. The terminal front
 * end records or forgets those settings under a mutex. On terminate, the handler restores them,
 * ends tracked process groups, prints the current exception on standard error and aborts.
 */
#include "app/crash_handler.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>

#include "tools/process_group_registry.h"

namespace tavo {

namespace {

// Written by the terminal front end, read by the crash handler on whatever thread crashes.
std::mutex g_terminal_mutex;
// The fd and settings are meaningful only while g_terminal_saved is true; all three are guarded by
// g_terminal_mutex.
bool g_terminal_saved = false;
int g_terminal_fd = -1;
struct termios g_terminal_settings {};

std::once_flag g_install_once;

// Rethrows the active exception only to learn its type and message.
std::string describe_current_exception() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return std::string("uncaught exception of type ") + typeid(e).name() + ": " + e.what();
  } catch (...) {
    return "uncaught exception of unknown type";
  }
}

// Flushing stdout first puts already buffered output ahead of the fault message.
[[noreturn]] void crash_handler() {
  restore_terminal_settings();
  end_tracked_process_groups();
  const std::string message = "tavo: fatal error: " + describe_current_exception() + "\n";
  std::fflush(stdout);
  std::fputs(message.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void install_crash_handler() {
  std::call_once(g_install_once, [] { std::set_terminate(crash_handler); });
}

void remember_terminal_settings(int fd, const struct termios& settings) {
  std::lock_guard lock(g_terminal_mutex);
  g_terminal_fd = fd;
  g_terminal_settings = settings;
  g_terminal_saved = true;
}

void forget_terminal_settings() {
  std::lock_guard lock(g_terminal_mutex);
  g_terminal_saved = false;
}

void restore_terminal_settings() {
  // try_lock: a crash while the lock is held must not hang the handler.
  std::unique_lock lock(g_terminal_mutex, std::try_to_lock);
  if (!lock.owns_lock() || !g_terminal_saved) return;
  (void)::tcsetattr(g_terminal_fd, TCSAFLUSH, &g_terminal_settings);
}

}  // namespace tavo
