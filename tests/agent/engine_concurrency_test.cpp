// Concurrency of the agent engine: the tool threads of a batch, the stream wait of the
// turn loop, and the orchestrator's request channel and shutdown. Also run under
// ThreadSanitizer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_state.h"
#include "agent/belief.h"
#include "agent/orchestrator.h"
#include "agent/tool_call_phase.h"
#include "agent/turn_loop.h"
#include "engine_test_support.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using test::EngineSession;
using test::FakeProvider;
using test::ScriptedAnswer;
using test::text_answer;
using test::tool_call;

// Bounds every wait of these tests so that a fault shows as a failure, not a hang.
constexpr auto kGuard = 10s;

// A meeting point: each arriving thread waits until `expected` threads have arrived.
class Rendezvous {
 public:
  // The number of threads that must arrive is fixed when the object is built.
  explicit Rendezvous(int expected) : expected_(expected) {}
  // Returns true once enough threads have arrived, or false if kGuard passes first. The runners
  // treat false as a sign that their calls did not overlap.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    // Waking every waiter on each arrival lets earlier arrivals check the count again.
    cv_.notify_all();
    // The predicate also protects against spurious wakeups. Using >= lets any arrival beyond the
    // expected number pass at once.
    return cv_.wait_for(lock, kGuard, [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  const int expected_;
};

// Builds a result that copies the call's id, name and string arguments. content is what the tests
// later read back from tool_result events.
ToolRunResult result_for(const ToolUse& call, std::string content) {
  ToolRunResult r;
  r.id = call.id;
  r.name = call.name;
  r.content = std::move(content);
  r.string_args = call.string_args;
  return r;
}

class ConcurrencyTest : public ::testing::Test {
 protected:
  ConcurrencyTest() {
    ::unsetenv("TAVO_SIGNAL_MODE");
    session.prime_prompt_cache();
  }
  // Reads the events in logged order, so the order checks below compare the order in which results
  // were logged.
  std::vector<std::string> result_contents() {
    std::vector<std::string> out;
    for (const Json& e : session.events_of("tool_result")) out.push_back(e["content"].get<std::string>());
    return out;
  }

  EngineSession session;
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  // belief and plan_actions are handed to every execute_tool_calls call of the fixture.
  BeliefState belief;
  std::vector<bool> plan_actions;
};

// ---------------------------------------------------------------------------------------
// Tool-call phase

TEST_F(ConcurrencyTest, EveryCallOfABatchIsInFlightAtOnceAndResultsKeepCallOrder) {
  constexpr int kCalls = 12;  // more than any small fixed pool would hold
  // All twelve calls must be running at once to meet. If they ran through fewer threads, the wait
  // would time out and the content would read "ran alone".
  auto meeting = std::make_shared<Rendezvous>(kCalls);
  std::vector<ToolUse> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(tool_call("Glob", "c" + std::to_string(i), {{"pattern", std::to_string(i)}}));
  AgentState agent = new_agent_state(session.run(), provider);
  auto runner = [meeting](const ToolUse& call, const ToolContext&) {
    // Later calls finish first, so call order must come from the phase.
    const bool met = meeting->arrive_and_wait();
    // The sleep is 50 - 4*i milliseconds: c0 sleeps 50 ms and c11 sleeps 6 ms, so calls finish in
    // reverse order.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 - 4 * std::stoi(call.id.substr(1))));
    return result_for(call, met ? call.id : "ran alone");
  };
  ASSERT_TRUE(execute_tool_calls(std::move(calls), agent, plan_actions, &belief, runner).ok());
  std::vector<std::string> expected;
  for (int i = 0; i < kCalls; ++i) expected.push_back("c" + std::to_string(i));
  // Results come out as c0 to c11 even though they finished in reverse.
  EXPECT_EQ(result_contents(), expected);
}

TEST_F(ConcurrencyTest, WritesToOneFileAreSerialisedOthersOverlap) {
  // Counted by the file itself, whatever spelling the call used.
  auto file_of = [this](const std::string& path) {
    // weakly_canonical maps "same.txt", "./same.txt" and the absolute spelling onto one path
    // string.
    return std::filesystem::weakly_canonical(session.work() / path).string();
  };
  const std::string same = file_of("same.txt");
  std::mutex mutex;
  std::condition_variable changed;
  int same_running = 0;
  int same_most_running = 0;
  std::vector<std::string> same_started;
  auto others = std::make_shared<Rendezvous>(2);
  auto runner = [&](const ToolUse& call, const ToolContext&) {
    std::string content = call.id;
    if (file_of(call.string_args.at("path")) != same) {
      // w2 and w4 each write a different file and must meet each other here, which proves they ran
      // at the same time.
      if (!others->arrive_and_wait()) content = "different files did not overlap";
      return result_for(call, content);
    }
    std::unique_lock lock(mutex);
    // same_most_running records the highest number of same-file writers seen running at once.
    same_most_running = std::max(same_most_running, ++same_running);
    same_started.push_back(call.id);
    changed.notify_all();
    // The first writer holds the file for a while: without the per-file wait the
    // later writers of the same file would start meanwhile.
    if (call.id == "w1") {
      // w1 waits up to a second for a second writer of the same file to start. If writes to one
      // file are serialised, none does, and the wait ends on its timeout.
      changed.wait_for(lock, 1s, [&] { return same_running > 1; });
    }
    --same_running;
    return result_for(call, content);
  };
  AgentState agent = new_agent_state(session.run(), provider);
  std::vector<ToolUse> calls = {
      tool_call("Write", "w1", {{"path", "same.txt"}, {"content", "1"}}),
      tool_call("Write", "w2", {{"path", "a.txt"}, {"content", "2"}}),
      tool_call("Edit", "w3", {{"path", "./same.txt"}, {"old_string", "1"}, {"new_string", "3"}}),
      tool_call("Write", "w4", {{"path", "b.txt"}, {"content", "4"}}),
      tool_call("Write", "w5", {{"path", session.work().string() + "/same.txt"}, {"content", "5"}}),
  };
  ASSERT_TRUE(execute_tool_calls(std::move(calls), agent, plan_actions, &belief, runner).ok());
  EXPECT_EQ(result_contents(), (std::vector<std::string>{"w1", "w2", "w3", "w4", "w5"}));
  // The three spellings of same.txt never ran at the same time, and ran in call order.
  EXPECT_EQ(same_most_running, 1);
  // The start order shows the writes to one file ran in call order.
  EXPECT_EQ(same_started, (std::vector<std::string>{"w1", "w3", "w5"}));
}

TEST_F(ConcurrencyTest, ACrashedToolTaskEndsThePhaseAndLeavesTheOthersRunning) {
  // The shared state sits behind a shared_ptr because the slow call keeps running after the phase
  // returns.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    int finished = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto runner = [shared](const ToolUse& call, const ToolContext&) -> ToolRunResult {
    if (call.id == "boom") throw std::runtime_error("tool blew up");
    std::unique_lock lock(shared->mutex);
    shared->cv.wait_for(lock, kGuard, [&] { return shared->release; });
    ++shared->finished;
    shared->cv.notify_all();
    return result_for(call, "late");
  };
  AgentState agent = new_agent_state(session.run(), provider);
  std::vector<ToolUse> calls = {tool_call("Glob", "boom", {{"pattern", "1"}}), tool_call("Glob", "slow", {{"pattern", "2"}})};
  // The exception from one runner becomes the phase's error.
  Result<void> r = execute_tool_calls(std::move(calls), agent, plan_actions, &belief, runner);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("tool blew up"), std::string::npos);
  // Neither the conversation nor the event log gets any result from the failed batch.
  EXPECT_TRUE(session.conversation().empty());
  EXPECT_TRUE(session.events_of("tool_result").empty());
  // The other call is still running on its own; let it finish.
  std::unique_lock lock(shared->mutex);
  shared->release = true;
  shared->cv.notify_all();
  // The slow call finishes only after the phase has already returned.
  EXPECT_TRUE(shared->cv.wait_for(lock, kGuard, [&] { return shared->finished == 1; }));
}

