/*
 * Checks how enter_sandbox chooses, probes and launches a sandbox tool. Each test forks a child
 * that calls enter_sandbox with PATH limited to a private bin directory of shell scripts named
 * nsjail and bwrap, which log their arguments and environment to a record directory. The parent
 * reads the child's exit status, captured standard error and the TAVO_SANDBOXED value left behind.
 * From these it tells whether the call returned, exited with a fatal message, or was replaced by a
 * tool. Other tests cover is_active, probe_program, the no-network forwarder, signal handoff
 * through SupervisorLink and join_supervisor, and inspect_host_path.
 */
#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <fstream>
#include <sstream>

#include "sandbox/sandbox_command.h"
#include "sandbox/supervisor.h"
#include "session/session_paths.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, so the
// tests can compare captured standard error directly with "".
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Splits on '\n' with getline, so a trailing line feed adds no empty last element. Because the
// scripts write one argument per line, the result maps one-to-one onto the recorded argv entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A private PATH directory for stand-in sandbox tools, and a directory where the
// stand-ins record how they were called.
class SandboxProcessTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so pattern holds the created directory afterwards. The
  // ASSERT stops SetUp when creation fails, before any member path is set.
  void SetUp() override {
    char pattern[] = "/tmp/tavo-sandbox-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    bin_ = root_ / "bin";
    record_ = root_ / "record";
    fs::create_directories(bin_);
    fs::create_directories(record_);
  }
  // Uses the error_code overload so cleanup never throws from TearDown, even when a test already
  // removed part of the tree.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A stand-in that answers the probe with `version_status` and, when run for real,
  // records its arguments (one per line) and its environment, then exits 0.
  void install_stand_in(const std::string& name, int version_status = 0, bool vanish_after_probe = false,
                        int run_status = 0) {
    // The generated script treats a first argument of "--version" as the probe, answering with
    // version_status, optionally after deleting itself. Any other call writes each argument on its
    // own line to record_/<name>.args and the env output to <name>.env, then exits with
    // run_status. For example, ("bwrap", 0, true) answers one probe and then no longer exists, so
    // a later exec of it fails with ENOENT.
    const fs::path path = bin_ / name;
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "if [ \"$1\" = \"--version\" ]; then\n"
        << (vanish_after_probe ? "  /bin/rm -f \"$0\"\n" : "") << "  echo " << name << " 1.0\n"
        << "  exit " << version_status << "\n"
        << "fi\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (record_ / name).string() << ".args'\n"
        << "/usr/bin/env > '" << (record_ / name).string() << ".env'\n"
        << "exit " << run_status << "\n";
    out.close();
    // owner_all gives the owner read, write and execute. The execute bit is what lets a PATH
    // lookup run the script.
    fs::permissions(path, fs::perms::owner_all);
  }

  struct Outcome {
    int status = -1;         // exit status, or -1 when not a normal exit
    std::string err;         // standard error
    bool returned = false;   // enter_sandbox returned to its caller
    std::string marker;      // TAVO_SANDBOXED after a return ("<unset>" when unset)
  };

  // Runs enter_sandbox in a child process with the given environment changes.
  Outcome run_enter(const SandboxConfig& config, const std::vector<std::pair<std::string, const char*>>& env,
                    const std::vector<std::string>& arguments = {"tavo", "-i"},
                    const std::string& model_url = "http://127.0.0.1:9") {
    // In the child, stderr is redirected to a file, PATH points only at bin_ and TAVO_SANDBOXED is
    // cleared before the caller's changes apply; a nullptr value means unset. If enter_sandbox
    // returns, the child saves the marker and exits 42. If it is replaced by a tool, the status is
    // the tool's, and a fatal path reports its own status.
    const fs::path err_path = root_ / "stderr";
    const fs::path marker_path = root_ / "marker";
    // Flushing before fork keeps output buffered in the parent from being written a second time by
    // the child.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDERR_FILENO);
      ::setenv("PATH", bin_.c_str(), 1);
      ::unsetenv("TAVO_SANDBOXED");
      for (const auto& [name, value] : env) {
        if (value == nullptr) {
          ::unsetenv(name.c_str());
        } else {
          ::setenv(name.c_str(), value, 1);
        }
      }
      // This program path is what the recorded arguments are expected to show right after "--".
      enter_sandbox(config, "/opt/tavo/bin/tavo", arguments, model_url);
      const char* marker = std::getenv("TAVO_SANDBOXED");
      std::ofstream(marker_path) << (marker ? marker : "<unset>");
      ::_exit(42);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome outcome;
    // A death by signal maps to -1, so it can never be mistaken for 0 or for the 42 that marks a
    // return.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.err = slurp(err_path);
    outcome.returned = outcome.status == 42;
    if (outcome.returned) outcome.marker = slurp(marker_path);
    return outcome;
  }

  static SandboxConfig config_with(std::string backend, bool enabled = true) {
    SandboxConfig config;
    config.enabled = enabled;
    config.backend = std::move(backend);
    return config;
  }

  fs::path root_, bin_, record_;
};

