#pragma once
// The process that starts the sandbox stays outside as its parent for as long as the
// sandbox lives. The sandbox tool runs with --die-with-parent (and the parent-death
// signal), so nothing inside outlives it, not even a detached background job. The
// program inside hands this parent a process handle of itself at start; every signal
// sent to the parent is then passed on to that program, not to the sandbox tool, which
// ignores them so that a signal sent to the whole process group cannot tear the
// sandbox down under the program. Without network the parent also relays the model
// connections (model_forwarder.h).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "sandbox/model_forwarder.h"

namespace tavo {

// Names the descriptor through which the program inside reaches its parent.
inline constexpr const char* kControlVariable = "TAVO_SANDBOX_CONTROL";

// The channel between the parent and the program inside: a pair of connected
// sockets, one end kept outside, the other inherited by the sandbox.
class SupervisorLink {
 public:
  // `restore` lists the signals the sandbox tool starts with ignored and the program
  // inside must handle by default again; they travel as the channel's first message.
  static Result<SupervisorLink> open(const std::vector<int>& restore);

  int inside_fd() const { return inside_.get(); }
  int outside_fd() const { return outside_.get(); }
  void close_inside() { inside_.reset(); }
  void close_outside() { outside_.reset(); }
  // Reads the process handle the program inside sent; empty when none came (yet).
  UniqueFd receive_handle();

 private:
  UniqueFd outside_;
  UniqueFd inside_;
};

// Inside the sandbox: restores the signals the sandbox tool ignored and hands the
// parent a handle of this process; then forgets the channel. Nothing happens when
// the program was not started by a parent that waits for it.
void join_supervisor();

// Runs once the sandbox has ended, before the parent exits.
using AfterSandbox = std::function<void()>;

// Starts `command` as a child and stays its parent until it ends: passes signals on,
// relays model connections when `model_socket` is given, then runs `after` and ends
// with the status of the program inside (dying of the same signal when it did).
[[noreturn]] void run_supervised(const std::vector<std::string>& command, SupervisorLink link,
                                 std::optional<ModelSocket> model_socket, const Endpoint& endpoint,
                                 const AfterSandbox& after);

// The signals passed on to the program inside.
std::vector<int> forwarded_signals();

}  // namespace tavo
