#include "sandbox/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace tavo {

namespace {

constexpr std::string_view kStartFailed = "[tavo] Fatal: sandbox unavailable (cannot start the sandbox: {}), exiting\n";
constexpr std::string_view kLinkFailed = "cannot open the control channel: {}";
constexpr std::string_view kExecFailed = "exec({}) failed: {}\n";

// Signals another process may send to this one and that belong to the program inside.
// All but SIGWINCH end a process by default. Job-control stops keep their default
// action, so that this process stops and continues together with its child.
constexpr int kTerminating[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2,
                                SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

bool terminates(int signal) {
  for (int s : kTerminating) {
    if (s == signal) return true;
  }
  return false;
}

std::uint64_t bit(int signal) { return std::uint64_t{1} << signal; }

// Read and written by the signal handlers, which can reach nothing else.
std::atomic<std::uint64_t> g_pending{0};   // to pass on
std::atomic<std::uint64_t> g_received{0};  // every one that arrived
std::atomic<int> g_wake_fd{-1};

void wake() {
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
}

void on_forwarded_signal(int signal, siginfo_t* info, void*) {
  const int saved = errno;
  g_received.fetch_or(bit(signal));
  // One the terminal sent to the whole foreground group has reached the program
  // inside already; only one sent to this process alone is passed on.
  if (info == nullptr || info->si_code != SI_KERNEL) g_pending.fetch_or(bit(signal));
  wake();
  errno = saved;
}

void on_child_signal(int) {
  const int saved = errno;
  wake();
  errno = saved;
}

void write_stderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void die_of(int signal) {
  std::fflush(nullptr);
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::kill(::getpid(), signal);
  ::_exit(128 + signal);
}

// Ends like the program inside. The sandbox tool reports a program that died of a
// signal as the status 128 + that signal; when that signal did arrive here, this
// process dies of it too, as the program would have without a sandbox.
[[noreturn]] void exit_like(int status, int killed_by) {
  if (killed_by != 0) die_of(killed_by);
  if (WIFSIGNALED(status)) die_of(WTERMSIG(status));
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (code > 128 && code < 128 + 64 && (g_received.load() & bit(code - 128)) != 0) die_of(code - 128);
  std::fflush(nullptr);
  ::_exit(code);
}

std::string restore_message(const std::vector<int>& restore) {
  std::string text;
  for (int signal : restore) {
    if (!text.empty()) text += ' ';
    text += std::to_string(signal);
  }
  return text;
}

}  // namespace

std::vector<int> forwarded_signals() {
  std::vector<int> out(std::begin(kTerminating), std::end(kTerminating));
  out.push_back(SIGWINCH);
  return out;
}

Result<SupervisorLink> SupervisorLink::open(const std::vector<int>& restore) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return make_error(fmt::format(fmt::runtime(kLinkFailed), std::strerror(errno)));
  }
  SupervisorLink link;
  link.outside_.reset(pair[0]);
  link.inside_.reset(pair[1]);
  // The inside end is inherited by the sandbox tool and passed on to the program.
  ::fcntl(link.inside_.get(), F_SETFD, 0);
  const std::string message = restore_message(restore);
  // Always one message, even an empty one: the program inside reads it first.
  if (::send(link.outside_.get(), message.data(), message.size(), MSG_NOSIGNAL) < 0) {
    return make_error(fmt::format(fmt::runtime(kLinkFailed), std::strerror(errno)));
  }
  return link;
}

UniqueFd SupervisorLink::receive_handle() {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(outside_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n <= 0) return {};
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      return UniqueFd(fd);
    }
  }
  return {};
}

