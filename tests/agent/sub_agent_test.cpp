// Sub-agents: their sink, their sessions (made at launch, forked from the parent), one
// run through the turn loop, and the batch step that launches them and places the
// reports. The thread and timing behaviour is in sub_agent_concurrency_test.cpp.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "agent/sub_agent_sink.h"
#include "agent/sub_coordinator.h"
#include "agent/sub_executor.h"
#include "session/conversation_store.h"
#include "session/run_context.h"
#include "session/session_paths.h"
#include "sub_agent_test_support.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using test::FakeProvider;
using test::RecordingFactory;
using test::ScriptedAnswer;
using test::SubAgentRig;
using test::text_answer;
using test::tool_answer;
using test::tool_call;

// ---------------------------------------------------------------------------------------
// SubAgentSink

TEST(SubAgentSinkTest, BuffersBothStreamsAndForwardsEachPieceWithItsKind) {
  // Each forwarded piece is stored as "id|kind|text", so one comparison checks the order, the kind
  // and the text of every piece.
  std::vector<std::string> forwarded;
  // The forwarder gets the sink's id with every piece; the expected list below shows kind 0 for
  // thinking and kind 1 for answer text.
  SubAgentSink sink("sub_x", [&](std::string_view id, std::uint8_t kind, std::string_view text) {
    forwarded.push_back(std::string(id) + "|" + std::to_string(kind) + "|" + std::string(text));
  });
  // Thinking and text are interleaved to show that each stream has its own buffer while forwarding
  // keeps the order of the calls.
  sink.show_thinking("think ");
  sink.show_text("Hel");
  sink.show_thinking("more");
  sink.show_text("lo");
  // Nothing else a sub-agent does reaches the front end.
  sink.show_info("notice");
  sink.show_error("bad");
  sink.show_tool_call("Read", "Read(a)");
  sink.show_turn_end();

  // Only the four show_thinking and show_text calls appear; the info, error, tool-call and
  // turn-end calls add no entry.
  EXPECT_EQ(forwarded, (std::vector<std::string>{"sub_x|0|think ", "sub_x|1|Hel", "sub_x|0|more", "sub_x|1|lo"}));
  // The thinking pieces are joined in order with no separator: "think " + "more" gives "think
  // more".
  EXPECT_EQ(sink.take_reasoning(), "think more");
  EXPECT_EQ(sink.take_answer(), "Hello");
  // A second take_answer returns an empty string, so taking the answer empties the buffer.
  EXPECT_EQ(sink.take_answer(), "");
}

// The forwarder throws on every call, yet the text is still buffered and neither show call lets
// the exception out, or the test would fail.
TEST(SubAgentSinkTest, AFailingForwarderLosesNothingFromTheBuffers) {
  SubAgentSink sink("sub_y", [](std::string_view, std::uint8_t, std::string_view) {
    throw std::runtime_error("channel gone");
  });
  sink.show_thinking("r");
  sink.show_text("a");
  EXPECT_EQ(sink.take_reasoning(), "r");
  EXPECT_EQ(sink.take_answer(), "a");
}

// ---------------------------------------------------------------------------------------
// Sessions made at launch

class SubAgentSessionTest : public ::testing::Test {
 protected:
  // Each test gets a fresh parent rig; its run() supplies the RunContext that the sub-agent
  // session is reserved under.
  SubAgentRig parent;
};

TEST_F(SubAgentSessionTest, LiesInTheParentsProjectDirectoryUnderASubId) {
  // The second argument is the fork flag; false asks for an empty session.
  SubAgentSession made = reserve_sub_agent_session(*parent.run(), false);
  // error is optional; when it is set, the streamed message explains the failure.
  ASSERT_FALSE(made.error) << *made.error;
  EXPECT_TRUE(made.id.starts_with("sub_")) << made.id;
  EXPECT_EQ(made.paths.project_dir, parent.paths().project_dir);
  // The sub-agent's directory sits beside the parent's, directly under the shared project
  // directory, and is named by the id.
  EXPECT_EQ(made.paths.session_dir, parent.paths().project_dir / made.id);
  EXPECT_TRUE(fs::is_directory(made.paths.session_dir));
}