TEST_F(ConcurrencyTest, RealBashCallsOfOneBatchOverlap) {
  // Each command waits for the other's file: run one after the other they would fail.
  char tmpl[] = "/tmp/tavo-overlap-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
  const std::string dir = ::mkdtemp(tmpl);
  const std::string fa = dir + "/a.flag";
  const std::string fb = dir + "/b.flag";
  // Each command creates its own flag, then checks up to 500 times, 20 ms apart, for the other's
  // flag. It prints only if it saw it. Run one after the other, the first would give up before the
  // second began.
  const std::string a = "touch " + fa + "; for i in $(seq 500); do [ -f " + fb + " ] && break; sleep 0.02; done; [ -f " +
                        fb + " ] && echo met-a";
  const std::string b = "touch " + fb + "; for i in $(seq 500); do [ -f " + fa + " ] && break; sleep 0.02; done; [ -f " +
                        fa + " ] && echo met-b";
  AgentState agent = new_agent_state(session.run(), provider);
  // No runner is passed, so the calls run as real Bash commands.
  ASSERT_TRUE(execute_tool_calls({tool_call("Bash", "b1", {{"command", a}}), tool_call("Bash", "b2", {{"command", b}})},
                                 agent, plan_actions, &belief)
                  .ok());
  const std::vector<std::string> contents = result_contents();
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_NE(contents[0].find("met-a"), std::string::npos) << contents[0];
  EXPECT_NE(contents[1].find("met-b"), std::string::npos) << contents[1];
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------
// Stream wait

TEST(StreamWait, TicksWhileNothingComesAndEndsWhenTheProducerGoes) {
  auto [sender, stream] = make_chat_stream();
  AnswerStream answer(std::move(stream));
  // Nothing has been sent yet, so a 5 ms wait gives a Tick.
  EXPECT_TRUE(std::holds_alternative<stream_wait::Tick>(next_stream_event_or_tick(answer, 5ms)));
  // The sender lives in the thread's lambda, so it is destroyed when the thread ends. That is what
  // later produces End.
  std::thread producer([sender = std::move(sender)]() mutable {
    std::this_thread::sleep_for(10ms);
    sender.send(stream_event::Text{"late"});
  });
  producer.join();
  StreamWaitResult got = next_stream_event_or_tick(answer, 1000ms);
  // The event may lose one fair choice against an expired timer; it is never lost.
  while (std::holds_alternative<stream_wait::Tick>(got)) got = next_stream_event_or_tick(answer, 1000ms);
  ASSERT_TRUE(std::holds_alternative<stream_wait::Event>(got));
  EXPECT_EQ(std::get<stream_wait::Event>(got).event, StreamEvent(stream_event::Text{"late"}));
  EXPECT_TRUE(std::holds_alternative<stream_wait::End>(next_stream_event_or_tick(answer, 1000ms)));
}

TEST(StreamWait, NeitherSideStarvesAndNoEventIsLost) {
  auto [sender, stream] = make_chat_stream();
  constexpr int kEvents = 400;
  // All 400 events are queued before reading starts, and the sender stays alive, so no End comes
  // during the loop.
  for (int i = 0; i < kEvents; ++i) sender.send(stream_event::Text{std::to_string(i)});
  AnswerStream answer(std::move(stream));
  int ticks = 0;
  std::vector<std::string> seen;
  while (seen.size() < kEvents) {
    // With a zero timeout the timer has always expired and an event is always waiting, so both
    // kinds of result must appear.
    StreamWaitResult got = next_stream_event_or_tick(answer, 0ms);  // both sides always ready
    if (std::holds_alternative<stream_wait::Tick>(got)) {
      ++ticks;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<stream_wait::Event>(got));
    seen.push_back(std::get<stream_event::Text>(std::get<stream_wait::Event>(got).event).text);
  }
  // A tick was seen, so events did not starve the timer. The order check shows the timer did not
  // lose any event.
  EXPECT_GT(ticks, 0);
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], std::to_string(i));
}

