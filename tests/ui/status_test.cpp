/*
 * Tests report_status, which builds a StatusSnapshot from a RunContext's statistics store, its
 * configured context window and a given belief. It passes that snapshot, with a label, to the
 * run's sink. StatusRecorder stands in for the sink and keeps each show_status call, so a test can
 * inspect the single snapshot produced. Each test starts from a stats file in a fresh temporary
 * directory.
 */
#include "ui/status.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ui/null_sink.h"

#include "session/run_context.h"
#include "ui/progress_sink.h"

namespace tavo {
namespace {

// Records what reaches show_status; every other operation is ignored.
class StatusRecorder : public NullSink {
 public:
  struct Call {
    std::string label;
    StatusSnapshot snapshot;
  };

  void show_status(std::string_view label, const StatusSnapshot& status) override {
    // The lock serializes appends to calls if show_status is reached from several threads.
    std::lock_guard lock(mutex_);
    calls.push_back({std::string(label), status});
  }

  std::vector<Call> calls;

 private:
  std::mutex mutex_;
};

class ReportStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavo-status-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    sink_ = std::make_shared<StatusRecorder>();
    run_.sink = sink_;
    run_.config.max_context = 128000;
    // No stats file exists yet in the new directory, so the store starts with zero counts.
    run_.stats = load_stats_store(dir_ / "stats.json");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::shared_ptr<StatusRecorder> sink_;
  RunContext run_;
};

TEST_F(ReportStatusTest, FreshStatisticsGiveZeroCountsWithConfiguredWindowAndBelief) {
  report_status(run_, "flash", 0.5);
  ASSERT_EQ(sink_->calls.size(), 1u);
  StatusSnapshot expected;
  expected.max_context = 128000;
  expected.belief = 0.5;
  EXPECT_EQ(sink_->calls[0].label, "flash");
  EXPECT_EQ(sink_->calls[0].snapshot, expected);
}

TEST_F(ReportStatusTest, EachFieldComesFromItsStatistic) {
  record_prompt_start(*run_.stats);
  // The four usage numbers land in input, output, cache read and cache creation tokens, in that
  // order, and are summed across both models.
  record_request_usage(*run_.stats, "pro", {1000, 2000, 300, 40});
  record_request_usage(*run_.stats, "flash", {1, 2, 3, 4});
  // The sub-agent's 5 adds to the request count, giving 2 + 5 = 7.
  record_sub_agent_result(*run_.stats, 5, {0, 0, 0, 0});
  report_status(run_, "pro", 0.9);
  ASSERT_EQ(sink_->calls.size(), 1u);
  const StatusSnapshot& s = sink_->calls[0].snapshot;
  EXPECT_EQ(sink_->calls[0].label, "pro");
  EXPECT_EQ(s.turns, 1u);
  EXPECT_EQ(s.requests, 7u);
  EXPECT_EQ(s.input_tokens, 1001u);
  EXPECT_EQ(s.output_tokens, 2002u);
  // 10 is 1 + 2 + 3 + 4, the totals of the latest request; the later sub-agent zeros leave it
  // unchanged.
  EXPECT_EQ(s.context_tokens, 10u);
  EXPECT_EQ(s.max_context, 128000u);
  EXPECT_EQ(s.cache_read_tokens, 303u);
  EXPECT_EQ(s.cache_creation_tokens, 44u);
  EXPECT_EQ(s.pro_cost_micros, 15127u);  // 3000 + 12000 + 7.5 + 120, truncated
  EXPECT_EQ(s.flash_cost_micros, 9u);    // 1 + 4 + 0.06 + 4, truncated
  EXPECT_DOUBLE_EQ(s.belief, 0.9);
}

}  // namespace
}  // namespace tavo