TEST_F(SubAgentSessionTest, AnIdWhoseDirectoryExistsIsReplacedByANewOne) {
  const fs::path taken = parent.paths().project_dir / "sub_taken";
  fs::create_directories(taken);
  ASSERT_TRUE(write_file_atomic(taken / "events.jsonl", "{\"type\":\"user_input\"}\n").ok());
  // The scripted id source returns the taken id twice before a free one, so the reservation must
  // keep drawing ids until it finds one with no directory.
  std::vector<std::string> ids = {"sub_taken", "sub_taken", "sub_free"};
  std::size_t next = 0;
  SubAgentSession made = reserve_sub_agent_session(*parent.run(), false, [&] { return ids[next++]; });
  ASSERT_FALSE(made.error) << *made.error;
  EXPECT_EQ(made.id, "sub_free");
  // next ends at 3: each candidate was drawn once, and the taken id was turned down both times.
  EXPECT_EQ(next, 3u);
  // The other session's files are untouched.
  EXPECT_EQ(test::slurp(taken / "events.jsonl"), "{\"type\":\"user_input\"}\n");
}

TEST_F(SubAgentSessionTest, ForkCopiesConversationSummaryAndPlanOnly) {
  // seed_conversation(1) leaves two entries, as the later size checks show, so 2 here gives the
  // parent a longer history to copy.
  parent.seed_conversation(2);
  ASSERT_TRUE(write_file_atomic(parent.paths().summary, "SNAPSHOT").ok());
  ASSERT_TRUE(write_file_atomic(parent.paths().plan, "THE PLAN").ok());
  ASSERT_TRUE(write_file_atomic(parent.paths().plan_draft, "DRAFT").ok());
  ASSERT_TRUE(write_file_atomic(parent.paths().events, "{\"type\":\"user_input\"}\n").ok());

  // Forking copies the conversation, the summary and the plan; the draft plan, event log and
  // statistics file are left behind, as the checks below show.
  SubAgentSession forked = reserve_sub_agent_session(*parent.run(), true);
  ASSERT_FALSE(forked.error);
  EXPECT_EQ(test::read_jsonl(forked.paths.conversation), parent.conversation());
  EXPECT_EQ(test::slurp(forked.paths.summary), "SNAPSHOT");
  EXPECT_EQ(test::slurp(forked.paths.plan), "THE PLAN");
  EXPECT_FALSE(fs::exists(forked.paths.plan_draft));
  EXPECT_FALSE(fs::exists(forked.paths.events));
  EXPECT_FALSE(fs::exists(forked.paths.stats));

  // A session made without forking starts with an empty directory, even though the parent has
  // files.
  SubAgentSession fresh = reserve_sub_agent_session(*parent.run(), false);
  ASSERT_FALSE(fresh.error);
  EXPECT_TRUE(fs::is_empty(fresh.paths.session_dir));
}

TEST_F(SubAgentSessionTest, ForkTakesTheConversationAsItIsAtLaunch) {
  parent.seed_conversation(1);
  // The copy is made inside reserve_sub_agent_session, so an append made afterwards must not reach
  // it.
  SubAgentSession forked = reserve_sub_agent_session(*parent.run(), true);
  // The parent goes on writing after the launch; the copy does not follow.
  ASSERT_TRUE(append_user_message(*parent.run()->conversation, "later").ok());
  // Two entries: only the seeded pair, without the "later" message.
  EXPECT_EQ(test::read_jsonl(forked.paths.conversation).size(), 2u);
}

TEST_F(SubAgentSessionTest, ForkWithoutAParentSummaryCopiesTheRestAndKeepsItsOwnEmptySummary) {
  parent.seed_conversation(1);
  ASSERT_TRUE(write_file_atomic(parent.paths().plan, "THE PLAN").ok());
  // With the parent's summary removed, the fork must skip that file and still copy the others.
  fs::remove(parent.paths().summary);
  SubAgentSession forked = reserve_sub_agent_session(*parent.run(), true);
  ASSERT_FALSE(forked.error);
  EXPECT_EQ(test::slurp(forked.paths.plan), "THE PLAN");
  EXPECT_EQ(test::read_jsonl(forked.paths.conversation).size(), 2u);
  EXPECT_FALSE(fs::exists(forked.paths.summary));

  auto provider = std::make_shared<FakeProvider>();
  provider->push(text_answer("done"));
  RecordingFactory factory{provider};
  (void)run_sub_agent(parent.run(), forked, "go on", factory.factory());
  EXPECT_TRUE(fs::exists(forked.paths.summary));
  // The file that the run creates is empty, because nothing was copied into it.
  EXPECT_EQ(test::slurp(forked.paths.summary), "");
}

TEST_F(SubAgentSessionTest, DiscardRemovesOnlyTheSubAgentsDirectory) {
  SubAgentSession made = reserve_sub_agent_session(*parent.run(), false);
  // Only the sub-agent's directory is removed; the parent's session directory must survive.
  discard_sub_agent_session(made);
  EXPECT_FALSE(fs::exists(made.paths.session_dir));
  EXPECT_TRUE(fs::exists(parent.paths().session_dir));
}

