#include "sandbox/sandbox_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/utf8.h"
#include "config/environment.h"
#include "session/session_paths.h"

namespace tavo {

namespace {

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// nsjail's "source:destination" form for a path bound at the same place.
std::string same_place(std::string_view path) {
  std::string text(path);
  text += ':';
  text += path;
  return text;
}

std::vector<std::string> absolute_dirs(const std::vector<std::string>& dirs, std::string_view current_dir) {
  std::vector<std::string> out;
  out.reserve(dirs.size());
  for (const auto& dir : dirs) out.push_back(absolute_dir(dir, current_dir));
  return out;
}

// The working directory is bound on its own unless a write directory already holds
// it; "/" is never bound, as that would lay the whole host over the sandbox.
bool working_dir_needs_bind(const std::string& current_dir, const std::vector<std::string>& write_dirs) {
  if (current_dir.empty() || without_trailing_slashes(current_dir) == "/") return false;
  for (const auto& dir : write_dirs) {
    if (path_is_within(current_dir, dir)) return false;
  }
  return true;
}

HostEntry inspect(const SandboxHost& host, std::string_view path) {
  if (!host.inspect) return HostEntry{};
  return host.inspect(std::string(path));
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::vector<std::string> tail_arguments(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return {};
  return {arguments.begin() + 1, arguments.end()};
}

std::size_t depth(const std::string& path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

// The directories above the guarded paths that a tool could rename or remove: those
// whose covering mount is writable and which are not that mount's own root. Shallow
// ones first, so that each later bind lies inside the earlier ones.
std::vector<std::string> pinned_dirs(const std::vector<Mount>& trees, const std::vector<std::string>& guarded,
                                     const SandboxHost& host) {
  std::set<std::string> candidates;
  for (const auto& target : guarded) {
    std::filesystem::path dir = std::filesystem::path(target).lexically_normal();
    if (dir.has_filename()) dir = dir.parent_path();
    else dir = dir.parent_path().parent_path();  // "a/b/" names the directory b
    for (; dir.has_relative_path(); dir = dir.parent_path()) candidates.insert(dir.string());
  }
  std::vector<std::string> pins;
  for (const auto& dir : candidates) {
    const Mount* covering = nullptr;
    for (const Mount& mount : trees) {
      if (path_is_within(dir, mount.path)) covering = &mount;
    }
    if (covering == nullptr || !covering->writable) continue;
    if (path_is_within(covering->path, dir)) continue;  // the mount's own root
    if (inspect(host, dir).kind != HostEntry::Kind::Directory) continue;
    pins.push_back(dir);
  }
  std::stable_sort(pins.begin(), pins.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
  return pins;
}

}  // namespace

HostEntry inspect_host_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return HostEntry{};
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return HostEntry{HostEntry::Kind::Other, {}};
    target.resize(static_cast<std::size_t>(n));
    return HostEntry{HostEntry::Kind::Symlink, std::move(target)};
  }
  if (S_ISDIR(st.st_mode)) return HostEntry{HostEntry::Kind::Directory, {}};
  return HostEntry{HostEntry::Kind::Other, {}};
}

SandboxHost current_sandbox_host() {
  SandboxHost host;
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) {
      buffer.clear();
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  if (!buffer.empty()) buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  host.current_dir = is_valid_utf8(buffer) ? buffer : std::string();
  host.home = env_text("HOME");
  host.tavo_home = env_text("TAVO_HOME");
  host.tmpdir = env_text("TMPDIR");
  host.inspect = inspect_host_path;
  return host;
}

std::string absolute_dir(std::string_view dir, std::string_view current_dir) {
  if (!dir.empty() && dir.front() == '/') return std::string(dir);
  if (current_dir.empty()) return std::string(dir);
  std::string out(current_dir);
  if (out.back() != '/') out += '/';
  out += dir;
  return out;
}

RunFiles run_files(const SandboxHost& host, std::string_view inside_dir) {
  // The home base as the program inside will compute it: TAVO_HOME, else HOME, else ".".
  const std::string base = absolute_dir(host.tavo_home ? *host.tavo_home : host.home ? *host.home : ".",
                                        host.current_dir);
  const auto normal = [](const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
  };
  const std::string tavo_dir = normal(absolute_dir(".tavo", base));
  const std::string sessions = absolute_dir("projects", tavo_dir);
  const std::string key = encode_project_dir(std::filesystem::path(std::string(inside_dir)));
  RunFiles files;
  // The root directory's empty key keeps its sessions directly in the session root.
  files.project_sessions = key.empty() ? sessions : absolute_dir(key, sessions);
  files.history = absolute_dir("history", tavo_dir);
  files.instructions_dir = tavo_dir;
  files.global_config = normal(absolute_dir(".tavorc", base));
  if (!host.current_dir.empty()) files.project_config = normal(absolute_dir(".tavorc", host.current_dir));
  return files;
}

std::string inside_working_dir(const SandboxConfig& sandbox, const SandboxHost& host, bool nsjail) {
  if (nsjail) {
    if (!sandbox.write_dirs.empty()) return absolute_dir(sandbox.write_dirs.front(), host.current_dir);
    if (!sandbox.read_dirs.empty()) return absolute_dir(sandbox.read_dirs.front(), host.current_dir);
  }
  return host.current_dir;
}

std::string sandbox_data_dir(const SandboxHost& host) {
  if (host.tavo_home) return *host.tavo_home;
  if (host.home) return absolute_dir(".tavo", *host.home);
  return "/tmp/.tavo";
}

std::string program_dir(std::string_view executable) {
  const auto slash = executable.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(executable.substr(0, slash));
}

bool path_is_within(std::string_view path_text, std::string_view dir_text) {
  // Compared in lexically normal form: "/w/." holds "/w".
  const std::string path_normal = std::filesystem::path(path_text).lexically_normal().string();
  const std::string dir_normal = std::filesystem::path(dir_text).lexically_normal().string();
  std::string_view path = without_trailing_slashes(path_normal);
  std::string_view dir = without_trailing_slashes(dir_normal);
  if (dir.empty()) return false;
  if (dir == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, dir.size()) != dir) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

std::vector<Mount> sandbox_mounts(const SandboxConfig& sandbox, const SandboxHost& host, bool nsjail) {
  const std::string& cwd = host.current_dir;
  const std::vector<std::string> read_dirs = absolute_dirs(sandbox.read_dirs, cwd);
  const std::vector<std::string> write_dirs = absolute_dirs(sandbox.write_dirs, cwd);

  // Read-only trees first; the write directories come after them and stay writable
  // even inside the working directory or HOME.
  std::vector<Mount> trees;
  if (working_dir_needs_bind(cwd, write_dirs)) trees.push_back({cwd, false});
  for (const auto& dir : read_dirs) trees.push_back({dir, false});
  if (host.home && !host.home->empty()) trees.push_back({*host.home, false});
  for (const auto& dir : write_dirs) trees.push_back({dir, true});

  const RunFiles files = run_files(host, inside_working_dir(sandbox, host, nsjail));
  const std::string data = sandbox_data_dir(host);
  const bool bind_data = !data.empty() && data != "/";
  const bool bind_instructions = is_absolute(files.instructions_dir) &&
                                 !(bind_data && path_is_within(files.instructions_dir, data));
  std::vector<std::string> guarded;
  if (bind_data) guarded.push_back(data);
  if (bind_instructions) guarded.push_back(files.instructions_dir);
  for (const std::string* config : {&files.global_config, &files.project_config}) {
    if (is_absolute(*config)) guarded.push_back(*config);
  }

  std::vector<Mount> mounts = trees;
  for (auto& dir : pinned_dirs(trees, guarded, host)) mounts.push_back({std::move(dir), true});
  // Of the data directory only this project's sessions and the history are writable:
  // its settings and instruction files, and other projects' sessions, must not change.
  if (bind_data) mounts.push_back({data, false});
  if (bind_instructions) mounts.push_back({files.instructions_dir, false});
  if (is_absolute(files.project_sessions)) mounts.push_back({files.project_sessions, true});
  if (is_absolute(files.history)) mounts.push_back({files.history, true});
  for (const std::string* config : {&files.global_config, &files.project_config}) {
    if (is_absolute(*config) && inspect(host, *config).kind != HostEntry::Kind::Missing) {
      mounts.push_back({*config, false, true});
    }
  }
  if (!host.model_socket_dir.empty()) mounts.push_back({host.model_socket_dir, false});
  return mounts;
}

std::vector<std::string> bwrap_command(const SandboxConfig& sandbox, const SandboxHost& host,
                                       std::string_view executable, const std::vector<std::string>& arguments) {
  std::vector<std::string> cmd = {"bwrap", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"};
  const auto add = [&](std::initializer_list<std::string_view> items) {
    for (auto item : items) cmd.emplace_back(item);
  };
  if (const std::string own = program_dir(executable); !own.empty()) add({"--ro-bind", own, own});
  // System directories that a host lacks are skipped rather than failing the start.
  for (auto dir : SYSTEM_READ_ONLY_DIRS) add({"--ro-bind-try", dir, dir});
  for (auto dir : SYSTEM_LINK_DIRS) {
    const HostEntry entry = inspect(host, dir);
    if (entry.kind == HostEntry::Kind::Symlink) {
      add({"--symlink", entry.link_target, dir});
    } else if (entry.kind == HostEntry::Kind::Directory) {
      add({"--ro-bind-try", dir, dir});
    }
  }
  for (const Mount& mount : sandbox_mounts(sandbox, host, false)) {
    add({mount.writable ? "--bind" : mount.optional ? "--ro-bind-try" : "--ro-bind", mount.path, mount.path});
  }
  if (!host.current_dir.empty()) add({"--chdir", host.current_dir});
  // No capability inside, whoever started it: a user namespace of its own that cannot
  // make further ones (where a fresh one would hand them back).
  add({"--unshare-user", "--disable-userns", "--cap-drop", "ALL"});
  add({"--unshare-pid", "--unshare-ipc", "--unshare-uts"});
  if (!sandbox.allow_network) add({"--unshare-net"});
  // The sandbox ends with the process that started it, background jobs included.
  add({"--die-with-parent"});
  add({"--", executable});
  for (auto& arg : tail_arguments(arguments)) cmd.push_back(std::move(arg));
  return cmd;
}

std::vector<std::string> nsjail_command(const SandboxConfig& sandbox, const SandboxHost& host,
                                        std::string_view executable, const std::vector<std::string>& arguments) {
  // The child keeps the environment: the sandbox marker and the API key must reach it.
  // nsjail itself runs the child in a user namespace of its own with every capability
  // dropped; nothing here asks it to keep one.
  std::vector<std::string> cmd = {"nsjail", "--mode", "execve", "--keep_env"};
  const auto add = [&](std::initializer_list<std::string_view> items) {
    for (auto item : items) cmd.emplace_back(item);
  };
  if (const std::string own = program_dir(executable); !own.empty()) add({"--bindmount_ro", same_place(own)});
  // nsjail has no optional bind, so directories the host lacks are left out here.
  for (auto dir : SYSTEM_READ_ONLY_DIRS) {
    if (inspect(host, dir).kind != HostEntry::Kind::Missing) add({"--bindmount_ro", same_place(dir)});
  }
  for (auto dir : SYSTEM_LINK_DIRS) {
    const HostEntry entry = inspect(host, dir);
    if (entry.kind == HostEntry::Kind::Symlink) {
      add({"--symlink", entry.link_target + ":" + std::string(dir)});
    } else if (entry.kind == HostEntry::Kind::Directory) {
      add({"--bindmount_ro", same_place(dir)});
    }
  }
  // Device nodes stay usable on a read-only mount (/dev/null, the terminal).
  add({"--bindmount_ro", same_place("/dev")});
  // nsjail reads "--tmpfs" as its unambiguous long option for a tmpfs mount.
  add({"--tmpfs", "/tmp"});
  if (host.tmpdir && !host.tmpdir->empty() && *host.tmpdir != "/tmp") add({"--tmpfs", *host.tmpdir});
  for (const Mount& mount : sandbox_mounts(sandbox, host, true)) {
    add({mount.writable ? "--bindmount" : "--bindmount_ro", same_place(mount.path)});
  }
  add({"--cwd", inside_working_dir(sandbox, host, true)});
  constexpr std::uint64_t kMiB = 1048576;
  const std::uint64_t memory_bytes = sandbox.max_memory_mb > UINT64_MAX / kMiB ? UINT64_MAX : sandbox.max_memory_mb * kMiB;
  add({"--cgroup_mem_max", std::to_string(memory_bytes)});
  add({"--cgroup_pids_max", std::to_string(sandbox.max_pids)});
  add({"--time_limit", std::to_string(sandbox.timeout_secs)});
  // nsjail's own defaults (1 MiB files, 32 open files, 600 s of CPU) would kill the
  // program; the limits in force outside apply inside too.
  add({"--rlimit_as", "soft", "--rlimit_fsize", "soft", "--rlimit_nofile", "soft", "--rlimit_cpu", "soft"});
  add({"--disable_proc"});
  if (sandbox.allow_network) {
    add({"--disable_clone_newnet"});
  } else {
    add({"--iface_no_lo"});
  }
  if (host.control_fd >= 0) add({"--pass_fd", std::to_string(host.control_fd)});
  add({"--", executable});
  for (auto& arg : tail_arguments(arguments)) cmd.push_back(std::move(arg));
  return cmd;
}

}  // namespace tavo
