/*
 * Tests apply_signal_recovery_guard, which takes a pending flag and a batch of tool calls. While
 * the flag is set, an Edit or Write at the head of the batch is withheld, returned as a blocked
 * result under the guard's name and logged to the run's events file. The flag is cleared whether
 * or not anything was blocked. Each test gets its own temporary directory for that file, and
 * parameterised cases show batches that pass untouched.
 */
#include "agent/recovery_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "session/run_context.h"

namespace tavo {
namespace {

// Every call carries the same path argument in all three forms, so a blocked result can be checked
// to keep the call's string arguments.
ToolUse call(std::string name, std::string id) {
  ToolUse use;
  use.name = std::move(name);
  use.id = std::move(id);
  use.input = Json::object({{"path", "a.txt"}});
  use.argument_keys = {"path"};
  use.string_args = {{"path", "a.txt"}};
  return use;
}

std::vector<std::string> names(const std::vector<ToolUse>& calls) {
  std::vector<std::string> out;
  for (const ToolUse& c : calls) out.push_back(c.name);
  return out;
}

class RecoveryGuardTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name give each run and each test its own events file, so one test's log
    // never shows up in another's.
    dir_ = std::filesystem::temp_directory_path() / ("tavo-guard-" + std::to_string(::getpid()) + "-" +
                                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Event logging is on, so the guard's refusal is written to events.jsonl and can be read back.
    run_.config.log_events = true;
    run_.events = dir_ / "events.jsonl";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string events() {
    // A missing file reads as empty, so tests that expect no event pass when the guard never
    // created the file.
    auto text = read_file(run_.events);
    return text.ok() ? text.value() : std::string();
  }

  std::filesystem::path dir_;
  RunContext run_;
};

TEST_F(RecoveryGuardTest, RefusesAFirstEditOnceAndLogsIt) {
  bool pending = true;
  // Edit heads the batch, so it alone is held back; the Read after it still runs, and the flag is
  // spent.
  GuardOutcome outcome = apply_signal_recovery_guard(pending, {call("Edit", "c1"), call("Read", "c2")}, run_);
  EXPECT_FALSE(pending);
  EXPECT_EQ(names(outcome.calls), std::vector<std::string>{"Read"});
  ASSERT_EQ(outcome.blocked.size(), 1u);
  const ToolRunResult& blocked = outcome.blocked[0];
  EXPECT_EQ(blocked.id, "c1");
  EXPECT_EQ(blocked.name, "SignalRecoveryGuard");
  EXPECT_EQ(blocked.content,
            "SIGNAL_RECOVERY guard: the requested Edit/Write was not executed. Inspect current state first with Read, "
            "Grep, Glob, or a focused Bash verification/state command before mutating.");
  // The blocked result keeps the call's id and arguments but has no display text, no exit code and
  // no sub-agent mark.
  EXPECT_EQ(blocked.display, "");
  EXPECT_FALSE(blocked.exit_code.has_value());
  EXPECT_EQ(blocked.string_args, (std::map<std::string, std::string>{{"path", "a.txt"}}));
  EXPECT_FALSE(blocked.is_sub_agent);
  EXPECT_EQ(events(),
            "{\"action\":\"blocked_first_mutation\",\"reason\":\"SIGNAL_RECOVERY requires inspection before the first "
            "file mutation\",\"tool\":\"Edit\",\"tool_use_id\":\"c1\",\"type\":\"signal_recovery_guard\"}\n");

  // Spent: the next batch runs whole.
  outcome = apply_signal_recovery_guard(pending, {call("Edit", "c3")}, run_);
  EXPECT_EQ(names(outcome.calls), std::vector<std::string>{"Edit"});
  EXPECT_TRUE(outcome.blocked.empty());
}

TEST_F(RecoveryGuardTest, ALoneWriteLeavesNothingToRun) {
  bool pending = true;
  // When the only call is refused, nothing is left to run, and the single blocked result keeps the
  // call's id.
  const GuardOutcome outcome = apply_signal_recovery_guard(pending, {call("Write", "w1")}, run_);
  EXPECT_TRUE(outcome.calls.empty());
  ASSERT_EQ(outcome.blocked.size(), 1u);
  EXPECT_EQ(outcome.blocked[0].id, "w1");
}

struct PassCase {
  std::string name;
  bool pending;
  std::vector<std::string> batch;
};

class RecoveryGuardPassTest : public RecoveryGuardTest, public testing::WithParamInterface<PassCase> {};

// In every case pending ends false: even an empty batch, or one headed by a non-mutating call such
// as Bash, uses the guard up without logging anything.
TEST_P(RecoveryGuardPassTest, BatchRunsUnchangedAndTheFlagEndsClear) {
  std::vector<ToolUse> calls;
  for (std::size_t i = 0; i < GetParam().batch.size(); ++i) calls.push_back(call(GetParam().batch[i], "id" + std::to_string(i)));
  bool pending = GetParam().pending;
  const GuardOutcome outcome = apply_signal_recovery_guard(pending, calls, run_);
  EXPECT_FALSE(pending);
  EXPECT_EQ(outcome.calls, calls);
  EXPECT_TRUE(outcome.blocked.empty());
  EXPECT_EQ(events(), "");
}

// Edit in second place, Bash before Write and a lower-case write all pass, so the name check is
// case-sensitive; each test is named after its case.
INSTANTIATE_TEST_SUITE_P(Batches, RecoveryGuardPassTest,
                         testing::Values(PassCase{"not_armed", false, {"Edit", "Read"}},
                                         PassCase{"edit_second", true, {"Read", "Edit"}},
                                         PassCase{"bash_first", true, {"Bash", "Write"}},
                                         PassCase{"lower_case_write", true, {"write"}},
                                         PassCase{"empty", true, {}}),
                         [](const testing::TestParamInfo<PassCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tavo
