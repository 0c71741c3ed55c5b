// Sub-agent threads of one batch: the bound of eight running at once, reports placed by
// index whatever their order, the batch deadline, cancellation by shutdown or interrupt,
// and sub-agents that must not start once the batch gave up. Also run under
// ThreadSanitizer.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_state.h"
#include "agent/sub_coordinator.h"
#include "session/run_context.h"
#include "sub_agent_test_support.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::SubAgentRig;

// Bounds every wait of these tests so that a fault shows as a failure, not a hang.
constexpr auto kGuard = 10s;

// Polls `condition` until it holds; false once the guard time has passed.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// True while thread `tid` of this process sleeps in a futex wait: how a test sees that a
// thread has reached a condition-variable wait it has no other sign of.
bool sleeps_in_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return in >> number && number == SYS_futex;
}

// Jobs that block until the test lets them go, counting how many run at once.
class GatedJobs {
 public:
  SubAgentJob job() {
    return [this](const std::shared_ptr<RunContext>& run, const SubAgentSession& made, const std::string& prompt) {
      {
        std::unique_lock lock(mutex_);
        ++started_;
        ++running_;
        max_running_ = std::max(max_running_, running_);
        dirs_.push_back(made.paths.session_dir);
        cv_.notify_all();
        // The run's flags are looked at every millisecond too: an interrupt reaches the
        // batch's sub-agents a moment after it is set, without waking this wait.
        const auto until = std::chrono::steady_clock::now() + kGuard;
        while (!open_ && !(end_on_flags_ && (run->shutdown.is_set() || run->interrupt->load())) &&
               std::chrono::steady_clock::now() < until) {
          cv_.wait_for(lock, 1ms);
        }
        --running_;
        cv_.notify_all();
      }
      SubAgentOutcome outcome;
      outcome.status = "ok";
      outcome.answer = "answer to " + prompt;
      outcome.stats.agent_request_count = 1;
      outcome.stats.total_input_tokens = 10;
      return outcome;
    };
  }
  // Lets every job (waiting now or later) finish.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Jobs also finish once the run's shutdown or interrupt flag is set (as a turn does).
  void end_on_flags() { end_on_flags_ = true; }
  void wake() { cv_.notify_all(); }
  bool wait_started(int count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kGuard, [&] { return started_ >= count; });
  }
  bool wait_idle() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kGuard, [&] { return running_ == 0; });
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int max_running() {
    std::lock_guard lock(mutex_);
    return max_running_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int started_ = 0;
  int running_ = 0;
  int max_running_ = 0;
  bool open_ = false;
  std::atomic<bool> end_on_flags_{false};
  std::vector<fs::path> dirs_;
};

class SubAgentConcurrencyTest : public ::testing::Test {
 protected:
  std::vector<ToolRunResult> batch(int count) {
    std::vector<ToolRunResult> results;
    for (int i = 0; i < count; ++i) results.push_back(test::sub_agent_result("c" + std::to_string(i), "task " + std::to_string(i)));
    return results;
  }
  // Runs the batch step on a thread of its own; join() waits for it.
  void start(std::vector<ToolRunResult>& results) {
    step = std::thread([this, &results] {
      AgentState agent = new_agent_state(parent.run(), nullptr);
      launch_and_collect_sub_agents(results, agent, jobs.job());
      done = true;
    });
  }
  void join() {
    if (step.joinable()) step.join();
  }
  ~SubAgentConcurrencyTest() override {
    jobs.open();
    join();
    jobs.wait_idle();
  }

  SubAgentRig parent;
  GatedJobs jobs;
  std::thread step;
  std::atomic<bool> done{false};
};

