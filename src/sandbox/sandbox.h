#pragma once
// Start-up step that confines the program: when the sandbox is switched on, the
// process replaces itself with bwrap or nsjail running this same program with the
// same arguments. The copy inside finds TAVO_SANDBOXED set and goes on normally.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace tavo {


inline constexpr std::string_view kSandboxFatalFormat = "[tavo] Fatal: sandbox unavailable ({}), exiting\n";
inline constexpr std::string_view kNsjailUnavailableFormat = "[tavo] nsjail not available: {}\n";
inline constexpr std::string_view kNsjailNotFound = "nsjail binary not found in PATH";
inline constexpr std::string_view kBwrapErrorFormat = "bwrap: {}";
inline constexpr std::string_view kBwrapNotFound = "bwrap binary not found in PATH";
inline constexpr std::string_view kUnknownBackendFormat =
    "unknown sandbox backend \"{}\"; use auto, nsjail, bwrap or off";
inline constexpr std::string_view kExecFailedFormat = "exec({}) failed: {}\n";

// Enabled, and the backend is not exactly "off".
bool is_active(const SandboxConfig& sandbox);

// Returns only when nothing is to be done (marker set, not enabled, backend "off");
// otherwise starts the sandbox and stays outside as its parent until it ends, or ends
// with status 1. Inside (marker set) it joins that parent. Outside it first removes
// what sandboxed runs that were killed left behind. `arguments` is the full
// argument list, program name first; `executable` may be empty.
// `model_url` is the configured base URL of the model service: with the network off,
// the program inside reaches that host and port, and only that, through a forwarder.
void enter_sandbox(const SandboxConfig& sandbox, const std::string& executable,
                   const std::vector<std::string>& arguments, const std::string& model_url);

// Sets TAVO_SANDBOXED to "1" in this process's environment.
void mark_sandboxed();

// Chooses the backend, builds its command and replaces the process with it; returns
// only with the error text of a backend that cannot be used.
std::string build_sandbox_command(const SandboxConfig& sandbox, const std::string& executable,
                                  const std::vector<std::string>& arguments, const std::string& model_url);

// Whether this process runs in a sandbox without network (its model is then reached
// through the forwarder's socket).
bool sandbox_network_off();
inline constexpr std::string_view kNetworkOffError =
    "Error: the network is switched off in the sandbox (allow_network = false)";

// Replaces the process image (PATH search, environment kept); never returns.
[[noreturn]] void exec_command(const std::vector<std::string>& command);

// Whether `program` can be started: runs `program --version` to completion with its
// output thrown away; the exit status does not matter.
bool probe_program(const std::string& program);

// The running program's path as the system reports it; empty when it cannot.
std::string current_executable();

}  // namespace tavo