TEST_F(SubAgentSessionTest, AnUncreatableDirectoryFailsTheRunWithoutAReport) {
  // The home base is a file, so no directory can be made below it.
  const fs::path home_file = parent.work() / "not-a-dir";
  ASSERT_TRUE(write_file_atomic(home_file, "x").ok());
  parent.run()->home = home_file;
  SubAgentSession made = reserve_sub_agent_session(*parent.run(), false);
  // Reservation fails, but the session still carries a generated id with the sub_ prefix.
  ASSERT_TRUE(made.error);
  EXPECT_TRUE(made.id.starts_with("sub_"));

  auto provider = std::make_shared<FakeProvider>();
  RecordingFactory factory{provider};
  // A session that carries an error goes straight to a failed outcome, without building a client
  // or asking the model.
  SubAgentOutcome outcome = run_sub_agent(parent.run(), made, "task", factory.factory());
  EXPECT_EQ(outcome.status, "failed");
  EXPECT_TRUE(outcome.answer.starts_with("Failed to create sub-agent: cannot create directory")) << outcome.answer;
  EXPECT_EQ(outcome.reasoning, "");
  EXPECT_EQ(outcome.stats, Stats{});
  // No report reaches the parent's recorder, and the provider below shows no calls.
  EXPECT_TRUE(parent.recorder().reports().empty());
  EXPECT_EQ(provider->call_count(), 0u);
}

// ---------------------------------------------------------------------------------------
// One sub-agent run

// A parent session, a scripted model and one sub-agent run in it.
struct SubAgentRun {
  // The constructor clears TAVO_SIGNAL_MODE, so a value left in the surrounding environment cannot
  // change the runs.
  SubAgentRun() { ::unsetenv("TAVO_SIGNAL_MODE"); }

  // run reserves the session and then runs one sub-agent in it; made is kept so that tests can
  // read the session's files afterwards.
  SubAgentOutcome run(const std::string& prompt = "find the bug") {
    // fork is read only when run is called, so a test must set it before calling run.
    made = reserve_sub_agent_session(*parent.run(), fork);
    return run_sub_agent(parent.run(), made, prompt, factory.factory());
  }
  std::vector<Json> sub_events() const { return test::read_jsonl(made.paths.events); }

  // The rig's config hook sets the model to "flash" before the parent's run context is built.
  SubAgentRig parent{[](Config& c) { c.model = "flash"; }};
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  // The factory hands out the scripted provider, records each client request, and fails the build
  // when its fail field is set.
  RecordingFactory factory{provider};
  SubAgentSession made;
  bool fork = false;
};

// Mixing in SubAgentRun gives each TEST_F direct access to the rig's members.
class SubAgentRunTest : public ::testing::Test, public SubAgentRun {};

TEST_F(SubAgentRunTest, AnsweredTaskReportsToTheParentAndKeepsItsOwnSession) {
  ScriptedAnswer answer;
  // The stream interleaves two thinking pieces and two text pieces, then usage and the stop reason
  // "stop".
  answer.events = {stream_event::Thinking{"look "}, stream_event::Thinking{"closely"}, stream_event::Text{"It is "},
                   stream_event::Text{"fixed."}, stream_event::Usage{1200, 80, 300, 7}, stream_event::Stop{"stop"}};
  provider->push(answer);

  SubAgentOutcome outcome = run("find the bug");
  EXPECT_EQ(outcome.status, "ok");
  EXPECT_EQ(outcome.reasoning, "look closely");
  EXPECT_EQ(outcome.answer, "It is fixed.");
  // One scripted answer is one model request.
  EXPECT_EQ(outcome.stats.agent_request_count, 1u);
  EXPECT_EQ(outcome.stats.total_input_tokens, 1200u);
  EXPECT_EQ(outcome.stats.total_output_tokens, 80u);
  EXPECT_EQ(outcome.stats.total_cache_read_tokens, 300u);
  EXPECT_EQ(outcome.stats.total_cache_creation_tokens, 7u);

  // The run sends exactly one report to the parent's recorder, with the same id, status, texts and
  // token counts as the outcome.
  const auto reports = parent.recorder().reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, made.id);
  EXPECT_EQ(reports[0].status, "ok");
  EXPECT_EQ(reports[0].thinking, "look closely");
  EXPECT_EQ(reports[0].text, "It is fixed.");
  EXPECT_EQ(reports[0].input_tokens, 1200u);
  EXPECT_EQ(reports[0].output_tokens, 80u);

  // Its own files: the prompt and answer, its own event log and statistics.
  const std::vector<Json> conversation = test::read_jsonl(made.paths.conversation);
  // Two entries: the prompt as the user message, then the assistant's answer.
  ASSERT_EQ(conversation.size(), 2u);
  EXPECT_EQ(conversation[0]["content"], "find the bug");
  EXPECT_EQ(conversation[1]["role"], "assistant");
  bool logged_input = false;
  // The |= keeps the flag true once any event is a user_input holding the prompt.
  for (const Json& e : sub_events()) logged_input |= e["type"] == "user_input" && e["content"] == "find the bug";
  EXPECT_TRUE(logged_input);
  // The sub-agent writes its statistics file in its own session; it must parse back to the
  // streamed token counts.
  Result<Stats> stored = parse_stats(test::slurp(made.paths.stats));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value().total_input_tokens, 1200u);
  // The run creates the plan, the draft plan and the summary in its own session, although none
  // existed when it was reserved.
  for (const fs::path& file : {made.paths.plan, made.paths.plan_draft, made.paths.summary}) {
    EXPECT_TRUE(fs::exists(file)) << file;
  }
  // The parent's session and sink saw none of it but the report.
  EXPECT_EQ(parent.conversation().size(), 0u);
  // No "text:" entry on the parent's sink, so the answer pieces reached the parent only through
  // the report.
  EXPECT_TRUE(parent.recorder().with_prefix("text:").empty());
  // run_sub_agent leaves the parent's counts alone; the batch step adds them later, as the batch
  // tests show.
  EXPECT_EQ(snapshot_stats(*parent.run()->stats).agent_request_count, 0u);
}

