/*
 * Tests run_process, which starts an argument vector and returns either a ProcessResult or a
 * ProcessFailure. A ProcessResult holds the end reason, the exit code or terminating signal, and a
 * bounded capture of each output stream. Most cases go through run_ok, which wraps a command in
 * bash -c. Lifetime cases have the shell write a background job's pid into the fixture's per-test
 * directory; read_pid and dies_soon then poll /proc to show the runner killed the whole process
 * group. BoundedCapture and full_output_length are also checked directly on their head/tail
 * truncation arithmetic.
 */
#include "tools/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/process_group_registry.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

// Returns an empty ProcessResult on failure, so the caller's later expectations fail instead of
// the test crashing on a bad variant access.
ProcessResult run_ok(const std::string& command, const ProcessOptions& options = {}) {
  auto outcome = run_process({"bash", "-c", command}, options);
  if (auto* failure = std::get_if<ProcessFailure>(&outcome)) {
    ADD_FAILURE() << "process failed: " << failure->message;
    return {};
  }
  return std::move(std::get<ProcessResult>(outcome));
}

// True when the process is gone or only a zombie waiting for its new parent.
bool process_is_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // No stat file means the pid has already been reaped.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The state letter follows the last ')', since the command name inside the parentheses may
  // itself hold ')' or spaces. For "123 (sleep) Z 1", close is 10 and index 12 holds 'Z'.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// Up to 1000 polls 10 ms apart, about ten seconds, so a slow machine still has time to deliver the
// kill.
bool dies_soon(pid_t pid) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (process_is_dead(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The shell may not have created or finished writing the file yet, so this retries until it reads
// a positive pid. It returns 0 after about ten seconds, and callers assert against that.
pid_t read_pid(const std::filesystem::path& file) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

class ProcessRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep parallel test binaries and tests from sharing a directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("tavo_runner_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ProcessRunnerTest, CollectsBothStreamsAndTheExitCode) {
  struct Case {
    std::string command;
    std::string out;
    std::string err;
    int exit_code;
  };
  // Covers separate streams, output with no trailing newline, the largest exit status, and bytes
  // that are not valid UTF-8.
  const Case cases[] = {
      {"echo a; echo b >&2; exit 3", "a\n", "b\n", 3},
      {"printf x", "x", "", 0},
      {"exit 255", "", "", 255},
      {"printf '\\xff\\xfe'", "\xff\xfe", "", 0},  // bytes come back untouched
  };
  for (const Case& c : cases) {
    const ProcessResult result = run_ok(c.command);
    EXPECT_EQ(result.end, ProcessEnd::kCompleted) << c.command;
    EXPECT_EQ(result.standard_output.bytes(), c.out) << c.command;
    EXPECT_EQ(result.standard_error.bytes(), c.err) << c.command;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.command;
    EXPECT_FALSE(result.term_signal.has_value()) << c.command;
  }
}

TEST_F(ProcessRunnerTest, ChildEndedBySignalHasNoExitCode) {
  // The shell signals itself, so the wait status reports a signal and not an exit.
  const ProcessResult result = run_ok("kill -TERM $$");
  EXPECT_FALSE(result.exit_code.has_value());
  EXPECT_EQ(result.term_signal, SIGTERM);
}

// Start errors come back with stage kStart and the system error text: one for a missing program
// and one for a file that lacks execute permission.
TEST_F(ProcessRunnerTest, MissingProgramIsAStartFailure) {
  auto outcome = run_process({"tavo-no-such-program-xyz"}, {});
  auto* failure = std::get_if<ProcessFailure>(&outcome);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->stage, ProcessFailureStage::kStart);
  EXPECT_EQ(failure->message, "No such file or directory");

  const std::filesystem::path not_executable = dir_ / "plain.txt";
  std::ofstream(not_executable) << "x";
  outcome = run_process({not_executable.string()}, {});
  failure = std::get_if<ProcessFailure>(&outcome);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->message, "Permission denied");
}