TEST_F(SubAgentConcurrencyTest, TenAtOnceRunEightAndEveryReportLandsOnItsOwnCall) {
  std::vector<ToolRunResult> results = batch(10);
  start(results);
  ASSERT_TRUE(jobs.wait_started(8));
  // Two are waiting for a permit; give them every chance to start wrongly.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(jobs.started(), 8);
  EXPECT_FALSE(done);
  jobs.open();
  join();

  EXPECT_EQ(jobs.started(), 10);
  EXPECT_EQ(jobs.max_running(), 8);
  const auto statuses = parent.recorder().sub_agent_statuses();
  ASSERT_EQ(statuses.size(), 10u);
  std::set<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    const std::string& status = statuses[i];
    const std::string id = status.substr(0, status.find('|'));
    EXPECT_EQ(status, id + "|launched|0|0");
    ids.insert(id);
    // Launch statuses come in call order, so the i-th id belongs to the i-th call.
    EXPECT_EQ(results[i].content,
              "[sub-agent " + id + "] ok (in=10, out=0)\nThinking: \nText: answer to task " + std::to_string(i));
  }
  EXPECT_EQ(ids.size(), 10u);
  const Stats stats = snapshot_stats(*parent.run()->stats);
  EXPECT_EQ(stats.sub_agent_request_count, 10u);
  EXPECT_EQ(stats.agent_request_count, 10u);
  EXPECT_EQ(stats.total_input_tokens, 100u);
}

TEST_F(SubAgentConcurrencyTest, DeadlineEndsTheWaitAndLateReportsAreNotCounted) {
  parent.run()->sub_agent_timeout = 1;
  std::vector<ToolRunResult> results = batch(1);
  start(results);
  ASSERT_TRUE(jobs.wait_started(1));
  // The deadline passes while the job still runs, and the batch step returns.
  ASSERT_TRUE(eventually([&] { return done.load(); }));

  EXPECT_EQ(results[0].content, "Sub-agent did not complete.");
  EXPECT_EQ(parent.recorder().with_prefix("error:"), std::vector<std::string>{"Sub-agent batch timed out after 1s."});
  jobs.open();
  join();  // the agent is gone, and its sub-agent's thread with it: its report came too late
  const Stats stats = snapshot_stats(*parent.run()->stats);
  EXPECT_EQ(stats.sub_agent_request_count, 0u);
  EXPECT_EQ(stats.total_input_tokens, 0u);
}

TEST_F(SubAgentConcurrencyTest, TheDeadlineStopsTheSubAgentsButNotTheParent) {
  parent.run()->sub_agent_timeout = 1;
  jobs.end_on_flags();
  std::vector<ToolRunResult> results = batch(2);
  start(results);
  ASSERT_TRUE(jobs.wait_started(2));
  join();
  for (const ToolRunResult& r : results) EXPECT_EQ(r.content, "Sub-agent did not complete.");
  // Never let go, both jobs still end: they see the flag the batch raised on giving up.
  EXPECT_TRUE(jobs.wait_idle());
  EXPECT_FALSE(parent.run()->interrupt->load());
}

TEST_F(SubAgentConcurrencyTest, SubAgentsStillWaitingWhenTheBatchGivesUpNeverStart) {
  parent.run()->sub_agent_timeout = 1;
  std::vector<ToolRunResult> results = batch(10);
  start(results);
  ASSERT_TRUE(jobs.wait_started(8));
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  for (const ToolRunResult& r : results) EXPECT_EQ(r.content, "Sub-agent did not complete.");

  jobs.open();
  join();
  ASSERT_TRUE(jobs.wait_idle());
  // The two that never started remove their session directories on the way out.
  auto sub_dirs = [&] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(parent.paths().project_dir)) {
      count += entry.path().filename().string().starts_with("sub_") ? 1 : 0;
    }
    return count;
  };
  EXPECT_TRUE(eventually([&] { return sub_dirs() == 8u; })) << sub_dirs();
  EXPECT_EQ(jobs.started(), 8);
}

struct StopCase {
  const char* name;
  void (*stop)(RunContext&);
};