// Model and key are changed after the rig is built, so run_sub_agent must read them from the
// config at run time.
TEST_F(SubAgentRunTest, UsesTheConfiguredModelTheRunsKeyAndEndpoint) {
  parent.run()->config.model = "pro";
  parent.run()->config.api_key = "sub-key";
  provider->push(text_answer("ok"));
  (void)run();
  ASSERT_EQ(factory.requests->size(), 1u);
  // The factory records "model|key|endpoint"; the configured "pro" appears inside a longer model
  // name, so the short name is expanded before the client is built.
  EXPECT_EQ((*factory.requests)[0], "deepseek-v4-pro|sub-key|" + parent.run()->endpoint);
}

TEST_F(SubAgentRunTest, ForkedRunSendsTheParentsHistoryAndBuildsItsPromptFromItsOwnFiles) {
  parent.seed_conversation(1);
  ASSERT_TRUE(write_file_atomic(parent.paths().summary, "PARENT SNAPSHOT 42").ok());
  fork = true;
  provider->push(text_answer("ok"));
  (void)run("continue the work");
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  // Three messages: the two seeded from the parent, then the new prompt last.
  ASSERT_EQ(calls[0].messages.size(), 3u);
  EXPECT_EQ(calls[0].messages[0]["content"], "question 0");
  EXPECT_EQ(calls[0].messages[2]["content"], "continue the work");
  // The summary text reaches the system prompt, read from the copy in the sub-agent's own session.
  EXPECT_NE(calls[0].system_prompt.find("PARENT SNAPSHOT 42"), std::string::npos);
}

// Runs through the tool-call phase, so it needs the phase's sub-agent step in place.
TEST_F(SubAgentRunTest, ASubAgentCannotStartSubAgents) {
  // The first answer asks for a nested SubAgent call; the second ends the turn after that call has
  // been refused.
  provider->push(tool_answer({tool_call("SubAgent", "c1", Json{{"prompt", "deeper"}})}));
  provider->push(text_answer("gave up"));
  SubAgentOutcome outcome = run();
  EXPECT_EQ(outcome.status, "ok");
  EXPECT_EQ(outcome.answer, "gave up");
  bool recursion_result = false;
  for (const Json& e : sub_events()) {
    if (e["type"] == "tool_result") {
      // The refusal becomes the tool result in the sub-agent's own event log, and the model is
      // free to answer after it.
      EXPECT_EQ(e["content"], "Error: sub-agent recursion blocked: sub-agent cannot spawn sub-agents.");
      recursion_result = true;
    }
  }
  EXPECT_TRUE(recursion_result);
  // Only the one report: nothing was launched from inside.
  EXPECT_EQ(parent.recorder().reports().size(), 1u);
  // No sub-agent statuses, so the batch step launched nothing from inside the run.
  EXPECT_TRUE(parent.recorder().sub_agent_statuses().empty());
}

