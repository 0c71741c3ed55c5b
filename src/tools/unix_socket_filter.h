#pragma once
// Inside the sandbox the host's directories are bound read-only, but a read-only
// mount does not stop connect(): a listener under /run or in HOME (a session bus, the
// service manager, a container engine) and the program's own model socket would
// answer a tool. Tool children inside the sandbox therefore run under a seccomp
// filter that refuses to create a UNIX socket at all; socketpair() stays, since the
// pair it makes reaches nothing outside the child.
#include <cerrno>

namespace tavo {

// The error a tool sees from socket(AF_UNIX, ...) under the filter.
inline constexpr int kUnixSocketRefusal = EACCES;

class UnixSocketFilter {
 public:
  // What the tool children of this process get: the filter when this process runs
  // inside the sandbox (TAVO_SANDBOXED set), nothing otherwise. Inside, this process
  // is also made undumpable, so that a tool can neither trace it nor write to its
  // memory through /proc to use the program's own sockets. Called before fork.
  static UnixSocketFilter for_tool_children();
  // The filter whatever the environment says.
  static UnixSocketFilter refusing();
  // No filter.
  static UnixSocketFilter none() { return UnixSocketFilter(false); }

  bool active() const { return active_; }

  // Installs the filter in the calling process and everything it starts later, and
  // marks every descriptor above the standard streams close-on-exec; for the child
  // between fork and exec, so async-signal-safe and without allocation. Returns 0, or
  // the errno of the failure: the caller must not run the tool then.
  int install() const noexcept;

 private:
  explicit UnixSocketFilter(bool active) : active_(active) {}
  bool active_;
};

}  // namespace tavo
