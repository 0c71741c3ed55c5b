#pragma once
// With the network switched off, the sandbox has no network at all, yet the program
// inside must still reach its model. The first process therefore stays outside as a
// small forwarder: it runs the sandbox as its child and relays every connection made
// to a UNIX socket bound into the sandbox to the model endpoint's host and port, and
// nowhere else. The bytes pass through unchanged, so TLS runs end to end.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tavo {

// Host and port of an http:// or https:// URL (the port defaults by scheme).
struct Endpoint {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

Result<Endpoint> endpoint_of(std::string_view url);

// A listening UNIX socket in a private directory of its own, removed with it.
class ModelSocket {
 public:
  static Result<ModelSocket> open();
  ModelSocket(ModelSocket&& other) noexcept;
  ModelSocket& operator=(ModelSocket&&) = delete;
  ModelSocket(const ModelSocket&) = delete;
  ~ModelSocket();

  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }
  int fd() const { return listener_.get(); }
  // Removes the socket and its directory now (the destructor then does nothing).
  void remove();

 private:
  ModelSocket() = default;
  std::string dir_;
  std::string path_;
  UniqueFd listener_;
};

// Starts `command` as a child process and forwards connections on `socket` to
// `endpoint` until the child ends; signals sent to this process are passed on to the
// child. Ends this process with the child's exit status (or by the child's signal).
[[noreturn]] void run_with_model_forwarder(const std::vector<std::string>& command, ModelSocket socket,
                                           const Endpoint& endpoint);

}  // namespace tavo