// Only an enabled config whose backend is exactly "off" is inactive. The comparison is
// case-sensitive, so "OFF" still counts as active.
TEST(SandboxIsActive, EnabledAndBackendNotExactlyOff) {
  struct Case {
    bool enabled;
    const char* backend;
    bool expected;
  };
  const Case cases[] = {{true, "auto", true},  {true, "off", false},  {false, "auto", false},
                        {true, "OFF", true},   {true, "bwrap", true}, {false, "off", false}};
  for (const auto& c : cases) {
    SandboxConfig config;
    config.enabled = c.enabled;
    config.backend = c.backend;
    EXPECT_EQ(is_active(config), c.expected) << c.enabled << " " << c.backend;
  }
}

// TAVO_SANDBOXED being set at all, even to "", means enter_sandbox must return at once; a disabled
// or "off" config must return too. The marker staying as given shows the call did not set it, and
// the empty record directory shows no script ran.
TEST_F(SandboxProcessTest, NothingHappensWhenMarkedDisabledOrOff) {
  install_stand_in("nsjail");
  install_stand_in("bwrap");
  struct Case {
    SandboxConfig config;
    std::vector<std::pair<std::string, const char*>> env;
    const char* marker_after;
  };
  const Case cases[] = {
      {config_with("auto"), {{"TAVO_SANDBOXED", "1"}}, "1"},
      {config_with("auto"), {{"TAVO_SANDBOXED", ""}}, ""},  // set, even empty
      {config_with("auto", false), {}, "<unset>"},
      {config_with("off"), {}, "<unset>"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run_enter(c.config, c.env);
    EXPECT_TRUE(outcome.returned) << c.config.backend;
    EXPECT_EQ(outcome.marker, c.marker_after) << c.config.backend;
    EXPECT_EQ(outcome.err, "");
  }
  // No probe ran and nothing was executed.
  EXPECT_TRUE(fs::is_empty(record_));
}

// No scripts are installed, so neither tool is found in PATH and each case must exit with status
// 1. For auto, the nsjail failure is only a notice and the bwrap failure is the fatal one. Backend
// names match case-sensitively, so "NSJAIL" and "" are reported as unknown.
TEST_F(SandboxProcessTest, FatalTextsWhenNoBackendCanBeUsed) {
  struct Case {
    const char* backend;
    const char* err;
  };
  const Case cases[] = {
      {"nsjail", "[tavo] Fatal: sandbox unavailable (nsjail binary not found in PATH), exiting\n"},
      {"bwrap", "[tavo] Fatal: sandbox unavailable (bwrap: bwrap binary not found in PATH), exiting\n"},
      {"auto",
       "[tavo] nsjail not available: nsjail binary not found in PATH\n"
       "[tavo] Fatal: sandbox unavailable (bwrap: bwrap binary not found in PATH), exiting\n"},
      {"NSJAIL",
       "[tavo] Fatal: sandbox unavailable (unknown sandbox backend \"NSJAIL\"; use auto, nsjail, bwrap or off), "
       "exiting\n"},
      {"", "[tavo] Fatal: sandbox unavailable (unknown sandbox backend \"\"; use auto, nsjail, bwrap or off), exiting\n"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run_enter(config_with(c.backend), {});
    EXPECT_EQ(outcome.status, 1) << c.backend;
    EXPECT_EQ(outcome.err, c.err) << c.backend;
  }
}

// The unknown name is refused before any probe, so even though both tools exist, no nsjail record
// appears.
TEST_F(SandboxProcessTest, UnknownBackendIsRefusedEvenWhenToolsExist) {
  install_stand_in("nsjail");
  install_stand_in("bwrap");
  const Outcome outcome = run_enter(config_with("firejail"), {});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "[tavo] Fatal: sandbox unavailable (unknown sandbox backend \"firejail\"; use auto, nsjail, bwrap or "
            "off), exiting\n");
  EXPECT_FALSE(fs::exists(record_ / "nsjail.args"));
}

// A probe exiting 1 still counts as nsjail being present. HOME points at a fresh path while
// TAVO_HOME and TMPDIR are unset, so the data directory is expected under HOME/.tavo. The expected
// argv starts with "--mode execve" and ends with "--", the program path and the arguments after
// argv[0].
TEST_F(SandboxProcessTest, NsjailRunsTheProgramWithItsArgumentsAndEnvironment) {
  install_stand_in("nsjail", /*version_status=*/1);  // a failing probe still counts as started
  install_stand_in("bwrap");
  const std::string home = (root_ / "home").string();
  const Outcome outcome =
      run_enter(config_with("auto"), {{"HOME", home.c_str()}, {"TAVO_HOME", nullptr}, {"TMPDIR", nullptr},
                                       {"DEEPSEEK_API_KEY", "sk-test"}},
                {"tavo", "-i", "--tui"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const auto args = lines_of(slurp(record_ / "nsjail.args"));
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(args[0], "--mode");
  EXPECT_EQ(args[1], "execve");
  // The last four recorded arguments: "--", the program path, then "-i" and "--tui", with "tavo"
  // from argv[0] dropped.
  const std::vector<std::string> tail(args.end() - 4, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--", "/opt/tavo/bin/tavo", "-i", "--tui"}));
  // The data directory, this project's sessions directory and the history file were
  // created before the tool started: only those two are bound writable.
  const std::string sessions = home + "/.tavo/projects/" + encode_project_dir(fs::current_path());
  EXPECT_TRUE(fs::is_directory(sessions));
  EXPECT_TRUE(fs::is_regular_file(fs::path(home) / ".tavo" / "history"));
  // Each bind is recorded as one "source:destination" argument with both sides equal.
  for (const std::string& pair : {home + "/.tavo:" + home + "/.tavo", sessions + ":" + sessions,
                                 home + "/.tavo/history:" + home + "/.tavo/history"}) {
    EXPECT_NE(std::find(args.begin(), args.end(), pair), args.end()) << pair;
  }
  const std::string env = slurp(record_ / "nsjail.env");
  // The child's environment must carry the sandbox marker, and the API key must pass through
  // unchanged.
  EXPECT_NE(env.find("TAVO_SANDBOXED=1\n"), std::string::npos);
  EXPECT_NE(env.find("DEEPSEEK_API_KEY=sk-test\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(record_ / "bwrap.args"));
}

// With only bwrap present, auto prints the nsjail notice and then runs bwrap. Its recorded argv
// starts with "--dev" and ends with the last program argument "-i".
TEST_F(SandboxProcessTest, AutoFallsBackToBwrapWithANotice) {
  install_stand_in("bwrap");
  const Outcome outcome = run_enter(config_with("auto"), {});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "[tavo] nsjail not available: nsjail binary not found in PATH\n");
  const auto args = lines_of(slurp(record_ / "bwrap.args"));
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.front(), "--dev");
  EXPECT_EQ(args.back(), "-i");
  EXPECT_NE(slurp(record_ / "bwrap.env").find("TAVO_SANDBOXED=1\n"), std::string::npos);
}

// An explicit bwrap leaves stderr empty and produces no nsjail record, so nsjail was neither
// probed nor run.
TEST_F(SandboxProcessTest, ExplicitBwrapDoesNotProbeNsjail) {
  install_stand_in("nsjail");
  install_stand_in("bwrap");
  const Outcome outcome = run_enter(config_with("bwrap"), {});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(fs::exists(record_ / "bwrap.args"));
  EXPECT_FALSE(fs::exists(record_ / "nsjail.args"));
}

// The probe succeeds but the exec that follows fails. The child must not return (status 42) and
// must report "exec(bwrap) failed: " followed by the system error text.
TEST_F(SandboxProcessTest, FailedReplacementIsReportedWithAFailureStatus) {
  // The stand-in answers the probe and then disappears, so the replacement fails.
  install_stand_in("bwrap", 0, /*vanish_after_probe=*/true);
  const Outcome outcome = run_enter(config_with("bwrap"), {});
  EXPECT_NE(outcome.status, 0);
  EXPECT_FALSE(outcome.returned);
  EXPECT_EQ(outcome.err, "exec(bwrap) failed: No such file or directory\n");
}

// probe_program runs in the test process itself, so PATH is saved in a spare variable and restored
// afterwards. An exit status of 7 still counts as true; only a program that cannot be found gives
// false.
TEST_F(SandboxProcessTest, ProbeCountsOnlyWhetherTheProgramStarted) {
  install_stand_in("nsjail", 7);
  ::setenv("TAVO_TEST_SAVED_PATH", std::getenv("PATH"), 1);
  ::setenv("PATH", bin_.c_str(), 1);
  EXPECT_TRUE(probe_program("nsjail"));
  EXPECT_FALSE(probe_program("bwrap"));
  ::setenv("PATH", std::getenv("TAVO_TEST_SAVED_PATH"), 1);
  ::unsetenv("TAVO_TEST_SAVED_PATH");
}

// Runs once with a tool exit of 0 and once with 3, reinstalling the script each time, to show the
// forwarder passes on the tool's status. Without network, the argv must hold --die-with-parent and
// --unshare-net. TAVO_MODEL_SOCKET must name a socket whose directory is bound read-only, and that
// directory must be gone after the run.
TEST_F(SandboxProcessTest, WithoutNetworkTheSandboxRunsUnderAForwarderThatKeepsItsStatus) {
  for (const int run_status : {0, 3}) {
    install_stand_in("bwrap", 0, false, run_status);
    SandboxConfig config = config_with("bwrap");
    config.allow_network = false;
    const Outcome outcome = run_enter(config, {{"TAVO_HOME", (root_ / "data").c_str()}});
    EXPECT_EQ(outcome.status, run_status) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const auto args = lines_of(slurp(record_ / "bwrap.args"));
    ASSERT_FALSE(args.empty());
    EXPECT_NE(std::find(args.begin(), args.end(), "--die-with-parent"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "--unshare-net"), args.end());
    const auto env = lines_of(slurp(record_ / "bwrap.env"));
    const auto socket = std::find_if(env.begin(), env.end(),
                                     [](const std::string& line) { return line.rfind("TAVO_MODEL_SOCKET=", 0) == 0; });
    ASSERT_NE(socket, env.end());
    // Takes everything after the first '=' in the "TAVO_MODEL_SOCKET=..." line as the socket path.
    const fs::path socket_path = socket->substr(socket->find('=') + 1);
    const std::string dir = socket_path.parent_path().string();
    const std::vector<std::string> needle = {"--ro-bind", dir, dir};
    // std::search looks for "--ro-bind", dir, dir as three consecutive arguments.
    const auto bind = std::search(args.begin(), args.end(), needle.begin(), needle.end());
    EXPECT_NE(bind, args.end()) << dir;
    EXPECT_FALSE(fs::exists(dir));  // removed once the sandbox ended
  }
}

TEST_F(SandboxProcessTest, WithoutNetworkTheModelUrlMustNameAHost) {
  install_stand_in("bwrap");
  SandboxConfig config = config_with("bwrap");
  config.allow_network = false;
  const Outcome outcome = run_enter(config, {}, {"tavo"}, "ftp://example.com");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "[tavo] Fatal: sandbox unavailable (model endpoint ftp://example.com is not an http:// or https:// "
            "URL), exiting\n");
  EXPECT_FALSE(fs::exists(record_ / "bwrap.args"));
}

// Waits up to 30 s for `pid` to end; kills it when it does not.
std::optional<int> wait_for_end(pid_t pid) {
  int status = 0;
  const auto end_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end_by) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

// This script writes its PID to a temporary file and renames it into place, so the parent never
// reads a half-written PID. PATH adds /usr/bin:/bin for mv and sleep. For both network settings,
// the tool must have the listed signals ignored, and a SIGTERM to the forked parent must kill it
// by that signal and take the tool down with it.
TEST_F(SandboxProcessTest, ASignalBeforeTheProgramInsideJoinedEndsTheSandbox) {
  // A stand-in that never joins: it reports when it runs, then waits.
  const fs::path ready = record_ / "ready";
  {
    std::ofstream out(bin_ / "bwrap");
    out << "#!/bin/sh\n"
        << "if [ \"$1\" = \"--version\" ]; then exit 0; fi\n"
        << "echo $$ > \"" << ready.string() << ".tmp\"; mv \"" << ready.string() << ".tmp\" \"" << ready.string()
        << "\"\n"
        << "while :; do sleep 0.05; done\n";
  }
  fs::permissions(bin_ / "bwrap", fs::perms::owner_all);
  for (const bool network : {true, false}) {
    fs::remove(ready);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
      ::unsetenv("TAVO_SANDBOXED");
      ::setenv("TAVO_HOME", (root_ / "data").c_str(), 1);
      SandboxConfig config = config_with("bwrap");
      config.allow_network = network;
      enter_sandbox(config, "/opt/tavo/bin/tavo", {"tavo"}, "http://127.0.0.1:9");
      ::_exit(42);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(ready));
    const pid_t stand_in = std::stoi(slurp(ready));
    // The sandbox tool ignores what is meant for the program inside.
    const std::string proc_status = slurp("/proc/" + std::to_string(stand_in) + "/status");
    const auto at = proc_status.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    // SigIgn in /proc/<pid>/status is a hex mask after the 8-character "SigIgn:\t" label, and bit
    // signal-1 marks an ignored signal. For example, SIGTERM (15) is bit 14.
    const unsigned long long ignored = std::stoull(proc_status.substr(at + 8, 16), nullptr, 16);
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1}) {
      EXPECT_NE(ignored & (1ULL << (signal - 1)), 0u) << signal;
    }
    ::kill(pid, SIGTERM);
    const auto status = wait_for_end(pid);
    ASSERT_TRUE(status.has_value()) << "the parent did not end after SIGTERM";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << network;
    // kill with signal 0 only checks whether the process exists, so a nonzero result means the
    // tool is gone.
    EXPECT_NE(::kill(stand_in, 0), 0) << network;  // the sandbox went with it
  }
}

