#include "sandbox/model_forwarder.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace tavo {

namespace {

constexpr std::string_view kSocketDirTemplate = "/tmp/tavo-model-XXXXXX";
constexpr std::string_view kSocketName = "/model.sock";
constexpr std::string_view kBadUrl = "model endpoint {} is not an http:// or https:// URL";
constexpr std::string_view kSocketFailed = "cannot open the model socket: {}";
constexpr std::string_view kForkFailed = "[tavo] Fatal: sandbox unavailable (cannot start the sandbox: {}), exiting\n";
constexpr std::string_view kExecFailed = "exec({}) failed: {}\n";
// Connections relayed at once; more are closed at once (only the program's own model
// requests are expected here).
constexpr int kMaxConnections = 64;
constexpr std::size_t kRelayBuffer = 65536;

// Signals that another process may send to this one and that belong to the sandboxed
// program instead. Job-control stops keep their default action, so that the forwarder
// stops and continues together with its child.
constexpr int kForwardedSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH};

// Read by the signal handlers, which can reach nothing else.
std::atomic<pid_t> g_child{0};
std::atomic<int> g_wake_fd{-1};
std::atomic<int> g_connections{0};

void on_forwarded_signal(int signal, siginfo_t* info, void*) {
  // A signal the terminal sent to the whole foreground group has reached the child
  // already; only one sent to this process alone is passed on.
  if (info != nullptr && info->si_code == SI_KERNEL) return;
  const pid_t child = g_child.load();
  if (child > 0) ::kill(child, signal);
}

void on_child_signal(int) {
  const int saved = errno;
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

void write_stderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

UniqueFd connect_to(const Endpoint& endpoint) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found) != 0) return {};
  UniqueFd out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) continue;
    int rc;
    do {
      rc = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      out = std::move(fd);
      break;
    }
  }
  ::freeaddrinfo(found);
  return out;
}

// One direction of a relayed connection.
struct Pipe {
  int from;
  int to;
  std::string buffer = std::string(kRelayBuffer, '\0');
  std::size_t start = 0;
  std::size_t end = 0;
  bool eof = false;
  bool shut = false;
  bool pending() const { return start < end; }
  bool done() const { return shut; }
};

// Copies bytes both ways until both sides have finished or one fails.
void relay(int a, int b) {
  ::fcntl(a, F_SETFL, ::fcntl(a, F_GETFL) | O_NONBLOCK);
  ::fcntl(b, F_SETFL, ::fcntl(b, F_GETFL) | O_NONBLOCK);
  Pipe pipes[2] = {Pipe{a, b}, Pipe{b, a}};
  const auto slot = [&](int fd) { return fd == a ? 0 : 1; };
  while (!(pipes[0].done() && pipes[1].done())) {
    pollfd fds[2] = {{a, 0, 0}, {b, 0, 0}};
    for (const Pipe& p : pipes) {
      if (!p.eof && !p.pending()) fds[slot(p.from)].events |= POLLIN;
      if (p.pending()) fds[slot(p.to)].events |= POLLOUT;
    }
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (Pipe& p : pipes) {
      const short from_events = fds[slot(p.from)].revents;
      const short to_events = fds[slot(p.to)].revents;
      if (!p.eof && !p.pending() && (from_events & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::read(p.from, p.buffer.data(), p.buffer.size());
        if (n > 0) {
          p.start = 0;
          p.end = static_cast<std::size_t>(n);
        } else if (n == 0) {
          p.eof = true;
        } else if (errno != EAGAIN && errno != EINTR) {
          return;
        }
      }
      if (p.pending() && (to_events & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        const ssize_t n = ::send(p.to, p.buffer.data() + p.start, p.end - p.start, MSG_NOSIGNAL);
        if (n > 0) {
          p.start += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          return;
        }
      }
      if (p.eof && !p.pending() && !p.shut) {
        ::shutdown(p.to, SHUT_WR);
        p.shut = true;
      }
    }
  }
}

void serve_connection(UniqueFd client, Endpoint endpoint) {
  try {
    UniqueFd upstream = connect_to(endpoint);
    // Without an upstream the client sees its connection closed and reports that.
    if (upstream) relay(client.get(), upstream.get());
  } catch (...) {
  }
  g_connections.fetch_sub(1);
}

void accept_connection(int listener, const Endpoint& endpoint) {
  UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!client) return;
  if (g_connections.fetch_add(1) >= kMaxConnections) {
    g_connections.fetch_sub(1);
    return;
  }
  try {
    std::thread(serve_connection, std::move(client), endpoint).detach();
  } catch (...) {
    g_connections.fetch_sub(1);
  }
}

[[noreturn]] void exit_like(int status) {
  std::fflush(nullptr);
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), signal);
    ::_exit(128 + signal);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