TEST(SubAgentCancelTest, ShutdownOrInterruptCancelsAfterTheNextReport) {
  const std::vector<StopCase> cases = {
      {"interrupt", [](RunContext& run) { run.interrupt->store(true); }},
      {"shutdown", [](RunContext& run) { run.shutdown.fire(); }},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    SubAgentRig rig;
    // The first sub-agent ends its turn when it sees the flag; the second runs on (a
    // tool call that does not look at the flags), so only one report comes in.
    GatedJobs gated;
    gated.end_on_flags();
    SubAgentJob first = gated.job();
    auto release_second = std::make_shared<std::atomic<bool>>(false);
    auto second_done = std::make_shared<std::atomic<bool>>(false);
    auto calls = std::make_shared<std::atomic<int>>(0);
    SubAgentJob job = [=](const std::shared_ptr<RunContext>& run, const SubAgentSession& made,
                          const std::string& prompt) {
      if (calls->fetch_add(1) == 0) return first(run, made, prompt);
      const auto until = std::chrono::steady_clock::now() + kGuard;
      while (!release_second->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      second_done->store(true);
      return SubAgentOutcome{"ok", "", "slow", Stats{}};
    };
    std::vector<ToolRunResult> results = {test::sub_agent_result("a", "one"), test::sub_agent_result("b", "two")};
    std::atomic<pid_t> collector_tid{0};
    std::atomic<bool> collected{false};
    std::thread collector([&] {
      collector_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      AgentState agent = new_agent_state(rig.run(), nullptr);
      launch_and_collect_sub_agents(results, agent, job);
      collected = true;
    });
    EXPECT_TRUE(gated.wait_started(1));
    EXPECT_TRUE(eventually([&] { return calls->load() >= 2; }));
    // Both are launched; the flag is set once the collector waits for reports (a flag
    // set before its first wait cancels at once).
    EXPECT_TRUE(eventually([&] { return sleeps_in_futex(collector_tid); }));
    c.stop(*rig.run());
    gated.wake();
    // The collection ends while the second sub-agent still runs.
    if (!eventually([&] { return collected.load(); })) {
      release_second->store(true);
      collector.join();
      FAIL() << "the collection waited for a sub-agent that runs on";
    }

    EXPECT_EQ(rig.recorder().with_prefix("info:"), std::vector<std::string>{"Sub-agent collection cancelled."});
    // Either call may have been the one that ended on the flag.
    std::vector<std::string> contents = {results[0].content.substr(0, 11), results[1].content.substr(0, 11)};
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"Sub-agent d", "[sub-agent "}));
    EXPECT_EQ(snapshot_stats(*rig.run()->stats).sub_agent_request_count, 1u);

    release_second->store(true);
    collector.join();
    EXPECT_TRUE(second_done->load());
    ASSERT_TRUE(gated.wait_idle());
  }
}