TEST_F(ProcessRunnerTest, InheritsEnvironmentAndWorkingDirectory) {
  ::setenv("TAVO_RUNNER_PROBE", "probe value", 1);
  const ProcessResult result = run_ok("printf '%s|%s' \"$TAVO_RUNNER_PROBE\" \"$PWD\"");
  ::unsetenv("TAVO_RUNNER_PROBE");
  EXPECT_EQ(result.standard_output.bytes(),
            "probe value|" + std::filesystem::current_path().string());
}

TEST_F(ProcessRunnerTest, BrokenPipeEndsTheWriterInsteadOfLooping) {
  // The calling program may ignore SIGPIPE; the child must get the default action
  // back, or `yes` would spin on write errors until the limit.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous = {};
  // Saves the previous disposition so it can be restored right after the run, whatever the test
  // process had before.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  ProcessOptions options;
  options.time_limit = 20s;
  // head stops after three bytes ("y\ny"), so yes gets SIGPIPE, and bash reports it in PIPESTATUS
  // as 141. The 20 s limit bounds the run if yes kept looping instead.
  const ProcessResult result = run_ok("yes | head -c 3; echo \" ${PIPESTATUS[0]}\"", options);
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(result.end, ProcessEnd::kCompleted);
  EXPECT_EQ(result.standard_output.bytes(), "y\ny 141\n");
}

TEST_F(ProcessRunnerTest, DrainsOutputLargerThanAPipeOnBothStreams) {
  // 8 MiB on each stream, written alternately: a runner reading one pipe after
  // the other would deadlock here.
  const ProcessResult result =
      run_ok("for i in $(seq 1 8); do head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; done");
  EXPECT_EQ(result.end, ProcessEnd::kCompleted);
  // 8u << 20 is 8388608. The size of bytes() matches total_bytes, so nothing was omitted under the
  // default capture limits.
  EXPECT_EQ(result.standard_output.total_bytes(), 8u << 20);
  EXPECT_EQ(result.standard_error.total_bytes(), 8u << 20);
  EXPECT_EQ(result.standard_output.bytes().size(), 8u << 20);
  EXPECT_EQ(result.exit_code, 0);
}

TEST_F(ProcessRunnerTest, KeepsHeadAndTailOfARunawayOutput) {
  ProcessOptions options;
  options.capture_head_bytes = 1000;
  options.capture_tail_bytes = 500;
  // 100000 'a' plus "END" is 100003 bytes. The first 1000 and last 500 are kept and 98503 are
  // omitted, so the tail is 497 'a' followed by "END".
  const ProcessResult result =
      run_ok("head -c 100000 /dev/zero | tr '\\0' a; printf END", options);
  const std::string text = result.standard_output.bytes();
  EXPECT_EQ(result.standard_output.total_bytes(), 100003u);
  EXPECT_EQ(result.standard_output.omitted_bytes(), 100003u - 1500u);
  EXPECT_EQ(text, std::string(1000, 'a') + "\n[... 98503 bytes of output omitted ...]\n" +
                      std::string(497, 'a') + "END");
}

TEST_F(ProcessRunnerTest, TimeLimitKillsTheWholeGroup) {
  const auto pid_file = dir_ / "grandchild.pid";
  ProcessOptions options;
  // Long enough for the script to get to its second sleep even on a loaded machine.
  options.time_limit = 3s;
  const auto start = std::chrono::steady_clock::now();
  // The background sleep has its streams sent to /dev/null, so only the foreground sleep keeps the
  // run going until the 3 s limit. The pid file lets the test check that the grandchild died with
  // the group.
  const ProcessResult result =
      run_ok("sleep 60 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'; echo before; sleep 60",
             options);
  // 30 s is far below the 60 s sleep, so passing shows the limit, not the command, ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(result.end, ProcessEnd::kTimedOut);
  EXPECT_EQ(result.standard_output.bytes(), "before\n");  // written before the kill
  EXPECT_FALSE(result.exit_code.has_value());
  EXPECT_EQ(result.term_signal, SIGKILL);
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(dies_soon(grandchild));
}

