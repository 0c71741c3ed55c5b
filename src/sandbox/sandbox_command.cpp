#include "sandbox/sandbox_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "base/utf8.h"
#include "config/environment.h"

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

RunFiles run_files(const SandboxHost& host) {
  // The home base as the program inside will compute it: TAVO_HOME, else HOME, else ".".
  const std::string base = absolute_dir(host.tavo_home ? *host.tavo_home : host.home ? *host.home : ".",
                                        host.current_dir);
  const std::string tavo_dir = absolute_dir(".tavo", base);
  RunFiles files;
  files.sessions = absolute_dir("projects", tavo_dir);
  files.history = absolute_dir("history", tavo_dir);
  files.global_config = absolute_dir(".tavorc", base);
  if (!host.current_dir.empty()) files.project_config = absolute_dir(".tavorc", host.current_dir);
  return files;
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

std::vector<std::string> bwrap_command(const SandboxConfig& sandbox, const SandboxHost& host,
                                       std::string_view executable, const std::vector<std::string>& arguments) {
  const std::string& cwd = host.current_dir;
  const std::vector<std::string> read_dirs = absolute_dirs(sandbox.read_dirs, cwd);
  const std::vector<std::string> write_dirs = absolute_dirs(sandbox.write_dirs, cwd);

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
  // Read-only trees first; later mounts cover earlier ones, so the write directories
  // come after them and stay writable even inside the working directory or HOME.
  if (working_dir_needs_bind(cwd, write_dirs)) add({"--ro-bind", cwd, cwd});
  for (const auto& dir : read_dirs) add({"--ro-bind", dir, dir});
  if (host.home && !host.home->empty()) add({"--ro-bind", *host.home, *host.home});
  for (const auto& dir : write_dirs) add({"--bind", dir, dir});
  // Of the data directory only the sessions and the history are writable: its settings
  // and instruction files must not be changed from inside.
  if (const std::string data = sandbox_data_dir(host); !data.empty() && data != "/") add({"--ro-bind", data, data});
  const RunFiles files = run_files(host);
  if (is_absolute(files.sessions)) add({"--bind", files.sessions, files.sessions});
  if (is_absolute(files.history)) add({"--bind", files.history, files.history});
  for (const std::string* config : {&files.global_config, &files.project_config}) {
    if (is_absolute(*config) && inspect(host, *config).kind != HostEntry::Kind::Missing) {
      add({"--ro-bind-try", *config, *config});
    }
  }
  if (!host.model_socket_dir.empty()) add({"--bind", host.model_socket_dir, host.model_socket_dir});
  if (!cwd.empty()) add({"--chdir", cwd});
  add({"--unshare-pid", "--unshare-ipc", "--unshare-uts"});
  if (!sandbox.allow_network) add({"--unshare-net"});
  add({"--", executable});
  for (auto& arg : tail_arguments(arguments)) cmd.push_back(std::move(arg));
  return cmd;
}

std::vector<std::string> nsjail_command(const SandboxConfig& sandbox, const SandboxHost& host,
                                        std::string_view executable, const std::vector<std::string>& arguments) {
  const std::string& cwd = host.current_dir;
  const std::vector<std::string> read_dirs = absolute_dirs(sandbox.read_dirs, cwd);
  const std::vector<std::string> write_dirs = absolute_dirs(sandbox.write_dirs, cwd);

  // The child keeps the environment: the sandbox marker and the API key must reach it.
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
  // The same order as for bwrap: read-only trees, write directories over them, then
  // what a run must write, then the settings files that must not change.
  if (working_dir_needs_bind(cwd, write_dirs)) add({"--bindmount_ro", same_place(cwd)});
  for (const auto& dir : read_dirs) add({"--bindmount_ro", same_place(dir)});
  if (host.home && !host.home->empty()) add({"--bindmount_ro", same_place(*host.home)});
  for (const auto& dir : write_dirs) add({"--bindmount", same_place(dir)});
  if (const std::string data = sandbox_data_dir(host); !data.empty() && data != "/") {
    add({"--bindmount_ro", same_place(data)});
  }
  const RunFiles files = run_files(host);
  if (is_absolute(files.sessions)) add({"--bindmount", same_place(files.sessions)});
  if (is_absolute(files.history)) add({"--bindmount", same_place(files.history)});
  for (const std::string* config : {&files.global_config, &files.project_config}) {
    if (is_absolute(*config) && inspect(host, *config).kind != HostEntry::Kind::Missing) {
      add({"--bindmount_ro", same_place(*config)});
    }
  }
  if (!host.model_socket_dir.empty()) add({"--bindmount", same_place(host.model_socket_dir)});
  const std::string work = !write_dirs.empty() ? write_dirs.front() : !read_dirs.empty() ? read_dirs.front() : cwd;
  add({"--cwd", work});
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
  add({"--", executable});
  for (auto& arg : tail_arguments(arguments)) cmd.push_back(std::move(arg));
  return cmd;
}

}  // namespace tavo
