#pragma once
// The command lines that start this program again inside bwrap or nsjail. Building
// them is pure: everything read from the host (environment, current directory, the
// shape of the system directories) comes in through SandboxHost.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace tavo {

// System directories shown read-only inside the sandbox.
inline constexpr std::array<std::string_view, 5> SYSTEM_READ_ONLY_DIRS = {"/usr", "/lib", "/lib64", "/etc", "/run"};

// Top-level directories that exist on most hosts only as links into /usr; the sandbox
// shows them as they are on the host.
inline constexpr std::array<std::string_view, 2> SYSTEM_LINK_DIRS = {"/bin", "/sbin"};

// What a path is on the host.
struct HostEntry {
  enum class Kind { Missing, Directory, Symlink, Other };
  Kind kind = Kind::Missing;
  std::string link_target;  // for Symlink: the link's text as stored
};

struct SandboxHost {
  std::string current_dir;  // empty when it cannot be read
  std::optional<std::string> home;
  std::optional<std::string> tavo_home;
  std::optional<std::string> tmpdir;
  std::function<HostEntry(const std::string&)> inspect;  // looks at a host path
  // The directory of the socket through which the program reaches its model when the
  // network is off; shown read-only (connecting needs no write access). Empty: none.
  std::string model_socket_dir;
  // A descriptor the program inside inherits and nsjail must pass on; -1: none.
  int control_fd = -1;
};

// What a run inside the sandbox must be able to write in the data directory, and the
// settings and instruction files it must not change, for the home base of `host` and
// the working directory the program has inside.
struct RunFiles {
  std::string project_sessions;  // the sessions of the inside working directory's project
  std::string history;           // the line-mode history file
  std::string instructions_dir;  // home base/.tavo: the instruction files live here
  std::string global_config;     // the global .tavorc
  std::string project_config;    // the project .tavorc; empty without a working directory
};
RunFiles run_files(const SandboxHost& host, std::string_view inside_dir);

// The working directory of the program inside: bwrap keeps the current one, nsjail
// starts in the first write directory, else the first read directory.
std::string inside_working_dir(const SandboxConfig& sandbox, const SandboxHost& host, bool nsjail);

// One bind of a host path at the same place inside.
struct Mount {
  std::string path;
  bool writable = false;
  bool optional = false;  // skipped by bwrap when the host lacks the path
};

// Every bind of the host's own files, in the order they are laid: later mounts cover
// earlier ones. Directories above a protected file that a tool could rename or remove
// are bound onto themselves: a mount point can be neither.
std::vector<Mount> sandbox_mounts(const SandboxConfig& sandbox, const SandboxHost& host, bool nsjail);

// The host as this process sees it now.
SandboxHost current_sandbox_host();

// Looks at a host path without following a final symbolic link.
HostEntry inspect_host_path(const std::string& path);

// `dir` when it is absolute, else `current_dir` joined with it by one '/'; nothing is
// normalised. With an empty `current_dir`, `dir` stays as it is.
std::string absolute_dir(std::string_view dir, std::string_view current_dir);

// TAVO_HOME as it is, else "{HOME}/.tavo", else "/tmp/.tavo".
std::string sandbox_data_dir(const SandboxHost& host);

// The parent of the executable path as text; empty when there is none.
std::string program_dir(std::string_view executable);

// Whether `path` is `dir` or lies below it (whole path components compared).
bool path_is_within(std::string_view path, std::string_view dir);

std::vector<std::string> bwrap_command(const SandboxConfig& sandbox, const SandboxHost& host,
                                       std::string_view executable, const std::vector<std::string>& arguments);

std::vector<std::string> nsjail_command(const SandboxConfig& sandbox, const SandboxHost& host,
                                        std::string_view executable, const std::vector<std::string>& arguments);

}  // namespace tavo