TEST(SubAgentRealRunTest, ParallelRunsKeepTheirOwnSessionsAndReportToTheSharedSink) {
  ::unsetenv("TAVO_SIGNAL_MODE");
  SubAgentRig rig;
  // Every sub-agent gets a model of its own that answers with a text naming its prompt.
  SubAgentJob job = [](const std::shared_ptr<RunContext>& run, const SubAgentSession& made,
                       const std::string& prompt) {
    ProviderFactory one = [prompt](const std::string&, const std::string&,
                                   const std::string&) -> Result<std::shared_ptr<LlmProvider>> {
      auto provider = std::make_shared<test::FakeProvider>();
      test::ScriptedAnswer answer = test::text_answer("done " + prompt, 100, 7);
      answer.events.insert(answer.events.begin(), stream_event::Thinking{"thinking about " + prompt});
      answer.spacing = 2ms;
      provider->push(answer);
      return std::shared_ptr<LlmProvider>(provider);
    };
    return run_sub_agent(run, made, prompt, one);
  };
  std::vector<ToolRunResult> results;
  for (int i = 0; i < 4; ++i) results.push_back(test::sub_agent_result("c" + std::to_string(i), "job" + std::to_string(i)));
  AgentState agent = new_agent_state(rig.run(), nullptr);
  launch_and_collect_sub_agents(results, agent, job);

  const auto reports = rig.recorder().reports();
  ASSERT_EQ(reports.size(), 4u);
  std::set<std::string> texts;
  for (const auto& report : reports) {
    texts.insert(report.text);
    EXPECT_EQ(report.thinking, "thinking about " + report.text.substr(5));
    const fs::path events = rig.paths().project_dir / report.id / "events.jsonl";
    bool found = false;
    for (const Json& e : test::read_jsonl(events)) found |= e["type"] == "user_input" && e["content"] == report.text.substr(5);
    EXPECT_TRUE(found) << report.id;
  }
  EXPECT_EQ(texts, (std::set<std::string>{"done job0", "done job1", "done job2", "done job3"}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(results[i].content.find("\nText: done job" + std::to_string(i)), std::string::npos) << results[i].content;
  }
  const Stats stats = snapshot_stats(*rig.run()->stats);
  EXPECT_EQ(stats.sub_agent_request_count, 4u);
  EXPECT_EQ(stats.agent_request_count, 4u);
  EXPECT_EQ(stats.total_output_tokens, 28u);
}

// Counts a thread's end: the destructor of a thread-local object runs as its thread exits.
struct ThreadEndCounter {
  std::shared_ptr<std::atomic<int>> ended;
  ~ThreadEndCounter() {
    if (ended) ended->fetch_add(1);
  }
};
thread_local ThreadEndCounter thread_end_counter;

TEST(SubAgentThreadsTest, NoSubAgentThreadOutlivesTheAgentThatLaunchedIt) {
  struct Case {
    const char* name;
    void (*stop)(RunContext&);  // none: the batch's deadline passes
  };
  const std::vector<Case> cases = {
      {"interrupt while the batch waits", [](RunContext& run) { run.interrupt->store(true); }},
      {"shutdown while the batch waits", [](RunContext& run) { run.shutdown.fire(); }},
      {"deadline", nullptr},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      SubAgentRig rig;
      rig.run()->sub_agent_timeout = c.stop ? 60 : 1;
      auto started = std::make_shared<std::atomic<int>>(0);
      auto ended = std::make_shared<std::atomic<int>>(0);
      // Each sub-agent runs until it is told to stop, then takes a while to wind down, as
      // a run does that saves its session on the way out.
      SubAgentJob job = [started, ended](const std::shared_ptr<RunContext>& run, const SubAgentSession&,
                                         const std::string&) {
        thread_end_counter.ended = ended;
        started->fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + kGuard;
        while (!run_stopped(*run) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(300ms);
        return SubAgentOutcome{"ok", "", "late", Stats{}};
      };
      std::vector<ToolRunResult> results = {test::sub_agent_result("a", "one"), test::sub_agent_result("b", "two")};
      std::thread parent([&] {
        AgentState agent = new_agent_state(rig.run(), nullptr);
        launch_and_collect_sub_agents(results, agent, job);
      });
      if (c.stop) {
        EXPECT_TRUE(eventually([&] { return started->load() == 2; }));
        c.stop(*rig.run());
      }
      parent.join();

      // The agent is gone: so are the threads of its sub-agents, late ones included.
      EXPECT_EQ(ended->load(), started->load());
      if (!c.stop) {
        for (const ToolRunResult& r : results) EXPECT_EQ(r.content, "Sub-agent did not complete.");
      }
      // Whatever happened, nothing of the test may be left to them.
      EXPECT_TRUE(eventually([&] { return ended->load() == started->load(); }));
    }
  }
}

TEST(PermitPoolTest, ClosingRefusesWaitersAndLaterAcquirers) {
  PermitPool pool(1);
  ASSERT_TRUE(pool.acquire());
  std::atomic<int> refused{0};
  std::atomic<pid_t> waiter_tid{0};
  std::thread waiter([&] {
    waiter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    refused += pool.acquire() ? 0 : 1;
  });
  // Closing must wake a waiter that is already blocked, not only refuse later ones.
  EXPECT_TRUE(eventually([&] { return waiter_tid != 0 && sleeps_in_futex(waiter_tid); }));
  pool.close();
  EXPECT_TRUE(eventually([&] { return refused.load() == 1; }));
  pool.release();  // frees a waiter that missed the close, so the test ends either way
  waiter.join();
  EXPECT_FALSE(pool.acquire());
}

}  // namespace
}  // namespace tavo
