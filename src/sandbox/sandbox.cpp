#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "llm/http_client.h"
#include "sandbox/model_forwarder.h"
#include "prompt/system_prompt.h"
#include "sandbox/sandbox_command.h"
#include "sandbox/sandbox_watch.h"
#include "sandbox/supervisor.h"

extern char** environ;

namespace tavo {

namespace {

constexpr std::string_view kBackendOff = "off";
constexpr std::string_view kBackendAuto = "auto";
constexpr std::string_view kBackendNsjail = "nsjail";
constexpr std::string_view kBackendBwrap = "bwrap";

void write_stderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

bool marker_set() {
  const char* value = std::getenv(std::string(kSandboxedVariable).c_str());
  return value != nullptr && is_valid_utf8(value);
}

std::vector<char*> argv_of(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& item : command) argv.push_back(const_cast<char*>(item.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Created with its missing parents (0777 before the umask); a failure is left to
// the sandbox tool to report.
void create_data_dir(const std::string& dir) {
  if (dir.empty() || dir == "/") return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
}

// What the run inside must write, and the directory of its instruction files, have to
// exist before they can be bound.
void create_run_files(const RunFiles& files) {
  std::error_code ec;
  std::filesystem::create_directories(files.instructions_dir, ec);
  std::filesystem::create_directories(files.project_sessions, ec);
  std::filesystem::create_directories(std::filesystem::path(files.history).parent_path(), ec);
  UniqueFd history(::open(files.history.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

// The signals the sandbox tool starts with ignored: those that end a process by
// default, as long as this process does not ignore them already.
std::vector<int> signals_to_restore() {
  std::vector<int> out;
  for (int signal : forwarded_signals()) {
    if (signal == SIGWINCH) continue;
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) out.push_back(signal);
  }
  return out;
}

// The settings and instruction files a later run reads that the sandbox cannot
// protect in place: the missing ones (an existing one is bound read-only).
std::vector<std::string> unprotected_files(const RunFiles& files) {
  std::vector<std::string> candidates = {files.global_config, files.project_config};
  for (const char* name : kInstructionFileNames) {
    candidates.push_back((std::filesystem::path(files.instructions_dir) / name).string());
  }
  std::vector<std::string> out;
  for (auto& path : candidates) {
    if (!path.empty() && path.front() == '/' && !path_state(path).exists) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace

bool is_active(const SandboxConfig& sandbox) { return sandbox.enabled && sandbox.backend != kBackendOff; }

void mark_sandboxed() { ::setenv(std::string(kSandboxedVariable).c_str(), "1", 1); }

bool probe_program(const std::string& program) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::vector<std::string> command = {program, "--version"};
  std::vector<char*> argv = argv_of(command);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

std::string current_executable() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path.string();
}

void exec_command(const std::vector<std::string>& command) {
  if (command.empty()) {
    write_stderr(fmt::format(fmt::runtime(kExecFailedFormat), "", std::strerror(ENOENT)));
    std::exit(1);
  }
  // An ignored signal stays ignored across exec; the sandbox tool starts clean.
  std::signal(SIGPIPE, SIG_DFL);
  std::vector<char*> argv = argv_of(command);
  ::execvp(argv[0], argv.data());
  const int error = errno;
  write_stderr(fmt::format(fmt::runtime(kExecFailedFormat), command.front(), std::strerror(error)));
  std::exit(1);
}

std::string build_sandbox_command(const SandboxConfig& sandbox, const std::string& executable,
                                  const std::vector<std::string>& arguments, const std::string& model_url) {
  const std::string& backend = sandbox.backend;
  if (backend != kBackendNsjail && backend != kBackendAuto && backend != kBackendBwrap) {
    return fmt::format(fmt::runtime(kUnknownBackendFormat), backend);
  }
  bool use_nsjail = false;
  if (backend == kBackendNsjail || backend == kBackendAuto) {
    if (probe_program(std::string(kBackendNsjail))) {
      use_nsjail = true;
    } else if (backend == kBackendNsjail) {
      return std::string(kNsjailNotFound);
    } else {
      write_stderr(fmt::format(fmt::runtime(kNsjailUnavailableFormat), kNsjailNotFound));
    }
  }
  if (!use_nsjail) {
    if (!probe_program(std::string(kBackendBwrap))) {
      return fmt::format(fmt::runtime(kBwrapErrorFormat), kBwrapNotFound);
    }
  }
  SandboxHost host = current_sandbox_host();
  create_data_dir(sandbox_data_dir(host));
  const RunFiles files = run_files(host, inside_working_dir(sandbox, host, use_nsjail));
  create_run_files(files);
  auto link = SupervisorLink::open(signals_to_restore());
  if (!link.ok()) return link.error();
  host.control_fd = link.value().inside_fd();
  ::setenv(kControlVariable, std::to_string(host.control_fd).c_str(), 1);
  // Without network the model is reached through a socket that this process serves.
  std::optional<ModelSocket> socket;
  Endpoint endpoint;
  if (!sandbox.allow_network) {
    auto model = endpoint_of(model_url);
    if (!model.ok()) return model.error();
    endpoint = std::move(model.value());
    auto opened = ModelSocket::open();
    if (!opened.ok()) return opened.error();
    socket.emplace(std::move(opened.value()));
    host.model_socket_dir = socket->dir();
    ::setenv(kModelSocketVariable, socket->path().c_str(), 1);
  }
  const std::vector<std::string> command = use_nsjail ? nsjail_command(sandbox, host, executable, arguments)
                                                      : bwrap_command(sandbox, host, executable, arguments);
  // Recorded last, once nothing can fail before the sandbox starts.
  WatchRecord watch = WatchRecord::start(unprotected_files(files));
  run_supervised(command, std::move(link.value()), std::move(socket), endpoint, [&watch] { watch.finish(); });
}

bool sandbox_network_off() {
  const char* socket = std::getenv(kModelSocketVariable);
  return socket != nullptr && *socket != '\0';
}

void enter_sandbox(const SandboxConfig& sandbox, const std::string& executable,
                   const std::vector<std::string>& arguments, const std::string& model_url) {
  if (marker_set()) {
    join_supervisor();
    return;
  }
  // A socket directory left by a run that was killed goes now.
  remove_stale_model_sockets();
  // What runs that were killed left in settings and instruction files is listed now.
  settle_stale_watch_records();
  if (!is_active(sandbox)) return;
  mark_sandboxed();
  const std::string error = build_sandbox_command(sandbox, executable, arguments, model_url);
  write_stderr(fmt::format(fmt::runtime(kSandboxFatalFormat), error));
  std::exit(1);
}

}  // namespace tavo