TEST(SubAgentRunStops, TheParentsInterruptOrShutdownEndsTheSubAgentsTurn) {
  // Each case applies a stop to the parent's run context, either before the run starts or once the
  // provider is streaming.
  struct StopCase {
    const char* name;
    void (*stop)(RunContext&);
    bool while_streaming;  // set while the sub-agent waits on its open answer, else before it starts
  };
  const StopCase cases[] = {
      {"interrupt before", [](RunContext& run) { run.interrupt->store(true); }, false},
      {"shutdown before", [](RunContext& run) { run.shutdown.fire(); }, false},
      {"interrupt while streaming", [](RunContext& run) { run.interrupt->store(true); }, true},
      {"shutdown while streaming", [](RunContext& run) { run.shutdown.fire(); }, true},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case keeps a flag set in one case from reaching the next.
    auto rig = std::make_unique<SubAgentRun>();
    ScriptedAnswer held;
    // hold_open keeps the scripted answer open until the turn stops or release_held is called, so
    // in the streaming cases only the stop can end it.
    held.hold_open = true;
    rig->provider->push(held);
    // In the before cases the flag is already set when the thread starts the run.
    if (!c.while_streaming) c.stop(*rig->parent.run());
    SubAgentOutcome outcome;
    std::promise<void> ended;
    std::future<void> turn_ended = ended.get_future();
    // The run goes on its own thread, so the main thread can wait with a deadline instead of
    // blocking forever.
    std::thread turn([&] {
      outcome = rig->run();
      ended.set_value();
    });
    if (c.while_streaming) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Poll every millisecond, for at most 10 seconds, until the provider has been called, which
      // means the sub-agent is waiting on its open answer.
      while (rig->provider->call_count() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(rig->provider->call_count(), 1u);
      c.stop(*rig->parent.run());
    }
    // If the turn does not end within 10 seconds, the case fails and release_held lets the answer
    // finish, so the join below cannot hang.
    if (turn_ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the turn did not end on the flag";
      rig->provider->release_held();
    }
    turn.join();
    // A stopped turn counts as "ok" with a fixed answer, not as a failure, and streams no
    // reasoning.
    EXPECT_EQ(outcome.status, "ok");
    EXPECT_EQ(outcome.answer, "Sub-agent interrupted.");
    EXPECT_EQ(outcome.reasoning, "");
  }
}

// script prepares the rig before it runs; reasoning and answer are the outcome fields the case
// expects.
struct FailureCase {
  const char* name;
  std::function<void(SubAgentRun&)> script;
  const char* reasoning;
  const char* answer;
};