Result<Endpoint> endpoint_of(std::string_view url) {
  const auto bad = [&] { return make_error(fmt::format(fmt::runtime(kBadUrl), url)); };
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return bad();
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string port;
  if (scheme == "http") {
    port = "80";
  } else if (scheme == "https") {
    port = "443";
  } else {
    return bad();
  }
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return bad();
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad();
      port_text = after.substr(1);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  if (host.empty()) return bad();
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos) return bad();
    port = std::string(port_text);
  }
  return Endpoint{std::string(host), port};
}

Result<ModelSocket> ModelSocket::open() {
  const auto failed = [](int error) {
    return make_error(fmt::format(fmt::runtime(kSocketFailed), std::strerror(error)));
  };
  std::string dir(kSocketDirTemplate);
  if (::mkdtemp(dir.data()) == nullptr) return failed(errno);
  ModelSocket socket;
  socket.dir_ = dir;
  socket.path_ = dir + std::string(kSocketName);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.path_.size() >= sizeof address.sun_path) return failed(ENAMETOOLONG);
  std::memcpy(address.sun_path, socket.path_.c_str(), socket.path_.size() + 1);
  socket.listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.listener_) return failed(errno);
  if (::bind(socket.listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.listener_.get(), kMaxConnections) != 0) {
    return failed(errno);
  }
  return socket;
}

void ModelSocket::remove() {
  listener_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  path_.clear();
  dir_.clear();
}

ModelSocket::ModelSocket(ModelSocket&& other) noexcept
    : dir_(std::exchange(other.dir_, {})),
      path_(std::exchange(other.path_, {})),
      listener_(std::move(other.listener_)) {}

ModelSocket::~ModelSocket() { remove(); }

void run_with_model_forwarder(const std::vector<std::string>& command, ModelSocket socket,
                              const Endpoint& endpoint) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    write_stderr(fmt::format(fmt::runtime(kForkFailed), std::strerror(errno)));
    std::exit(1);
  }
  UniqueFd wake_read(wake[0]);
  UniqueFd wake_write(wake[1]);
  g_wake_fd.store(wake_write.get());

  // Nothing may arrive between the fork and the handlers being in place.
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  for (int signal : kForwardedSignals) sigaddset(&blocked, signal);
  sigaddset(&blocked, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &blocked, &previous);

  std::vector<char*> argv;
  for (const auto& item : command) argv.push_back(const_cast<char*>(item.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    write_stderr(fmt::format(fmt::runtime(kForkFailed), std::strerror(errno)));
    std::exit(1);
  }
  if (child == 0) {
    // An ignored signal stays ignored across exec; the sandbox tool starts clean.
    std::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::execvp(argv[0], argv.data());
    const int error = errno;
    const std::string text = fmt::format(fmt::runtime(kExecFailed), command.front(), std::strerror(error));
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    ::_exit(127);
  }
  g_child.store(child);

  struct sigaction forward {};
  forward.sa_sigaction = on_forwarded_signal;
  forward.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&forward.sa_mask);
  for (int signal : kForwardedSignals) ::sigaction(signal, &forward, nullptr);
  struct sigaction reap {};
  reap.sa_handler = on_child_signal;
  reap.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&reap.sa_mask);
  ::sigaction(SIGCHLD, &reap, nullptr);
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);

  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) {
      socket.remove();
      exit_like(status);
    }
    if (done < 0 && errno != EINTR) {
      socket.remove();
      std::exit(1);
    }
    pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) continue;
    if ((fds[1].revents & POLLIN) != 0) {
      char drain[64];
      while (::read(wake_read.get(), drain, sizeof drain) > 0) {
      }
    }
    if ((fds[0].revents & POLLIN) != 0) accept_connection(socket.fd(), endpoint);
  }
}

}  // namespace tavo
