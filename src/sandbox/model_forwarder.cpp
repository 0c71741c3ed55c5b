/*
 * Relays connections made to a UNIX socket in a private, locked directory under /tmp on to one TCP
 * host and port, passing the bytes through unchanged. ModelSocket::open creates the directory
 * under a hidden name, locks it with flock, renames it into place and binds a listening socket
 * inside; remove and the destructor undo this. Each call to forward_model_connection accepts one
 * client, counts it in g_connections and serves it on a detached thread that connects upstream
 * with connect_to and copies bytes with relay. endpoint_of turns a URL into that host and port,
 * and remove_stale_model_sockets deletes directories whose lock no process holds.
 */
#include "sandbox/model_forwarder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace tavo {

namespace {

constexpr std::string_view kTempDir = "/tmp";
constexpr std::string_view kSocketDirPrefix = "tavo-forwarder-";
constexpr std::size_t kRandomPartSize = 6;  // mkdtemp's XXXXXX
constexpr std::string_view kSocketName = "/model.sock";
constexpr std::string_view kBadUrl = "model endpoint {} is not an http:// or https:// URL";
constexpr std::string_view kSocketFailed = "cannot open the model socket: {}";
// Connections relayed at once; more are closed at once (only the program's own model
// requests are expected here).
constexpr int kMaxConnections = 64;
constexpr std::size_t kRelayBuffer = 65536;

// Connections being served: raised before a thread starts and lowered by serve_connection when it
// ends, or at once when the connection is refused or the thread cannot start.
std::atomic<int> g_connections{0};

// Matches only the final name, the prefix plus exactly six alphanumerics, e.g.
// "tavo-forwarder-a1B2c3"; a hidden ".tavo-forwarder-…" directory still being created never
// matches.
bool is_socket_dir_name(std::string_view name) {
  if (!name.starts_with(kSocketDirPrefix) || name.size() != kSocketDirPrefix.size() + kRandomPartSize) return false;
  for (char c : name.substr(kSocketDirPrefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Tries each address getaddrinfo returns, IPv4 or IPv6, in order and keeps the first that
// connects; yields an empty fd when resolution fails or no address connects.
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
    // A connect interrupted by a signal is retried on the same socket.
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
  // Holds bytes read from `from` and not yet sent; [start, end) is the unsent part. eof is set
  // once read returns 0, shut once `to` has been half-closed.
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
  // Maps a descriptor to its index in fds: a at 0, b at 1.
  const auto slot = [&](int fd) { return fd == a ? 0 : 1; };
  while (!(pipes[0].done() && pipes[1].done())) {
    pollfd fds[2] = {{a, 0, 0}, {b, 0, 0}};
    for (const Pipe& p : pipes) {
      // A direction reads only when its buffer is empty, so at most one buffer per direction is in
      // flight; it asks for POLLOUT only while data waits.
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
      // POLLHUP and POLLERR also lead to a read, so a hang-up shows up as eof or a read error
      // instead of being polled forever.
      if (!p.eof && !p.pending() && (from_events & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::read(p.from, p.buffer.data(), p.buffer.size());
        if (n > 0) {
          // The buffer was fully sent before this read, so the data starts at offset 0 again.
          p.start = 0;
          p.end = static_cast<std::size_t>(n);
        } else if (n == 0) {
          p.eof = true;
        } else if (errno != EAGAIN && errno != EINTR) {
          return;
        }
      }
      if (p.pending() && (to_events & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        // Partial sends advance start. MSG_NOSIGNAL turns a closed peer into an EPIPE error, which
        // ends the relay, instead of SIGPIPE.
        const ssize_t n = ::send(p.to, p.buffer.data() + p.start, p.end - p.start, MSG_NOSIGNAL);
        if (n > 0) {
          p.start += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          return;
        }
      }
      // Passes end-of-stream on as a half-close so the other direction keeps flowing: a client
      // that shuts its write side still receives the reply. The loop ends once both directions are
      // shut.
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

}  // namespace

void forward_model_connection(int listener, const Endpoint& endpoint) {
  UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!client) return;
  // fetch_add returns the previous count: with 64 already served, the 65th is undone and its
  // client closed as it leaves scope.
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
  // rfind drops everything up to the last '@', so user information containing '@' is removed too.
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
  ModelSocket socket;
  // Made under a hidden name, locked, and only then given the name a later run looks
  // for: such a run never finds the directory unlocked while it is in use.
  for (int attempt = 0; socket.dir_.empty(); ++attempt) {
    std::string pending = std::string(kTempDir) + "/." + std::string(kSocketDirPrefix) + "XXXXXX";
    if (::mkdtemp(pending.data()) == nullptr) return failed(errno);
    UniqueFd lock(::open(pending.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
      const int error = errno;
      ::rmdir(pending.c_str());
      return failed(error);
    }
    // The final name is the hidden one without its dot: the last 21 characters, prefix plus random
    // part.
    const std::string dir = std::string(kTempDir) + "/" + pending.substr(pending.size() - kRandomPartSize - kSocketDirPrefix.size());
    // RENAME_NOREPLACE fails with EEXIST rather than replacing another run's directory; that case
    // retries with a fresh name, nine tries in all.
    if (::renameat2(AT_FDCWD, pending.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      ::rmdir(pending.c_str());
      if (error != EEXIST || attempt >= 8) return failed(error);
      continue;
    }
    socket.dir_ = dir;
    socket.lock_ = std::move(lock);
  }
  // Any failure from here returns with dir_ set, so the local socket's destructor removes the
  // directory again.
  socket.path_ = socket.dir_ + std::string(kSocketName);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL.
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

// The socket file must go before rmdir, which needs an empty directory; the lock is released only
// after the directory is gone, so a later cleanup never finds it present and unlocked.
void ModelSocket::remove() {
  listener_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  path_.clear();
  dir_.clear();
  lock_.reset();
}

void remove_stale_model_sockets() {
  UniqueFd tmp(::open(std::string(kTempDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tmp) return;
  // fdopendir takes ownership of its descriptor and closedir closes it, so a duplicate is listed
  // while tmp stays open for openat and unlinkat.
  const int listing_fd = ::dup(tmp.get());
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!is_socket_dir_name(name)) continue;
    UniqueFd dir(::openat(tmp.get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // O_NOFOLLOW and the owner check skip symlinks and other users' directories.
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;  // in use
    // Only what a run puts there goes: a directory holding anything else stays.
    ::unlinkat(dir.get(), kSocketName.data() + 1, 0);
    ::unlinkat(tmp.get(), entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(listing);
}

// The moved-from object keeps empty paths and descriptors, so its destructor removes nothing.
ModelSocket::ModelSocket(ModelSocket&& other) noexcept
    : dir_(std::exchange(other.dir_, {})),
      path_(std::exchange(other.path_, {})),
      lock_(std::move(other.lock_)),
      listener_(std::move(other.listener_)) {}

ModelSocket::~ModelSocket() { remove(); }

}  // namespace tavo
