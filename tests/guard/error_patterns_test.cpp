/*
 * Checks the table returned by error_patterns(): its rows and their order, which row first matches
 * a range of sample texts when rows are tried in order, and that every thread gets the same table.
 * The row order matters because the first matching row decides the result.
 */
#include "guard/error_patterns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavo {
namespace {

TEST(ErrorPatternsTest, TableRowsInOrder) {
  struct Row {
    std::string pattern;
    std::string label;
    double confidence;
    SignalKind kind;
  };
  const std::vector<Row> expected = {
      {R"(error\[E\d+\]:)", "Rust compilation error", 0.9, SignalKind::CompileError},
      {R"(error: aborting due to \d+ previous error)", "Rust compilation error", 0.9, SignalKind::CompileError},
      {R"(FAILED [a-zA-Z0-9_/\\\.-]+::[a-zA-Z0-9_]+)", "Test failure", 0.8, SignalKind::TestFailure},
      {"FAILURES===", "Pytest failure", 0.8, SignalKind::TestFailure},
      {R"(Traceback \(most recent call last\):)", "Python exception", 0.8, SignalKind::ToolError},
      {"Permission denied|EACCES", "Permission denied", 0.5, SignalKind::ToolError},
      {"command not found|No such file|does not exist", "Not found", 0.5, SignalKind::ToolError},
      {"Timed? ?out|timeout|killed", "Timeout", 0.3, SignalKind::ToolError},
  };
  const auto table = error_patterns();
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // Comparing the pattern source strings catches any change to a regex, even one that would
    // still match the sample texts below.
    EXPECT_EQ(table[i].regex->pattern(), expected[i].pattern);
    EXPECT_EQ(table[i].label, expected[i].label);
    EXPECT_EQ(table[i].confidence, expected[i].confidence);
    EXPECT_EQ(table[i].kind, expected[i].kind);
  }
}

// The first row (0-based) that matches the text, or nothing.
std::optional<std::size_t> first_match(const std::string& text) {
  const auto table = error_patterns();
  for (std::size_t i = 0; i < table.size(); ++i) {
    // PartialMatch succeeds if the pattern matches anywhere in the text, so a later line of a log
    // can still select an earlier row.
    if (re2::RE2::PartialMatch(text, *table[i].regex)) return i;
  }
  return std::nullopt;
}

struct TextCase {
  std::string text;
  std::optional<std::size_t> row;
};

class ErrorPatternMatchTest : public testing::TestWithParam<TextCase> {};

TEST_P(ErrorPatternMatchTest, FirstMatchingRow) { EXPECT_EQ(first_match(GetParam().text), GetParam().row); }

// Worked cases: "error[E]" fails because \d+ needs at least one digit. "===== FAILURES ====="
// fails because "FAILURES===" needs the equals signs right after the word, with no space. "Timed?
// ?out" covers "Timeout", "Timedout" and "Timed out". Lowercase "timed out" and "TIMEOUT" fail
// because matching is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Texts, ErrorPatternMatchTest,
    testing::Values(TextCase{"error[E0308]: mismatched types", 0}, TextCase{"error[E]: x", std::nullopt},
                    TextCase{"error: aborting due to 2 previous errors", 1},
                    TextCase{"error: aborting due to 1 previous error", 1},
                    TextCase{"FAILED tests/test_a.py::test_x", 2}, TextCase{"FAILED a\\b.c-d::t_1", 2},
                    TextCase{"FAILED tests/test_a.py", std::nullopt},
                    TextCase{"===== FAILURES =====", std::nullopt}, TextCase{"FAILURES=====", 3},
                    TextCase{"Traceback (most recent call last):\n  File", 4},
                    TextCase{"bash: x: Permission denied", 5}, TextCase{"open: EACCES", 5},
                    TextCase{"ls: cannot access 'x': No such file or directory", 6},
                    TextCase{"bash: foo: command not found", 6}, TextCase{"path does not exist", 6},
                    TextCase{"Timeout", 7}, TextCase{"Timed out", 7}, TextCase{"Timedout", 7},
                    TextCase{"connection timeout", 7}, TextCase{"process killed", 7},
                    TextCase{"timed out", std::nullopt}, TextCase{"TIMEOUT", std::nullopt},
                    TextCase{"permission denied", std::nullopt}, TextCase{"all good", std::nullopt},
                    // Earlier rows win.
                    TextCase{"error[E0308]: x\nerror: aborting due to 2 previous errors\nkilled", 0}));

TEST(ErrorPatternsTest, OneTableSharedByEveryThread) {
  // All threads ask at once and stay alive until every one has its answer, so a table
  // kept per thread (or per call) would show as different addresses.
  constexpr std::size_t kThreads = 8;
  std::vector<const ErrorPattern*> seen(kThreads);
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t arrived = 0;
  std::size_t answered = 0;
  // Acts as a barrier. Each thread adds one to the shared count and waits until all kThreads have
  // done so. The 10-second limit keeps a stuck thread from hanging the test; the result of the
  // wait is ignored.
  auto meet = [&](std::size_t& count) {
    std::unique_lock lock(mutex);
    ++count;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count == kThreads; });
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      meet(arrived);
      // The address of the first row identifies the table storage, so equal addresses mean the
      // threads share one table.
      seen[i] = error_patterns().data();
      meet(answered);
    });
  }
  for (auto& t : threads) t.join();
  // Checks that every thread reached the second barrier, so the addresses compared below were all
  // filled in.
  ASSERT_EQ(answered, kThreads);
  for (const ErrorPattern* table : seen) EXPECT_EQ(table, seen.front());
}

}  // namespace
}  // namespace tavo