TEST(SubAgentRunFailures, FailuresBecomeAFailedStatusWithTheStreamedOrTheFailureText) {
  const std::vector<FailureCase> cases = {
      {"turns exhausted without answer text",
       [](SubAgentRun& t) {
         // With max_turns at 1 and a tool-call answer, the only turn goes to the Glob call and the
         // turn never reaches end_turn.
         t.parent.run()->config.max_turns = 1;
         ScriptedAnswer a = tool_answer({tool_call("Glob", "g1", Json{{"pattern", "*.none"}})});
         // The thinking streamed before the tool call becomes the reasoning; with no answer text,
         // the failure message becomes the answer.
         a.events.insert(a.events.begin(), stream_event::Thinking{"pondering"});
         t.provider->push(a);
       },
       "pondering", "Sub-agent failed: max_turns exhausted before end_turn"},
      {"turns exhausted after streaming answer text",
       [](SubAgentRun& t) {
         t.parent.run()->config.max_turns = 1;
         ScriptedAnswer a = tool_answer({tool_call("Glob", "g1", Json{{"pattern", "*.none"}})});
         // When text was streamed, that text becomes the answer instead of the failure message.
         a.events.insert(a.events.begin(), stream_event::Text{"partial work"});
         t.provider->push(a);
       },
       "", "partial work"},
      {"request fails", [](SubAgentRun& t) {
         ScriptedAnswer a;
         // chat_error makes the request fail; its text follows the "Sub-agent failed: " prefix.
         a.chat_error = "HTTP 500: boom";
         t.provider->push(a);
       },
       "", "Sub-agent failed: HTTP 500: boom"},
      {"stop reason length", [](SubAgentRun& t) { t.provider->push(text_answer("", 10, 1, "length")); }, "",
       "Sub-agent failed: stop: length"},
      {"client cannot be built", [](SubAgentRun& t) { t.factory.fail = "no client"; }, "",
       "Sub-agent failed: no client"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = std::make_unique<SubAgentRun>();
    // The script runs before run(), so its settings are in place when the session is reserved and
    // the client is built.
    c.script(*rig);
    SubAgentOutcome outcome = rig->run();
    EXPECT_EQ(outcome.status, "failed");
    EXPECT_EQ(outcome.reasoning, c.reasoning);
    EXPECT_EQ(outcome.answer, c.answer);
    const auto reports = rig->parent.recorder().reports();
    // Every failure still sends exactly one report, marked failed.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, "failed");
  }
}

TEST_F(SubAgentRunTest, AnEmptyLastAnswerLeavesTheAnswerEmpty) {
  // An answer with empty text and a normal stop is still "ok"; the empty answer is not replaced
  // with a failure message.
  provider->push(text_answer("", 10, 1));
  SubAgentOutcome outcome = run();
  EXPECT_EQ(outcome.status, "ok");
  EXPECT_EQ(outcome.answer, "");
}

// ---------------------------------------------------------------------------------------
// The batch step

class SubAgentBatchTest : public ::testing::Test {
 public:
  // As in SubAgentRun, a value left in the environment must not reach the batch.
  SubAgentBatchTest() { ::unsetenv("TAVO_SIGNAL_MODE"); }

  // A job that answers at once with what the test sets, and records its prompts.
  SubAgentJob job() {
    // The job stands in for run_sub_agent and never calls the model.
    return [this](const std::shared_ptr<RunContext>& run, const SubAgentSession& made, const std::string& prompt) {
      // The parent's run, with the batch's own interrupt flag.
      EXPECT_EQ(run->stats, parent.run()->stats);
      EXPECT_EQ(run->sink, parent.run()->sink);
      EXPECT_EQ(run->root, parent.run()->root);
      EXPECT_NE(run->interrupt, parent.run()->interrupt);
      // The lock makes each job's writes to the shared vectors one at a time.
      std::lock_guard lock(mutex);
      prompts.push_back(prompt);
      sessions.push_back(made);
      SubAgentOutcome outcome = answer;
      // With answer.answer left empty, the job echoes the prompt, so "audit the code" becomes
      // "did: audit the code".
      outcome.answer = answer.answer.empty() ? "did: " + prompt : answer.answer;
      return outcome;
    };
  }
  // Each step builds a fresh agent state, so it sees the parent run's flags as they are at that
  // moment.
  void step(std::vector<ToolRunResult>& results) {
    AgentState agent = new_agent_state(parent.run(), provider);
    launch_and_collect_sub_agents(results, agent, job());
  }

  SubAgentRig parent;
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::mutex mutex;
  std::vector<std::string> prompts;
  std::vector<SubAgentSession> sessions;
  // Fields in order: status "ok", reasoning "why", an empty answer (so the prompt is echoed), and
  // zero stats.
  SubAgentOutcome answer{"ok", "why", "", Stats{}};
};

TEST_F(SubAgentBatchTest, OneReportLandsOnItsCallAndItsCountsOnTheParent) {
  {
    // The seed values are written under the stats mutex.
    std::unique_lock lock(parent.run()->stats->mutex);
    parent.run()->stats->stats.agent_request_count = 3;
    parent.run()->stats->stats.total_input_tokens = 1000;
    parent.run()->stats->stats.current_context_tokens = 5000;
    parent.run()->stats->stats.flash_cost_micros = 77;
  }
  answer.stats.agent_request_count = 2;
  answer.stats.total_input_tokens = 400;
  answer.stats.total_output_tokens = 50;
  answer.stats.total_cache_read_tokens = 30;
  answer.stats.total_cache_creation_tokens = 4;
  answer.stats.current_context_tokens = 999;
  answer.stats.flash_cost_micros = 123;
  answer.stats.current_turn_count = 1;

  // Only the second result is a sub-agent call; the plain Read result must pass through unchanged.
  std::vector<ToolRunResult> results = {test::plain_result("r1", "Read", "file text"),
                                        test::sub_agent_result("s1", "audit the code")};
  results[1].description = "audit";
  step(results);

  ASSERT_EQ(sessions.size(), 1u);
  const std::string id = sessions[0].id;
  EXPECT_EQ(prompts, std::vector<std::string>{"audit the code"});
  EXPECT_EQ(results[0].content, "file text");
  // The format is "[sub-agent <id>] <status> (in=<input>, out=<output>)", then a Thinking line and
  // a Text line; in=400 and out=50 come from the outcome's stats.
  EXPECT_EQ(results[1].content,
            "[sub-agent " + id + "] ok (in=400, out=50)\nThinking: why\nText: did: audit the code");
  EXPECT_TRUE(results[1].is_sub_agent);
  // The prompt is cleared once the call has been launched.
  EXPECT_FALSE(results[1].prompt);
  // One status entry per launch, in the form id|launched|0|0.
  EXPECT_EQ(parent.recorder().sub_agent_statuses(), std::vector<std::string>{id + "|launched|0|0"});
  EXPECT_TRUE(parent.recorder().with_prefix("error:").empty());

  const Stats stats = snapshot_stats(*parent.run()->stats);
  // The count rises by one for each sub-agent that was launched.
  EXPECT_EQ(stats.sub_agent_request_count, 1u);
  // Requests and tokens are added to the parent's: 3 + 2 = 5 requests, 1000 + 400 = 1400 input
  // tokens, and the other totals start at zero.
  EXPECT_EQ(stats.agent_request_count, 5u);
  EXPECT_EQ(stats.total_input_tokens, 1400u);
  EXPECT_EQ(stats.total_output_tokens, 50u);
  EXPECT_EQ(stats.total_cache_read_tokens, 30u);
  EXPECT_EQ(stats.total_cache_creation_tokens, 4u);
  // Costs, context size and turns stay the parent's own.
  EXPECT_EQ(stats.current_context_tokens, 5000u);
  EXPECT_EQ(stats.flash_cost_micros, 77u);
  EXPECT_EQ(stats.current_turn_count, 0u);
  // A set last_updated and a raised dirty flag both mark the parent's stats as changed.
  EXPECT_FALSE(stats.last_updated.empty());
  EXPECT_TRUE(parent.run()->stats->dirty.load());
}

TEST_F(SubAgentBatchTest, CallsThatDoNotQualifyStartNothingAndKeepTheirText) {
  struct Case {
    const char* name;
    // setup changes the single result or the fixture; content is the text expected to survive, and
    // still_sub_agent is whether the flag is kept.
    std::function<void(ToolRunResult&, SubAgentBatchTest&)> setup;
    std::string content;
    bool still_sub_agent;
  };
  const std::vector<Case> cases = {
      {"not a sub-agent result", [](ToolRunResult& r, SubAgentBatchTest&) { r.is_sub_agent = false; r.content = "x"; },
       "x", false},
      {"no prompt",
       [](ToolRunResult& r, SubAgentBatchTest&) {
         r.prompt.reset();
         r.content = "Error: tool execution failed: missing field `prompt`";
       },
       "Error: tool execution failed: missing field `prompt`", true},
      {"blank prompt",
       [](ToolRunResult& r, SubAgentBatchTest&) {
         // A prompt made only of whitespace, including a non-ASCII space, counts as blank.
         r.prompt = " \t\u3000";
         r.content = "Error: tool execution failed: Error: sub-agent prompt is required";
       },
       "Error: tool execution failed: Error: sub-agent prompt is required", true},
      {"disabled",
       [](ToolRunResult& r, SubAgentBatchTest& t) {
         // The flag is set on the parent's run, which the batch step reads through the agent
         // state.
         t.parent.run()->disable_sub_agent = true;
         r.content = "Error: SubAgent is disabled by configuration.";
       },
       "Error: SubAgent is disabled by configuration.", true},
      {"prompt the tool refused",
       [](ToolRunResult& r, SubAgentBatchTest&) {
         // A prompt is present, but the content already holds the tool's error, and nothing is
         // launched.
         r.prompt = "[1,2]";
         r.content = "Error: tool execution failed: invalid type: sequence, expected a string";
       },
       "Error: tool execution failed: invalid type: sequence, expected a string", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The disabled case leaves the flag set on the shared fixture, so it is cleared before each
    // case.
    parent.run()->disable_sub_agent = false;
    std::vector<ToolRunResult> results = {test::sub_agent_result("s1", "work")};
    c.setup(results[0], *this);
    step(results);
    EXPECT_EQ(results[0].content, c.content);
    EXPECT_EQ(results[0].is_sub_agent, c.still_sub_agent);
  }
  EXPECT_TRUE(prompts.empty());
  EXPECT_TRUE(parent.recorder().sub_agent_statuses().empty());
  EXPECT_EQ(snapshot_stats(*parent.run()->stats).sub_agent_request_count, 0u);
  // No session directory but the parent's own was made.
  std::size_t dirs = 0;
  // Only the parent's own directory is counted, so no sub_ session was reserved for a refused
  // call.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(parent.paths().project_dir)) ++dirs;
  EXPECT_EQ(dirs, 1u);
}

TEST_F(SubAgentBatchTest, InsideASubAgentTheCallIsRefusedAsRecursion) {
  // is_sub_agent marks the parent's run as itself running inside a sub-agent.
  parent.run()->is_sub_agent = true;
  std::vector<ToolRunResult> results = {test::sub_agent_result("s1", "deeper")};
  step(results);
  EXPECT_EQ(results[0].content, "Error: sub-agent recursion blocked: sub-agent cannot spawn sub-agents.");
  // The refusal clears the sub-agent flag, so the error text stays as an ordinary tool result.
  EXPECT_FALSE(results[0].is_sub_agent);
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(parent.recorder().with_prefix("info:"),
            std::vector<std::string>{"Sub-agent recursion blocked: sub-agent cannot spawn sub-agents."});
}

TEST_F(SubAgentBatchTest, AFailedSubAgentShowsTheStartOfItsReasoning) {
  answer.status = "failed";
  // Seventy characters of reasoning, longer than the error line's limit.
  answer.reasoning = std::string(70, 'r');
  answer.answer = "Sub-agent failed: stop: length";
  answer.stats.total_input_tokens = 9;
  std::vector<ToolRunResult> results = {test::sub_agent_result("s1", "try")};
  step(results);
  const std::string id = sessions.at(0).id;
  EXPECT_EQ(results[0].content, "[sub-agent " + id + "] failed (in=9, out=0)\nThinking: " + std::string(70, 'r') +
                                    "\nText: Sub-agent failed: stop: length");
  // The error line shows the first 60 characters followed by "...", while the result content keeps
  // all 70.
  EXPECT_EQ(parent.recorder().with_prefix("error:"),
            std::vector<std::string>{"[sub-agent " + id + "] failed: " + std::string(60, 'r') + "..."});
  // A failed sub-agent still counts.
  EXPECT_EQ(snapshot_stats(*parent.run()->stats).sub_agent_request_count, 1u);
}

TEST_F(SubAgentBatchTest, AFaultInsideASubAgentBecomesItsFailedResult) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"exception with text", [] { throw std::runtime_error("boom"); }, "Sub-agent thread panicked: boom"},
      {"exception without text", [] { throw std::runtime_error(""); },
       "Sub-agent thread panicked: sub-agent thread panicked"},
      {"not an exception", [] { throw 42; }, "Sub-agent thread panicked: sub-agent thread panicked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ToolRunResult> results = {test::sub_agent_result("s1", "crash")};
    AgentState agent = new_agent_state(parent.run(), provider);
    std::string id;
    // The job records the session id and then throws; the batch catches the throw and turns it
    // into a failed outcome with zero stats.
    launch_and_collect_sub_agents(results, agent,
                                  [&](const std::shared_ptr<RunContext>&, const SubAgentSession& made,
                                      const std::string&) -> SubAgentOutcome {
                                    id = made.id;
                                    c.fault();
                                    return {};
                                  });
    // A throw with empty text, or one that is not an exception, gets the fixed "sub-agent thread
    // panicked" text after the prefix.
    EXPECT_EQ(results[0].content, "[sub-agent " + id + "] failed (in=0, out=0)\nThinking: \nText: " + c.answer);
  }
}

