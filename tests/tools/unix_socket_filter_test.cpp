#include "tools/unix_socket_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "../config/test_env.h"
#include "tools/process_runner.h"

namespace tavo {
namespace {

using ::testing::HasSubstr;

// Runs `probe` in a forked child after installing `filter`; the child's exit status is
// the errno the probe saw (0 for success), or 200 when installing failed.
int errno_in_child(const UnixSocketFilter& filter, const std::function<int()>& probe) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (filter.install() != 0) ::_exit(200);
    ::_exit(probe());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 300;
}

int socket_errno(long domain, int type) {
  const long fd = ::syscall(SYS_socket, domain, type, 0);
  if (fd < 0) return errno;
  ::close(static_cast<int>(fd));
  return 0;
}

TEST(UnixSocketFilter, RefusesUnixSocketsAndNothingElse) {
  const struct {
    const char* name;
    std::function<int()> probe;
    int expected_errno;
  } cases[] = {
      {"unix stream socket", [] { return socket_errno(AF_UNIX, SOCK_STREAM); }, EACCES},
      {"unix datagram socket with flags", [] { return socket_errno(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC); }, EACCES},
      // The kernel reads the domain as an int: bits above it must not hide AF_UNIX.
      {"unix socket with high bits in the domain",
       [] { return socket_errno(static_cast<long>((std::uint64_t{1} << 32) | AF_UNIX), SOCK_STREAM); }, EACCES},
      {"inet socket", [] { return socket_errno(AF_INET, SOCK_STREAM); }, 0},
      {"inet6 datagram socket", [] { return socket_errno(AF_INET6, SOCK_DGRAM); }, 0},
      {"socketpair",
       [] {
         int pair[2];
         if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return errno;
         const char byte = 'x';
         char got = 0;
         const bool passed = ::write(pair[0], &byte, 1) == 1 && ::read(pair[1], &got, 1) == 1 && got == 'x';
         ::close(pair[0]);
         ::close(pair[1]);
         return passed ? 0 : 99;
       },
       0},
#ifdef SYS_io_uring_setup
      // A ring could open a socket without calling socket().
      {"io_uring", [] { return ::syscall(SYS_io_uring_setup, 1, nullptr) < 0 ? errno : 0; }, ENOSYS},
#endif
#if defined(__x86_64__)
      // The x32 numbers of the same call.
      {"x32 socket", [] { return ::syscall(0x40000000 | SYS_socket, AF_UNIX, SOCK_STREAM, 0) < 0 ? errno : 0; },
       ENOSYS},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errno_in_child(UnixSocketFilter::refusing(), c.probe), c.expected_errno);
    if (c.expected_errno == EACCES) {  // without the filter the same call works
      EXPECT_EQ(errno_in_child(UnixSocketFilter::none(), c.probe), 0);
    }
  }
}

TEST(UnixSocketFilter, ConnectToAListenerIsRefusedAndTheListenerSeesNothing) {
  test_env::ScratchDir dir;
  const std::string path = (dir.path() / "listener.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const auto try_connect = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return errno;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    return rc == 0 ? 0 : errno;
  };
  EXPECT_EQ(errno_in_child(UnixSocketFilter::refusing(), try_connect), EACCES);
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  EXPECT_EQ(errno_in_child(UnixSocketFilter::none(), try_connect), 0);  // the listener works
  const int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) ::close(accepted);
  ::close(listener);
}

// Tool children get the filter only inside the sandbox, and it holds past exec, for
// every program a tool starts.
TEST(UnixSocketFilter, ToolChildrenInsideTheSandboxCannotOpenUnixSockets) {
  const std::string script =
      "import socket\n"
      "a, b = socket.socketpair(); a.send(b'ok'); print('pair', b.recv(2).decode())\n"
      "try:\n"
      "    socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); print('unix allowed')\n"
      "except OSError as e:\n"
      "    print('unix refused', e.errno)\n";
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "inside" : "outside");
    test_env::EnvGuard env;
    if (inside) {
      env.set("TAVO_SANDBOXED", "1");
    } else {
      env.unset("TAVO_SANDBOXED");
    }
    EXPECT_EQ(UnixSocketFilter::for_tool_children().active(), inside);
    // A connection the program holds without close-on-exec stays out of the tool too.
    int held[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, held), 0);
    auto outcome = run_process({"bash", "-c", "python3 -c \"$0\"; ls /proc/$$/fd", script}, {});
    ::close(held[0]);
    ::close(held[1]);
    ASSERT_TRUE(std::holds_alternative<ProcessResult>(outcome));
    const std::string out = std::get<ProcessResult>(outcome).standard_output.bytes();
    EXPECT_THAT(out, HasSubstr("pair ok\n"));
    EXPECT_THAT(out, HasSubstr(inside ? "unix refused " + std::to_string(EACCES) : std::string("unix allowed")));
    const std::string held_fd = "\n" + std::to_string(held[1]) + "\n";
    if (inside) {
      EXPECT_THAT(out, ::testing::Not(HasSubstr(held_fd)));
    } else {
      EXPECT_THAT(out, HasSubstr(held_fd));  // outside the sandbox tools are not confined
    }
    // Inside, the program cannot be traced or have its memory written by a tool.
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), inside ? 0 : 1);
  }
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

}  // namespace
}  // namespace tavo