// ---------------------------------------------------------------------------------------
// Turn loop polling

class TurnPollingTest : public ConcurrencyTest {
 protected:
  // Runs a prompt on a thread of its own; `trigger` runs once the first text piece was shown.
  TurnResult run_until_text_then(const std::function<void()>& trigger) {
    ScriptedAnswer answer;
    answer.events = {stream_event::Text{"partial"}};
    // hold_open keeps the stream open after "partial", so the turn blocks until the trigger acts.
    answer.hold_open = true;
    provider->push(answer);
    // This is a placeholder that the turn thread overwrites.
    TurnResult result = TurnError{};
    std::thread turn([&] {
      AgentState agent = new_agent_state(session.run(), provider);
      result = run_turn(agent, "q", &belief);
    });
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    // Polls until the text piece has reached the sink, bounded by kGuard.
    while (session.sink().with_prefix("text:").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    trigger();
    turn.join();
    return result;
  }
  void expect_interrupted(const TurnResult& result) {
    ASSERT_TRUE(std::holds_alternative<TurnOutcome>(result));
    EXPECT_TRUE(std::holds_alternative<turn_decision::Interrupted>(std::get<TurnOutcome>(result).decision));
    EXPECT_EQ(session.event_types(), (std::vector<std::string>{"user_input", "text", "stop"}));
    EXPECT_EQ(session.events().back()["reason"], "interrupted");
    // The conversation holds only the prompt, because the interrupted answer was not saved.
    EXPECT_EQ(session.conversation().size(), 1u);  // no assistant message
    EXPECT_EQ(session.sink().lines().back(), "turn_end");
    EXPECT_EQ(provider->closed_streams(), 1);  // the stream was dropped
    // An interrupted request is not counted in agent_request_count.
    EXPECT_EQ(session.stats_json()["agent_request_count"], 0);
  }
};

TEST_F(TurnPollingTest, InterruptWhileStreamingEndsThePrompt) {
  auto run = session.run();
  // Setting the interrupt flag ends the streaming prompt.
  expect_interrupted(run_until_text_then([run] { run->interrupt->store(true); }));
}

TEST_F(TurnPollingTest, ShutdownWhileStreamingEndsThePrompt) {
  auto run = session.run();
  // Firing the shutdown signal ends the prompt the same way the interrupt does.
  expect_interrupted(run_until_text_then([run] { run->shutdown.fire(); }));
}

TEST_F(ConcurrencyTest, EventsFromAStreamingThreadAreLoggedInArrivalOrder) {
  ScriptedAnswer answer;
  for (int i = 0; i < 20; ++i) answer.events.emplace_back(stream_event::Text{std::to_string(i)});
  answer.events.emplace_back(stream_event::Usage{1, 1, 0, 0});
  answer.events.emplace_back(stream_event::Stop{"stop"});
  // The provider's thread sends the events 1 ms apart, so the loop reads them while more are still
  // arriving.
  answer.spacing = 1ms;
  provider->push(answer);
  AgentState agent = new_agent_state(session.run(), provider);
  TurnResult result = run_turn(agent, "q", &belief);
  ASSERT_TRUE(std::holds_alternative<TurnOutcome>(result));
  std::string joined;
  for (const Json& e : session.events_of("text")) joined += e["content"].get<std::string>();
  EXPECT_EQ(joined, "012345678910111213141516171819");
  // The second content block of the saved assistant message holds the same joined text.
  EXPECT_EQ(session.conversation().back()["content"][1]["text"], joined);
}

// ---------------------------------------------------------------------------------------
// Orchestrator

class OrchestratorThreadTest : public ConcurrencyTest {
 protected:
  void start() {
    // The factory ignores its three arguments and always returns the fixture's provider.
    NewOrchestrator created = new_orchestrator(
        session.run(), [this](const std::string&, const std::string&, const std::string&) -> Result<std::shared_ptr<LlmProvider>> {
          return std::shared_ptr<LlmProvider>(provider);
        });
    sender = std::move(created.sender);
    // The orchestrator state moves to its own thread, and the fixture keeps the sender.
    thread = spawn_orchestrator(std::move(created.state));
  }
  CompletionWaiter send_prompt(const std::string& text) {
    auto [handle, waiter] = make_completion();
    sender.send(orchestrator_request::Prompt{text, std::move(handle)});
    return std::move(waiter);
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~OrchestratorThreadTest() override {
    // Dropping the sender before joining lets the loop end once no senders remain. Without this,
    // join could wait forever.
    sender = Sender<OrchestratorRequest>();
    join();
  }

  Sender<OrchestratorRequest> sender;
  std::thread thread;
};

TEST_F(OrchestratorThreadTest, ServesAPromptThenShutsDownOnTheSignal) {
  provider->push(text_answer("hi"));
  start();
  CompletionWaiter done = send_prompt("hello");
  ASSERT_TRUE(wait_completion_for(done, kGuard));
  // Shutdown is fired only after the prompt has completed, so the prompt is not interrupted.
  session.run()->shutdown.fire();
  join();
  EXPECT_EQ(session.sink().lines().back(), "info:Shutting down...");
  EXPECT_EQ(session.stats_json()["agent_request_count"], 1);
  EXPECT_EQ(session.events_of("turn_tracking").size(), 1u);
}

TEST_F(OrchestratorThreadTest, EndsQuietlyWhenEverySenderIsGone) {
  start();
  // The copy shows that the loop waits until every sender is gone, not just the first.
  Sender<OrchestratorRequest> copy = sender;
  sender = Sender<OrchestratorRequest>();
  copy = Sender<OrchestratorRequest>();
  join();
  EXPECT_TRUE(session.sink().lines().empty());
}

// Ruling: once the shutdown signal has fired, no new prompt is taken.
TEST_F(OrchestratorThreadTest, TakesNoPromptAfterShutdown) {
  // This answer is pushed so that any run would show up in call_count.
  provider->push(text_answer("must not run"));
  NewOrchestrator created = new_orchestrator(
      session.run(), [this](const std::string&, const std::string&, const std::string&) -> Result<std::shared_ptr<LlmProvider>> {
        return std::shared_ptr<LlmProvider>(provider);
      });
  sender = std::move(created.sender);
  CompletionWaiter queued = send_prompt("queued before the signal");
  // The signal fires before the orchestrator thread starts, while a prompt is already queued.
  session.run()->shutdown.fire();
  thread = spawn_orchestrator(std::move(created.state));
  join();
  // The queued request's waiter is released, although the channel still has a sender.
  EXPECT_TRUE(wait_completion_for(queued, 0ms));
  EXPECT_EQ(provider->call_count(), 0u);
  EXPECT_TRUE(session.events_of("turn_start").empty());
  EXPECT_EQ(session.sink().lines(), std::vector<std::string>{"info:Shutting down..."});
}

TEST_F(OrchestratorThreadTest, ShutdownDuringAPromptInterruptsItAndNothingQueuedRuns) {
  ScriptedAnswer streaming;
  streaming.events = {stream_event::Text{"working"}};
  streaming.hold_open = true;
  // The first prompt's stream stays open, and the second answer waits for prompt "two".
  provider->push(streaming);
  provider->push(text_answer("second"));
  start();
  CompletionWaiter first = send_prompt("one");
  CompletionWaiter second = send_prompt("two");
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (session.sink().with_prefix("text:").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Firing during the first prompt interrupts it.
  session.run()->shutdown.fire();
  EXPECT_TRUE(wait_completion_for(first, kGuard));
  join();
  // The second prompt's waiter is released without it ever running, since call_count stays at one.
  EXPECT_TRUE(wait_completion_for(second, kGuard));
  EXPECT_EQ(provider->call_count(), 1u);
  const std::vector<Json> tracking = session.events_of("turn_tracking");
  ASSERT_EQ(tracking.size(), 1u);
  EXPECT_EQ(tracking[0]["decision"], "Interrupted");
  EXPECT_EQ(session.sink().lines().back(), "info:Shutting down...");
}

TEST(Completion, ADroppedHandleWakesItsWaiter) {
  auto [handle, waiter] = make_completion();
  std::thread dropper([h = std::move(handle)]() mutable {
    std::this_thread::sleep_for(5ms);
    // Moving the handle into a local destroys it at the end of the lambda, 5 ms after the thread
    // starts.
    CompletionHandle gone = std::move(h);
  });
  // Returns once the handle is destroyed, even though it was never completed.
  wait_completion(waiter);  // returns instead of hanging
  dropper.join();
  EXPECT_TRUE(wait_completion_for(waiter, 0ms));
}

}  // namespace
}  // namespace tavo
