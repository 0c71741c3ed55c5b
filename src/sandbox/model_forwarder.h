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

// A listening UNIX socket in a private directory of its own under /tmp, removed with
// it. The directory stays locked while the socket lives, so that a later run can tell
// the directory of a run that was killed from one in use.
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
  UniqueFd lock_;
  UniqueFd listener_;
};

// Removes the socket directories that runs killed before they could remove their own
// (those of this user that no process holds locked).
void remove_stale_model_sockets();

// Accepts one connection on `listener` and relays it to `endpoint` on a thread of its
// own; a connection beyond the limit is closed at once.
void forward_model_connection(int listener, const Endpoint& endpoint);

}  // namespace tavo