TEST_F(SubAgentBatchTest, AnInterruptBeforeTheFirstWaitCancelsTheCollection) {
  // With the interrupt set before the step, both calls end as "Sub-agent did not complete." and no
  // counts are added.
  parent.run()->interrupt->store(true);
  std::vector<ToolRunResult> results = {test::sub_agent_result("s1", "a"), test::sub_agent_result("s2", "b")};
  step(results);
  EXPECT_EQ(parent.recorder().with_prefix("info:"), std::vector<std::string>{"Sub-agent collection cancelled."});
  for (const ToolRunResult& r : results) EXPECT_EQ(r.content, "Sub-agent did not complete.");
  EXPECT_EQ(snapshot_stats(*parent.run()->stats).sub_agent_request_count, 0u);
}

TEST_F(SubAgentBatchTest, ReplacesTheToolsOwnAnswerForALaunchedCall) {
  std::vector<ToolRunResult> results = {test::sub_agent_result("s1", "work")};
  // Content the tool already produced must be replaced by the report once the call is launched.
  results[0].content = "some earlier answer";
  step(results);
  EXPECT_TRUE(results[0].content.starts_with("[sub-agent sub_")) << results[0].content;
}

TEST_F(SubAgentBatchTest, ForkFlagReachesTheSession) {
  parent.seed_conversation(1);
  // The third argument asks for a fork on the first call only.
  std::vector<ToolRunResult> results = {test::sub_agent_result("s1", "a", true), test::sub_agent_result("s2", "b")};
  step(results);
  ASSERT_EQ(sessions.size(), 2u);
  for (const SubAgentSession& made : sessions) {
    // "[sub-agent " is 11 characters, so substr(11, ...) reads the id at the start of the first
    // result; the session with that id is the forked one.
    const bool forked = made.id == results[0].content.substr(11, made.id.size());
    // The forked session holds the parent's two seeded entries, and the other session holds none.
    EXPECT_EQ(test::read_jsonl(made.paths.conversation).size(), forked ? 2u : 0u) << made.id;
  }
}

}  // namespace
}  // namespace tavo