void join_supervisor() {
  const char* text = std::getenv(kControlVariable);
  if (text == nullptr) return;
  const std::string value(text);
  // Tools started later must not find the channel.
  ::unsetenv(kControlVariable);
  char* end = nullptr;
  const long number = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || number < 0 || number > 65535) return;
  UniqueFd control(static_cast<int>(number));
  struct stat st {};
  if (::fstat(control.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    control.release();  // not ours to close
    return;
  }
  char buffer[256];
  const ssize_t n = ::recv(control.get(), buffer, sizeof buffer - 1, MSG_DONTWAIT);
  if (n > 0) {
    buffer[n] = '\0';
    for (char* at = buffer; *at != '\0';) {
      char* next = nullptr;
      const long signal = std::strtol(at, &next, 10);
      if (next == at) break;
      // Only while still ignored: a handler this program set up already stays.
      struct sigaction current {};
      if (signal > 0 && signal < NSIG && ::sigaction(static_cast<int>(signal), nullptr, &current) == 0 &&
          current.sa_handler == SIG_IGN) {
        std::signal(static_cast<int>(signal), SIG_DFL);
      }
      at = next;
    }
  }
  UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  if (!self) return;
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = self.get();
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  [[maybe_unused]] const ssize_t sent = ::sendmsg(control.get(), &message, MSG_NOSIGNAL);
}

void run_supervised(const std::vector<std::string>& command, SupervisorLink link,
                    std::optional<ModelSocket> model_socket, const Endpoint& endpoint, const AfterSandbox& after) {
  int wake_pipe[2];
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    write_stderr(fmt::format(fmt::runtime(kStartFailed), std::strerror(errno)));
    std::exit(1);
  }
  UniqueFd wake_read(wake_pipe[0]);
  UniqueFd wake_write(wake_pipe[1]);
  g_wake_fd.store(wake_write.get());

  // A signal this process ignores stays ignored, here and inside, as without a sandbox.
  std::vector<int> forwarded;
  for (int signal : forwarded_signals()) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    forwarded.push_back(signal);
  }

  // Nothing may arrive between the fork and the handlers being in place.
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  for (int signal : forwarded) sigaddset(&blocked, signal);
  sigaddset(&blocked, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &blocked, &previous);

  std::vector<char*> argv;
  for (const auto& item : command) argv.push_back(const_cast<char*>(item.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    write_stderr(fmt::format(fmt::runtime(kStartFailed), std::strerror(errno)));
    std::exit(1);
  }
  if (child == 0) {
    // The sandbox tool dies with this process, and it ignores what is meant for the
    // program inside (which restores the defaults when it joins).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    for (int signal : forwarded) {
      if (terminates(signal)) std::signal(signal, SIG_IGN);
    }
    std::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::execvp(argv[0], argv.data());
    const int error = errno;
    const std::string text = fmt::format(fmt::runtime(kExecFailed), command.front(), std::strerror(error));
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    ::_exit(127);
  }
  link.close_inside();

  struct sigaction forward {};
  forward.sa_sigaction = on_forwarded_signal;
  forward.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&forward.sa_mask);
  for (int signal : forwarded) ::sigaction(signal, &forward, nullptr);
  struct sigaction reap {};
  reap.sa_handler = on_child_signal;
  reap.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&reap.sa_mask);
  ::sigaction(SIGCHLD, &reap, nullptr);
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);

  UniqueFd inside_program;
  int killed_by = 0;
  const auto finish = [&](int status) {
    if (model_socket) model_socket->remove();
    if (after) after();
    exit_like(status, killed_by);
  };
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) finish(status);
    if (done < 0 && errno != EINTR) finish(W_EXITCODE(1, 0));

    pollfd fds[3] = {{wake_read.get(), POLLIN, 0},
                     {link.outside_fd(), static_cast<short>(link.outside_fd() >= 0 ? POLLIN : 0), 0},
                     {model_socket ? model_socket->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      char drain[64];
      while (::read(wake_read.get(), drain, sizeof drain) > 0) {
      }
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // Only the first handle counts: the channel closes once it came.
      inside_program = link.receive_handle();
      link.close_outside();
    }
    const std::uint64_t pending = g_pending.exchange(0);
    for (int signal = 1; signal < 64; ++signal) {
      if ((pending & bit(signal)) == 0) continue;
      if (inside_program) {
        ::syscall(SYS_pidfd_send_signal, inside_program.get(), signal, nullptr, 0);
      } else if (terminates(signal) && killed_by == 0) {
        // The program inside has not started its work yet: end the sandbox at once.
        killed_by = signal;
        ::kill(child, SIGKILL);
      }
    }
    if (model_socket && (fds[2].revents & POLLIN) != 0) forward_model_connection(model_socket->fd(), endpoint);
  }
}

}  // namespace tavo
