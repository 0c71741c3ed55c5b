/*
 * Tests BashTool and the choice of its time limit. BashToolTest cases run under a fresh temporary
 * HOME that SetUp installs and TearDown removes. Each run gets a context rooted at /tmp with its
 * own unset cancel flag. The tests cover argument and policy errors, which come back as failed
 * results, and how output and exit codes are assembled. They also cover time limits and
 * interrupts, and the shared recent_command_durations history, which tests fill with 1234ns so
 * that any stray record shows. choose_bash_time_limit is checked directly against a local
 * CommandDurationHistory.
 */
#include "tools/bash_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <thread>

namespace tavo {
namespace {

using namespace std::chrono_literals;

// `bash -l` reads the user's start-up files; an empty home keeps the tests
// independent of whatever the machine's profile does (and fast).
class BashToolTest : public ::testing::Test {
 protected:
  // The directory name carries the process id, so concurrent test processes never share a home;
  // setenv's last argument 1 overwrites any existing HOME.
  void SetUp() override {
    const char* home = std::getenv("HOME");
    if (home != nullptr) saved_home_ = home;
    home_ = std::filesystem::temp_directory_path() / ("tavo_bash_home_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // An unset saved_home_ means HOME was absent at SetUp, so it is removed again rather than set
    // to something new.
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
    std::filesystem::remove_all(home_);
  }

  std::filesystem::path home_;

 private:
  std::optional<std::string> saved_home_;
};

// The cancel flag is shared so that another thread can set it while execute runs, as the interrupt
// test does.
ToolContext make_context() {
  ToolContext context;
  context.root = "/tmp";
  context.cancel = std::make_shared<std::atomic<bool>>(false);
  return context;
}

TEST(BashTool, Flags) {
  BashTool tool;
  EXPECT_EQ(tool.name(), "Bash");
  EXPECT_TRUE(tool.is_mutating());
  EXPECT_FALSE(tool.skip_repeat_check());
  EXPECT_FALSE(tool.is_plan_action());
  EXPECT_FALSE(tool.is_sub_agent());
}

// A JSON array has no `command` field, so the ok result proves the disabled check runs before any
// argument parsing; the message carries no exit code and clean_output is false.
TEST_F(BashToolTest, DisabledToolAnswersWithoutReadingArguments) {
  ToolContext context = make_context();
  context.disable_bash = true;
  auto result = BashTool().execute(Json::array(), context);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->output, "Error: Bash tool is disabled by configuration.");
  EXPECT_FALSE(result->exit_code.has_value());
  EXPECT_FALSE(result->clean_output);
}

// Parse errors come before the blank and policy checks. The `timeout: "x"` case reports the type
// error even though `command` is missing, so a bad timeout outranks a missing command.
// Non-breaking and ideographic spaces count as blank, and the prefix check ignores case and
// leading spaces.
TEST_F(BashToolTest, ArgumentAndPolicyErrors) {
  struct Case {
    Json arguments;
    std::string error;
  };
  const Case cases[] = {
      {Json::object(), "missing field `command`"},
      {{{"cmd", "ls"}}, "missing field `command`"},
      {{{"command", 3}}, "invalid type: integer `3`, expected a string"},
      {{{"command", "ls"}, {"timeout", -1}}, "invalid value: integer `-1`, expected u64"},
      {{{"command", "ls"}, {"timeout", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
      {{{"timeout", "x"}}, "invalid type: string \"x\", expected u64"},
      {{{"command", ""}}, "Error: no command provided"},
      {{{"command", " \t\n\u00A0\u3000"}}, "Error: no command provided"},
      {{{"command", ":(){:|:&};:"}},
       "Error: command blocked by bash safety policy (fork bomb pattern)"},
      {{{"command", "  SUDO ls"}},
       "Error: command blocked by bash safety policy (dangerous command prefix)"},
      {{{"command", "rm -rf /tmp/x"}},
       "Error: command blocked by bash safety policy (destructive root delete pattern)"},
  };
  for (const Case& c : cases) {
    auto result = BashTool().execute(c.arguments, make_context());
    ASSERT_FALSE(result.ok()) << c.arguments.dump();
    EXPECT_EQ(result.error(), c.error) << c.arguments.dump();
  }
}

// When both streams have text, stdout and stderr are joined by one blank line. For example, "a\n"
// + "\n" + "b\n" is followed by "\n\n" and the exit line for a nonzero code. A zero exit adds
// nothing, and an invalid byte such as 0xff becomes U+FFFD.
TEST_F(BashToolTest, AssemblesOutputsAndExitCode) {
  struct Case {
    std::string command;
    std::string output;
    std::optional<int> exit_code;
  };
  const Case cases[] = {
      {"echo a; echo b >&2; exit 3", "a\n\nb\n\n\nProcess completed with exit code 3.", 3},
      {"echo only", "only\n", 0},
      {"echo err >&2", "err\n", 0},
      {"true", "", 0},
      {"exit 7", "\n\nProcess completed with exit code 7.", 7},
      {"printf 'a\\xffb'", "a\uFFFDb", 0},
      // The command runs as given; only the check sees it trimmed.
      {"  printf '%s' \"$0\"  ", "bash", 0},
      // Killed by a signal: no exit code, no exit line.
      {"kill -KILL $$", "", std::nullopt},
      {"exit 130", "\n\nProcess completed with exit code 130.", 130},
  };
  for (const Case& c : cases) {
    auto result = BashTool().execute({{"command", c.command}}, make_context());
    ASSERT_TRUE(result.ok()) << c.command << ": " << result.error();
    EXPECT_EQ(result->output, c.output) << c.command;
    EXPECT_EQ(result->exit_code, c.exit_code) << c.command;
    EXPECT_TRUE(result->clean_output) << c.command;
    EXPECT_TRUE(result->display.empty());
  }
}

// The size is the full byte count of the output: 9×2 + 90×3 + 900×4 + 9000×5 + 90000×6 + 100001×7
// = 1288895. This shows that nothing is cut.
TEST_F(BashToolTest, LargeOutputArrivesWhole) {
  auto result = BashTool().execute({{"command", "seq 1 200000"}}, make_context());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->output.size(), 1288895u);
  EXPECT_TRUE(result->output.ends_with("\n199999\n200000\n"));
}

TEST_F(BashToolTest, TimeLimitStopsTheCommandAndDropsItsOutput) {
  // The explicit 1 s timeout decides the limit, so filling the history serves only to prove that
  // no entry is added.
  for (std::size_t i = 0; i < DURATION_HISTORY; ++i) recent_command_durations().record(1234ns);
  const auto start = std::chrono::steady_clock::now();
  auto result = BashTool().execute({{"command", "echo early; sleep 60"}, {"timeout", 1u}}, make_context());
  // Well below the command's own minute, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->output, "[... truncated, command timed out after 1 seconds ...]");
  EXPECT_FALSE(result->exit_code.has_value());
  EXPECT_TRUE(result->clean_output);
  // Nothing is recorded for a stopped command.
  for (auto duration : recent_command_durations().newest_first()) EXPECT_EQ(duration, 1234ns);
}

// An interrupted run reports exit code 130 and replaces its partial output with the interrupt
// note.
TEST_F(BashToolTest, InterruptStopsTheCommandAndIsNotRecorded) {
  // Fill the record with known values so a stray entry would show.
  for (std::size_t i = 0; i < DURATION_HISTORY; ++i) recent_command_durations().record(1234ns);
  ToolContext context = make_context();
  // The flag is set once the command runs, so it is the running command that stops.
  const std::filesystem::path started = home_ / "started";
  // The thread polls every 5 ms for the marker file. It sets the flag after at most 10 s even if
  // the file never appears, so join cannot hang.
  std::thread interrupter([flag = context.cancel, started] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    flag->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  // touch runs after echo, so the marker proves the command is underway before cancellation.
  auto result = BashTool().execute({{"command", "echo partial; touch '" + started.string() + "'; sleep 30"}}, context);
  // Joining before the checks makes sure the flag store has happened.
  interrupter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->output, "[... command interrupted ...]");
  EXPECT_EQ(result->exit_code, 130);
  for (auto duration : recent_command_durations().newest_first()) EXPECT_EQ(duration, 1234ns);
}

// With the history already full, one completed run puts its measured time at the front while the
// size stays at DURATION_HISTORY, so the oldest entry is dropped.
TEST_F(BashToolTest, CompletedCommandIsRecordedNewestFirst) {
  for (std::size_t i = 0; i < DURATION_HISTORY; ++i) recent_command_durations().record(1234ns);
  auto result = BashTool().execute({{"command", "true"}}, make_context());
  ASSERT_TRUE(result.ok());
  const auto durations = recent_command_durations().newest_first();
  ASSERT_EQ(durations.size(), DURATION_HISTORY);
  EXPECT_NE(durations.front(), 1234ns);
  EXPECT_GT(durations.front(), 0ns);
}

// Converts fractional seconds to nanoseconds, truncating toward zero.
std::chrono::nanoseconds seconds_f(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// In the adaptive cases the limit is three times the middle sorted value. {1,2,3,4,100} gives 3,
// so 9 s, and six values take index 3, giving 4 and so 12 s. 2.5 s gives 7.5 s, shown as 7. 300
// gives 900, capped to 600. Results below 5 s are raised to 5 s, as the 0.5 s and 1 s cases show.
TEST(BashTimeLimit, ChoiceTable) {
  struct Case {
    std::vector<double> durations;  // oldest first
    std::optional<std::uint64_t> timeout;
    std::uint32_t default_timeout;
    std::chrono::nanoseconds limit;
    std::uint64_t shown;
  };
  const Case cases[] = {
      // Explicit timeouts are exact and unbounded; 0 counts as absent.
      {{}, 1, 600, 1s, 1},
      {{1, 2, 3, 4, 100}, 7, 600, 7s, 7},
      {{}, 900, 600, 900s, 900},
      {{}, 0, 30, 30s, 30},
      // Fewer than five samples: the configured default between 1 and 599, else 600.
      {{}, std::nullopt, 600, 600s, 600},
      {{1, 1, 1, 1}, std::nullopt, 30, 30s, 30},
      {{}, std::nullopt, 0, 600s, 600},
      {{}, std::nullopt, 900, 600s, 600},
      {{}, std::nullopt, 1, 1s, 1},
      {{}, std::nullopt, 599, 599s, 599},
      // Adaptive: three times the middle element of the sorted durations.
      {{1, 2, 3, 4, 100}, std::nullopt, 30, 9s, 9},
      {{100, 4, 3, 2, 1}, std::nullopt, 30, 9s, 9},
      {{1, 2, 3, 4, 5, 6}, std::nullopt, 30, 12s, 12},  // upper of the two middle values
      {std::vector<double>(10, 0.5), std::nullopt, 30, 5s, 5},
      {{300, 300, 300, 300, 300}, std::nullopt, 30, 600s, 600},
      {{2.5, 2.5, 2.5, 2.5, 2.5}, std::nullopt, 30, 7500ms, 7},
      {{200, 200, 200, 200, 200}, std::nullopt, 30, 600s, 600},
      // Only the ten newest count: the five old 100 s entries have dropped out.
      {{100, 100, 100, 100, 100, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, std::nullopt, 30, 5s, 5},
  };
  // A fresh history for each case keeps samples from leaking between rows.
  for (const Case& c : cases) {
    CommandDurationHistory history;
    for (double d : c.durations) history.record(seconds_f(d));
    const BashTimeLimit limit = choose_bash_time_limit(c.timeout, c.default_timeout, history);
    EXPECT_EQ(limit.duration, c.limit) << "timeout " << c.timeout.value_or(0) << " default "
                                       << c.default_timeout << " samples " << c.durations.size();
    EXPECT_EQ(limit.whole_seconds, c.shown);
  }
}

TEST(BashTimeLimit, HistoryKeepsTheTenNewest) {
  CommandDurationHistory history;
  // Recording 1 s to 12 s keeps 12 down to 3; the 1 s and 2 s entries are evicted.
  for (int i = 1; i <= 12; ++i) history.record(std::chrono::seconds(i));
  const auto durations = history.newest_first();
  ASSERT_EQ(durations.size(), 10u);
  EXPECT_EQ(durations.front(), 12s);
  EXPECT_EQ(durations.back(), 3s);
}

TEST(BashTimeLimit, HugeExplicitTimeoutDoesNotOverflow) {
  CommandDurationHistory history;
  // UINT64_MAX seconds cannot be represented in std::chrono::nanoseconds. The limit must still be
  // large and positive, while whole_seconds keeps the requested value.
  const BashTimeLimit limit = choose_bash_time_limit(UINT64_MAX, 600, history);
  EXPECT_GT(limit.duration, std::chrono::hours(24 * 365));
  EXPECT_EQ(limit.whole_seconds, UINT64_MAX);
}

}  // namespace
}  // namespace tavo