TEST_F(ProcessRunnerTest, InterruptKillsTheWholeGroupPromptly) {
  const auto pid_file = dir_ / "grandchild.pid";
  ProcessOptions options;
  options.time_limit = 120s;
  // A shared flag that the runner watches; the 120 s limit ensures only the flag can end this run
  // within 30 s.
  options.cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread interrupter([&] {
    // Waits only until the background job exists, so the interrupt lands while the shell is
    // blocked in wait. The pid it reads is discarded.
    read_pid(pid_file);
    options.cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result =
      run_ok("sleep 60 & echo $! > '" + pid_file.string() + "'; wait", options);
  interrupter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(result.end, ProcessEnd::kInterrupted);
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(dies_soon(grandchild));
}

// A flag set before the start still leads to a SIGKILL and an empty capture, and the run ends as
// kInterrupted.
TEST_F(ProcessRunnerTest, FlagAlreadySetEndsTheRunWithoutWaitingForTheCommand) {
  ProcessOptions options;
  options.cancel = std::make_shared<std::atomic<bool>>(true);
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = run_ok("sleep 30; echo finished", options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(result.end, ProcessEnd::kInterrupted);
  EXPECT_EQ(result.standard_output.bytes(), "");
  EXPECT_FALSE(result.exit_code.has_value());
  EXPECT_EQ(result.term_signal, SIGKILL);
}

TEST_F(ProcessRunnerTest, BackgroundWriterHoldsTheCallOnlyUnderTheOutputRule) {
  const auto pid_file = dir_ / "grandchild.pid";
  const auto script_pid_file = dir_ / "script.pid";
  const std::string command = "echo $$ > '" + script_pid_file.string() + "'; sleep 60 & echo $! > '" +
                              pid_file.string() + "'; echo done";

  // The writer keeps the output open: the call lasts until the limit.
  ProcessOptions options;
  options.time_limit = 3s;
  // The background sleep inherits stdout, so the output stays open after the script exits, and
  // this rule keeps waiting until the 3 s limit.
  options.completion = CompletionRule::kExitAndOutputClosed;
  ProcessResult result = run_ok(command, options);
  EXPECT_EQ(result.end, ProcessEnd::kTimedOut);
  pid_t writer = read_pid(pid_file);
  ASSERT_GT(writer, 0);
  EXPECT_TRUE(dies_soon(writer));

  // Under the exit rule the script's own end counts. The call is interrupted once the
  // script is gone: its status and output stand, and the leftover writer is killed.
  std::filesystem::remove(pid_file);
  std::filesystem::remove(script_pid_file);
  options.time_limit = 120s;
  options.completion = CompletionRule::kExit;
  options.cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread interrupter([&] {
    const pid_t script = read_pid(script_pid_file);
    // Waits until the script is a zombie or gone, so the flag is set only after its exit has
    // happened; dies_soon counts a zombie as dead.
    if (script > 0) (void)dies_soon(script);
    options.cancel->store(true);
  });
  result = run_ok(command, options);
  interrupter.join();
  EXPECT_EQ(result.end, ProcessEnd::kCompleted);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_output.bytes(), "done\n");
  writer = read_pid(pid_file);
  ASSERT_GT(writer, 0);
  EXPECT_TRUE(dies_soon(writer));
}

TEST_F(ProcessRunnerTest, BackgroundJobsEndWithTheRunThatStartedThem) {
  // Two runs each leave a job behind; ending the first run's groups leaves the other's.
  const ProcessGroupOwner first = new_process_group_owner();
  const ProcessGroupOwner second = new_process_group_owner();
  ASSERT_NE(first, second);
  std::vector<pid_t> jobs;
  for (const ProcessGroupOwner owner : {first, second}) {
    const auto pid_file = dir_ / ("job" + std::to_string(owner) + ".pid");
    ProcessOptions options;
    options.group_owner = owner;
    // The job's output goes to /dev/null, so the run completes at once while the sleep lives on in
    // the owner's group.
    ProcessResult result = run_ok("sleep 60 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'", options);
    EXPECT_EQ(result.end, ProcessEnd::kCompleted);
    jobs.push_back(read_pid(pid_file));
    ASSERT_GT(jobs.back(), 0);
  }

  end_process_groups_of(first);
  // Checked at once with no polling, so this relies on the job being gone or a zombie by the time
  // end_process_groups_of returns.
  EXPECT_TRUE(process_is_dead(jobs[0]));
  EXPECT_FALSE(process_is_dead(jobs[1]));
  end_process_groups_of(second);
  EXPECT_TRUE(process_is_dead(jobs[1]));
}

TEST(BoundedCapture, KeepsEverythingWithinTheLimits) {
  // Arguments are head and tail sizes. "abc" plus "defg" is 7 = 4 + 3, so all is kept. Adding "h"
  // makes 8: "abcd" and "fgh" stay and "e" is omitted.
  BoundedCapture capture(4, 3);
  capture.append("abc");
  capture.append("defg");
  EXPECT_EQ(capture.bytes(), "abcdefg");
  EXPECT_EQ(capture.omitted_bytes(), 0u);
  capture.append("h");
  EXPECT_EQ(capture.total_bytes(), 8u);
  EXPECT_EQ(capture.omitted_bytes(), 1u);
  EXPECT_EQ(capture.bytes(), "abcd\n[... 1 bytes of output omitted ...]\nfgh");
}

TEST(BoundedCapture, NeverSplitsACharacterAtEitherCut) {
  // "é" is two bytes, "€" three: the head ends inside "é", the tail starts inside "€".
  BoundedCapture capture(4, 5);
  capture.append("abc\xC3\xA9" "0123456789" "\xE2\x82\xAC" "xyz");
  EXPECT_EQ(capture.total_bytes(), 21u);
  EXPECT_EQ(capture.bytes(), "abc\n[... 15 bytes of output omitted ...]\nxyz");
}

TEST(BoundedCapture, LongStreamsStayBounded) {
  BoundedCapture capture(10, 10);
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 1000; ++i) capture.append(chunk);
  capture.append("0123456789");
  EXPECT_EQ(capture.total_bytes(), 4096u * 1000u + 10u);
  // 4096010 bytes minus 10 of head and 10 of tail leaves 4095990 omitted; the tail is exactly the
  // last append.
  EXPECT_EQ(capture.bytes(), std::string(10, 'x') + "\n[... 4095990 bytes of output omitted ...]\n0123456789");
}

TEST(BoundedCapture, TextSizeIsTheLengthOfTheKeptText) {
  const std::vector<std::string> inputs = {"", "abc", "abcdefgh", "abc\xC3\xA9" "0123456789" "\xE2\x82\xAC" "xyz",
                                           std::string(100000, 'z')};
  for (const std::string& input : inputs) {
    BoundedCapture capture(4, 5);
    capture.append(input);
    // text_size must count the omission marker too, for empty, fitting, cut and multi-byte input.
    EXPECT_EQ(capture.text_size(), capture.bytes().size()) << input.size();
  }
}

// The expected values show what full_output_length returns. It gives nullopt when neither stream
// lost bytes. Otherwise it gives the text length with each stream's kept text, marker included,
// swapped for all the bytes the stream wrote. For 1000 bytes of stdout, (16 + marker + 16) + 0 + 7
// becomes 1000 + 7.
TEST(FullOutputLength, CountsEveryByteTheChildWrote) {
  struct Case {
    const char* script;
    std::optional<std::uint64_t> expected_extra;  // over the text built from the captures
  };
  // Each stream keeps 16 bytes of head and 16 of tail.
  const Case cases[] = {
      {"printf 'short'; printf 'err' >&2", std::nullopt},
      {"head -c 1000 /dev/zero | tr '\\0' a", 1000},
      {"head -c 1000 /dev/zero | tr '\\0' a; head -c 500 /dev/zero | tr '\\0' b >&2", 1500},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    options.capture_head_bytes = 16;
    options.capture_tail_bytes = 16;
    ProcessOutcome outcome = run_process({"bash", "-c", c.script}, options);
    ASSERT_TRUE(std::holds_alternative<ProcessResult>(outcome)) << c.script;
    const ProcessResult& result = std::get<ProcessResult>(outcome);
    // A text made of both streams and seven bytes of its own.
    const std::uint64_t text = result.standard_output.bytes().size() + result.standard_error.bytes().size() + 7;
    const std::optional<std::uint64_t> full = full_output_length(text, result);
    if (!c.expected_extra) {
      EXPECT_FALSE(full.has_value()) << c.script;
    } else {
      EXPECT_EQ(full, *c.expected_extra + 7) << c.script;
    }
  }
}

}  // namespace
}  // namespace tavo