// The child copies the state inside the sandbox: both signals ignored and kControlVariable holding
// inside_fd. join_supervisor must remove the variable (otherwise the child exits 3) and restore
// default handling. The parent closes its own inside end, polls outside_fd for up to 30 s for a
// process handle, then signals through it. A death by SIGUSR1 shows the ignore disposition was
// reset.
TEST(SupervisorLink, TheProgramInsideRestoresItsSignalsAndReceivesThoseSentToTheParent) {
  auto link = SupervisorLink::open({SIGTERM, SIGUSR1});
  ASSERT_TRUE(link.ok()) << link.error();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // As the sandbox tool leaves it: both ignored, the channel named in the environment.
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGUSR1, SIG_IGN);
    ::setenv(kControlVariable, std::to_string(link.value().inside_fd()).c_str(), 1);
    join_supervisor();
    if (std::getenv(kControlVariable) != nullptr) ::_exit(3);
    for (;;) ::pause();
  }
  link.value().close_inside();
  UniqueFd handle;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!handle && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{link.value().outside_fd(), POLLIN, 0};
    if (::poll(&fd, 1, 100) > 0) handle = link.value().receive_handle();
  }
  ASSERT_TRUE(handle);
  // Calls pidfd_send_signal through syscall with no siginfo and flags 0, aiming the signal at the
  // handle received over the link.
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, handle.get(), SIGUSR1, nullptr, 0), 0);
  const auto status = wait_for_end(pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGUSR1);
}

// With the variable unset, and again with a non-numeric value, join_supervisor must return without
// waiting, and the variable must end up unset.
TEST(SupervisorLink, NothingHappensWithoutAParentThatWaits) {
  ::unsetenv(kControlVariable);
  join_supervisor();
  ::setenv(kControlVariable, "not a number", 1);
  join_supervisor();
  EXPECT_EQ(std::getenv(kControlVariable), nullptr);
}

// The symlink is inspected without being followed. Its kind is Symlink and link_target is the raw
// relative text, while a missing name reports Missing.
TEST(SandboxHostInspection, SeesLinksAndDirectories) {
  char pattern[] = "/tmp/tavo-host-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  fs::create_directory(root / "dir");
  fs::create_symlink("dir", root / "link");
  EXPECT_EQ(inspect_host_path((root / "dir").string()).kind, HostEntry::Kind::Directory);
  const HostEntry link = inspect_host_path((root / "link").string());
  EXPECT_EQ(link.kind, HostEntry::Kind::Symlink);
  EXPECT_EQ(link.link_target, "dir");
  EXPECT_EQ(inspect_host_path((root / "none").string()).kind, HostEntry::Kind::Missing);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavo
