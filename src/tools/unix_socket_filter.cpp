#include "tools/unix_socket_filter.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "config/config.h"
#include "config/environment.h"

namespace tavo {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#define TAVO_FILTER_ARCH 1
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#define TAVO_FILTER_ARCH 1
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_RISCV64;
#define TAVO_FILTER_ARCH 1
#endif

#ifdef TAVO_FILTER_ARCH

// The low 32 bits of the first argument, where the socket domain (an int) lies.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t kFirstArgLow = offsetof(seccomp_data, args);
#else
constexpr std::uint32_t kFirstArgLow = offsetof(seccomp_data, args) + 4;
#endif

constexpr std::uint32_t errno_action(int error) {
  return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; }
constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
  return sock_filter{code, jt, jf, k};
}

// Jump offsets count the instructions skipped after the jump.
constexpr sock_filter kProgram[] = {
    // Another ABI of the same kernel (i386 through int 0x80, with socketcall) would
    // bypass the numbers below: none of its calls are allowed.
    statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    jump(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0),
    statement(BPF_RET | BPF_K, errno_action(ENOSYS)),
    statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
    // The x32 ABI shares the architecture value and marks its numbers with a high bit.
    jump(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1),
    statement(BPF_RET | BPF_K, errno_action(ENOSYS)),
#endif
#ifdef __NR_io_uring_setup
    // A ring can open sockets itself, without socket().
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
    statement(BPF_RET | BPF_K, errno_action(ENOSYS)),
#endif
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
    statement(BPF_LD | BPF_W | BPF_ABS, kFirstArgLow),
    jump(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1),
    statement(BPF_RET | BPF_K, errno_action(kUnixSocketRefusal)),
    statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

#endif  // TAVO_FILTER_ARCH

// Every descriptor above the standard streams is closed at exec, so that a connection
// the program holds (one a concurrent request opened without close-on-exec) never
// reaches a tool either.
void close_inherited_at_exec() noexcept {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  constexpr int kDescriptorsChecked = 65536;
  for (int fd = 3; fd < kDescriptorsChecked; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

UnixSocketFilter UnixSocketFilter::for_tool_children() {
  if (!env_text(kSandboxedVariable.data())) return none();
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return refusing();
}

UnixSocketFilter UnixSocketFilter::refusing() { return UnixSocketFilter(true); }

int UnixSocketFilter::install() const noexcept {
  if (!active_) return 0;
  close_inherited_at_exec();
#ifdef TAVO_FILTER_ARCH
  // Required to install a filter without privileges; bwrap and nsjail set it anyway.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  sock_fprog program{static_cast<unsigned short>(std::size(kProgram)), const_cast<sock_filter*>(kProgram)};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0) return 0;
  if (errno != ENOSYS) return errno;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0) return 0;
  return errno;
#else
  // No filter for this architecture: the tool is not run rather than run unconfined.
  return ENOSYS;
#endif
}

}  // namespace tavo
