/*
 * Binds an IPv4 loopback socket on a port the kernel picks, then serves from a single background
 * thread. That thread handles one connection at a time until the object is destroyed. For each
 * connection it reads up to the blank line that ends the head and stores the head under the mutex
 * that requests() also takes. It then sends the configured reply with Connection: close, or holds
 * the socket open when silent. Every wait polls with a 20 ms timeout, so the stop flag set by the
 * destructor is noticed before the join.
 */
#pragma once
// A tiny HTTP server on 127.0.0.1 for tests: it records each request's head and
// answers with a fixed status and body, or keeps the connection open without
// answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavo::testing {

class LoopbackHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::string content_type = "text/plain";
    std::string body;
    bool silent = false;  // accept, read, never answer
  };

  explicit LoopbackHttpServer(Reply reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reports.
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread starts only after port_ is set, and it captures this, so every member it reads
    // must already be built.
    thread_ = std::thread([this] { serve(); });
  }

  // The listener is closed only after the join, so serve never polls a closed descriptor.
  ~LoopbackHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Heads of the requests received so far (request line and header lines).
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    std::vector<int> held;
    while (!stop_) {
      pollfd fd{listener_, POLLIN, 0};
      if (::poll(&fd, 1, 20) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string head;
      char buffer[4096];
      // Any request body is not read.
      while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd in{connection, POLLIN, 0};
        if (::poll(&in, 1, 20) <= 0) continue;
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard lock(mutex_);
        // When no blank line arrived (peer closed or stopping), the whole partial head is stored.
        requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
      }
      if (reply_.silent) {
        // The connection stays open with no answer, so the client waits; all held sockets close
        // only when serve returns.
        held.push_back(connection);
        continue;
      }
      const std::string response = "HTTP/1.1 " + std::to_string(reply_.status) + " " + reply_.reason +
                                   "\r\nContent-Type: " + reply_.content_type +
                                   "\r\nContent-Length: " + std::to_string(reply_.body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + reply_.body;
      std::size_t sent = 0;
      while (sent < response.size()) {
        // MSG_NOSIGNAL makes a closed peer give an error return instead of raising SIGPIPE.
        const ssize_t wrote = ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
      }
      ::close(connection);
    }
    for (int connection : held) ::close(connection);
  }

  Reply reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace tavo::testing
