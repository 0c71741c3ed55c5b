/*
 * Tests run_turn, which takes one user prompt through model requests and tool batches until it
 * reaches a decision. Each test queues ScriptedAnswers on a FakeProvider and runs the turn on a
 * fresh AgentState from the session. It then checks the TurnResult, which is either a TurnOutcome
 * with a Stop, Failed or Interrupted decision or a TurnError. It also checks the event log, stored
 * conversation, stats and sink lines. The belief passed in lets failing tools lead to a hint, the
 * recovery guard or an abort.
 */
#include "agent/turn_loop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/belief.h"
#include "engine_test_support.h"
#include "session/stats_store.h"

namespace tavo {
namespace {

using test::EngineSession;
using test::FakeProvider;
using test::ScriptedAnswer;
using test::text_answer;
using test::tool_answer;
using test::tool_call;

class TurnLoopTest : public ::testing::Test {
 protected:
  // Clears TAVO_SIGNAL_MODE so signals run in the default mode, and primes the prompt cache so
  // requests carry the cached system prompt checked below.
  TurnLoopTest() {
    ::unsetenv("TAVO_SIGNAL_MODE");
    session.prime_prompt_cache();
  }

  // Builds a new AgentState for each run, so the agent's counters start over while the session's
  // files, stats and event log carry on; tool_call_count is copied out before the agent goes out
  // of scope.
  TurnResult run(const std::string& prompt, bool with_belief = true) {
    AgentState agent = new_agent_state(session.run(), provider);
    TurnResult result = run_turn(agent, prompt, with_belief ? &belief : nullptr);
    tool_call_count = agent.tool_call_count;
    return result;
  }
  // Records a failure when the result is a TurnError, after which std::get throws
  // bad_variant_access and ends the test.
  static const TurnOutcome& outcome(const TurnResult& result) {
    EXPECT_TRUE(std::holds_alternative<TurnOutcome>(result));
    return std::get<TurnOutcome>(result);
  }
  static std::string error(const TurnResult& result) {
    EXPECT_TRUE(std::holds_alternative<TurnError>(result));
    // Returns an empty message when the result is not a TurnError, so the comparison fails with a
    // readable value.
    return std::holds_alternative<TurnError>(result) ? std::get<TurnError>(result).message : std::string();
  }
  static std::string failed_reason(const TurnResult& result) {
    const auto* failed = std::get_if<turn_decision::Failed>(&outcome(result).decision);
    // The text <not failed> stands for any decision other than Failed.
    return failed ? failed->reason : std::string("<not failed>");
  }

  EngineSession session;
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  // Shared by every run within one test, so its value carries from one run to the next.
  BeliefState belief;
  std::uint32_t tool_call_count = 0;
};

TEST_F(TurnLoopTest, PlainAnswerIsStoredLoggedBookedAndShown) {
  ScriptedAnswer answer;
  // Text arrives in two pieces; the log keeps one event per piece, while the stored answer merges
  // them into a single text block.
  answer.events = {stream_event::Thinking{"hmm"}, stream_event::Text{"Hel"}, stream_event::Text{"lo"},
                   stream_event::Usage{1000, 500, 200, 0}, stream_event::Stop{"stop"}};
  provider->push(answer);
  const TurnResult result = run("hi");
  EXPECT_TRUE(std::holds_alternative<turn_decision::Stop>(outcome(result).decision));

  EXPECT_EQ(session.event_types(),
            (std::vector<std::string>{"user_input", "thinking", "text", "text", "usage", "stop"}));
  const std::vector<Json> events = session.events();
  EXPECT_EQ(events[0]["content"], "hi");
  // The usage event is tagged as an agent request and keeps the cache-read count.
  EXPECT_EQ(events[4]["kind"], "agent");
  EXPECT_EQ(events[4]["cache_read_input_tokens"], 200);
  EXPECT_EQ(events[5]["reason"], "stop");

  const std::vector<Json> conversation = session.conversation();
  ASSERT_EQ(conversation.size(), 2u);
  EXPECT_EQ(dump_json(conversation[0]), R"({"content":"hi","role":"user"})");
  EXPECT_EQ(dump_json(conversation[1]),
            R"({"content":[{"thinking":"hmm","type":"thinking"},{"text":"Hello","type":"text"}],"role":"assistant"})");

  const Json stats = session.stats_json();
  EXPECT_EQ(stats["current_turn_count"], 1);
  EXPECT_EQ(stats["agent_request_count"], 1);
  EXPECT_EQ(stats["total_input_tokens"], 1000);
  // 1700 is the sum of the input, output and cache-read tokens from the usage event: 1000 + 500 +
  // 200.
  EXPECT_EQ(stats["current_context_tokens"], 1700);
  EXPECT_EQ(stats["flash_cost_micros"], 2004);

  // Thinking and text reach the sink piece by piece as streamed, then a status line and turn_end.
  EXPECT_EQ(session.sink().lines(),
            (std::vector<std::string>{"thinking:hmm", "text:Hel", "text:lo", "status:flash", "turn_end"}));
  // The request carried the cached system prompt and the conversation so far.
  const std::vector<test::ChatCall> calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].system_prompt, "SYSTEM PROMPT");
  // The first request carries only the user prompt; the answer is stored after it.
  EXPECT_EQ(calls[0].messages.size(), 1u);
}

TEST_F(TurnLoopTest, ToolBatchRunsAndTheNextRequestSeesItsResults) {
  ASSERT_TRUE(write_file_atomic(session.work() / "a.txt", "alpha\n").ok());
  ASSERT_TRUE(write_file_atomic(session.work() / "b.txt", "beta\n").ok());
  provider->push(tool_answer({tool_call("Read", "c1", {{"path", "a.txt"}}), tool_call("Read", "c2", {{"path", "b.txt"}})}));
  provider->push(text_answer("done"));
  const TurnResult result = run("read both");
  EXPECT_TRUE(std::holds_alternative<turn_decision::Stop>(outcome(result).decision));
  // tool_call_count reflects both Reads of the batch.
  EXPECT_EQ(tool_call_count, 2u);

  const std::vector<test::ChatCall> calls = provider->calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<Json>& second = calls[1].messages;
  ASSERT_EQ(second.size(), 3u);
  // The second request holds the prompt, the assistant answer with its tool_use blocks, and one
  // message of tool results in call order.
  EXPECT_EQ(second[1]["content"][2]["type"], "tool_use");
  EXPECT_EQ(second[1]["content"][2]["id"], "c1");
  EXPECT_EQ(second[2]["content"][0]["tool_use_id"], "c1");
  EXPECT_NE(second[2]["content"][0]["content"].get<std::string>().find("alpha"), std::string::npos);
  EXPECT_EQ(second[2]["content"][1]["tool_use_id"], "c2");

  // Tool calls are logged while streaming, before usage and stop; the results follow once the
  // batch has run.
  EXPECT_EQ(session.event_types(),
            (std::vector<std::string>{"user_input", "tool_call", "tool_call", "usage", "stop", "tool_result",
                                      "tool_result", "text", "usage", "stop"}));
  EXPECT_EQ(session.sink().with_prefix("tool_call:"), (std::vector<std::string>{"Read|Read(a.txt)", "Read|Read(b.txt)"}));
  EXPECT_EQ(session.stats_json()["agent_request_count"], 2);
}

TEST_F(TurnLoopTest, MaxTurnsZeroSendsNothing) {
  // With no turns allowed, the prompt is stored and logged, but no request is made and no turn_end
  // is shown.
  session.run()->config.max_turns = 0;
  const TurnResult result = run("hi");
  EXPECT_EQ(failed_reason(result), "max_turns exhausted before end_turn");
  EXPECT_EQ(provider->call_count(), 0u);
  EXPECT_EQ(session.event_types(), std::vector<std::string>{"user_input"});
  EXPECT_EQ(session.conversation().size(), 1u);
  EXPECT_TRUE(session.sink().with_prefix("turn_end").empty());
}

TEST_F(TurnLoopTest, MaxTurnsReachedAfterToolRequests) {
  // Both allowed requests return tool calls, so the limit is reached and the third answer is never
  // requested.
  session.run()->config.max_turns = 2;
  provider->push(tool_answer({tool_call("Glob", "g1", {{"pattern", "*.x"}})}));
  provider->push(tool_answer({tool_call("Glob", "g2", {{"pattern", "*.y"}})}));
  provider->push(text_answer("never sent"));
  const TurnResult result = run("loop");
  EXPECT_EQ(failed_reason(result), "max_turns exhausted before end_turn");
  EXPECT_EQ(provider->call_count(), 2u);
}

TEST_F(TurnLoopTest, StopReasonsDecideTheOutcome) {
  struct Case {
    std::string stop;
    std::string expected;  // "Stop" or the Failed reason
  };
  // Unknown stop reasons count as a normal stop; length, max_tokens and error fail with the prefix
  // stop: and the reason.
  const Case cases[] = {{"stop", "Stop"},  {"end_turn", "Stop"},          {"whatever", "Stop"},
                        {"length", "stop: length"}, {"max_tokens", "stop: max_tokens"}, {"error", "stop: error"}};
  for (const Case& c : cases) {
    // A fresh session per case keeps conversations and sink lines apart, while the fixture's
    // belief is shared by all cases.
    EngineSession fresh;
    fresh.prime_prompt_cache();
    auto p = std::make_shared<FakeProvider>();
    p->push(text_answer("x", 1, 1, c.stop));
    AgentState agent = new_agent_state(fresh.run(), p);
    const TurnResult result = run_turn(agent, "q", &belief);
    const TurnDecision& d = outcome(result).decision;
    if (c.expected == "Stop") {
      EXPECT_TRUE(std::holds_alternative<turn_decision::Stop>(d)) << c.stop;
    } else {
      ASSERT_TRUE(std::holds_alternative<turn_decision::Failed>(d)) << c.stop;
      EXPECT_EQ(std::get<turn_decision::Failed>(d).reason, c.expected);
    }
    // Both end the answer on screen.
    EXPECT_EQ(fresh.sink().with_prefix("turn_end").size(), 1u) << c.stop;
  }
}

TEST_F(TurnLoopTest, EndTurnWithStreamedCallsRunsThemAndStops) {
  // An end_turn answer that carries streamed calls runs them but sends no further request.
  provider->push(tool_answer({tool_call("Glob", "g1", {{"pattern", "*.none"}})}, 10, 1, "end_turn"));
  const TurnResult result = run("q");
  EXPECT_TRUE(std::holds_alternative<turn_decision::Stop>(outcome(result).decision));
  EXPECT_EQ(provider->call_count(), 1u);
  EXPECT_EQ(session.events_of("tool_result").size(), 1u);
}

TEST_F(TurnLoopTest, ScavengedCallTurnsStopIntoToolUse) {
  ScriptedAnswer answer;
  // A call written as text inside a tool_call tag is scavenged, given the id scavenged_0 and run,
  // and the plain stop then leads to another request like a tool-use stop.
  answer.events = {stream_event::Text{R"(<tool_call>{"name":"Glob","arguments":{"pattern":"*.md"}}</tool_call>)"},
                   stream_event::Usage{1, 1, 0, 0}, stream_event::Stop{"stop"}};
  provider->push(answer);
  provider->push(text_answer("after"));
  const TurnResult result = run("q");
  EXPECT_TRUE(std::holds_alternative<turn_decision::Stop>(outcome(result).decision));
  EXPECT_EQ(provider->call_count(), 2u);
  const std::vector<Json> results = session.events_of("tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["tool_use_id"], "scavenged_0");
  EXPECT_EQ(session.events_of("scavenge").size(), 1u);
}

TEST_F(TurnLoopTest, ToolUseStopWithoutCallsStillSendsAnotherRequest) {
  ScriptedAnswer answer;
  // A tool_use stop with no calls still leads to a second request.
  answer.events = {stream_event::Text{"thinking aloud"}, stream_event::Stop{"tool_use"}};
  provider->push(answer);
  provider->push(text_answer("ok"));
  const TurnResult result = run("q");
  EXPECT_TRUE(std::holds_alternative<turn_decision::Stop>(outcome(result).decision));
  EXPECT_EQ(provider->call_count(), 2u);
  // No usage: no request booked for the first answer.
  EXPECT_EQ(session.stats_json()["agent_request_count"], 1);
}

TEST_F(TurnLoopTest, RetryDiscardsThePartialAnswerButKeepsItsEvents) {
  ScriptedAnswer answer;
  // The stored answer keeps only what follows Retry, ending with the final text, and the Glob call
  // before Retry is never run, though its events stay in the log.
  answer.events = {stream_event::Text{"draft"}, tool_call("Glob", "g0", {{"pattern", "*"}}), stream_event::Retry{},
                   stream_event::Text{"final"}, stream_event::Usage{5, 5, 0, 0}, stream_event::Stop{"stop"}};
  provider->push(answer);
  const TurnResult result = run("q");
  EXPECT_TRUE(std::holds_alternative<turn_decision::Stop>(outcome(result).decision));
  EXPECT_EQ(session.conversation()[1]["content"][1]["text"], "final");
  EXPECT_EQ(session.conversation()[1]["content"].size(), 2u);
  EXPECT_EQ(session.event_types(), (std::vector<std::string>{"user_input", "text", "tool_call", "retry", "text",
                                                              "usage", "stop"}));
  EXPECT_EQ(session.sink().with_prefix("retry").size(), 1u);
  EXPECT_TRUE(session.events_of("tool_result").empty());
}

TEST_F(TurnLoopTest, StreamFailuresEndThePromptWithAnError) {
  struct Case {
    std::vector<StreamEvent> events;
    std::string expected;
    std::vector<std::string> types;
  };
  // An ApiError is logged as an error event, a transport Failure logs nothing after the prompt,
  // and a stream without Stop fails with its own message; in each case only the prompt is stored.
  const std::vector<Case> cases = {
      {{stream_event::Text{"a"}, stream_event::ApiError{"quota exceeded"}}, "quota exceeded",
       {"user_input", "text", "error"}},
      {{stream_event::Failure{"stream: connection reset"}}, "stream: connection reset", {"user_input"}},
      {{stream_event::Text{"a"}}, "stream ended without stop event", {"user_input", "text"}},
  };
  for (const Case& c : cases) {
    EngineSession fresh;
    fresh.prime_prompt_cache();
    auto p = std::make_shared<FakeProvider>();
    ScriptedAnswer answer;
    answer.events = c.events;
    p->push(answer);
    AgentState agent = new_agent_state(fresh.run(), p);
    const TurnResult result = run_turn(agent, "q", &belief);
    EXPECT_EQ(error(result), c.expected);
    EXPECT_EQ(fresh.event_types(), c.types) << c.expected;
    EXPECT_EQ(fresh.conversation().size(), 1u) << "nothing but the prompt is stored";
  }
}

TEST_F(TurnLoopTest, ChatFailureCarriesTheTransportCause) {
  ScriptedAnswer refused;
  // A plain HTTP error carries no http_cause, while the timeout text below is marked
  // connect_or_timeout.
  refused.chat_error = "HTTP 401: invalid api key";
  provider->push(refused);
  TurnResult result = run("q");
  ASSERT_TRUE(std::holds_alternative<TurnError>(result));
  EXPECT_FALSE(std::get<TurnError>(result).http_cause.has_value());

  ScriptedAnswer timeout;
  timeout.chat_error = "Timeout was reached";
  provider->push(timeout);
  result = run("q");
  ASSERT_TRUE(std::holds_alternative<TurnError>(result));
  ASSERT_TRUE(std::get<TurnError>(result).http_cause.has_value());
  EXPECT_TRUE(std::get<TurnError>(result).http_cause->connect_or_timeout);
}

TEST_F(TurnLoopTest, FailingToolsDriveTheBeliefToAHintAndTheGuard) {
  ASSERT_TRUE(write_file_atomic(session.work() / "f.txt", "x\n").ok());
  // One failing call: belief 3/5 = 0.60, below the hint threshold.
  provider->push(tool_answer({tool_call("Foo", "c1", Json::object())}));
  // The model ignores the note and edits first: refused once.
  provider->push(tool_answer({tool_call("Edit", "e1", {{"path", "f.txt"}, {"old_string", "x"}, {"new_string", "y"}})}));
  provider->push(text_answer("ok"));
  const TurnResult result = run("fix it");
  EXPECT_TRUE(std::holds_alternative<turn_decision::Stop>(outcome(result).decision));

  EXPECT_EQ(session.sink().with_prefix("info:"),
            std::vector<std::string>{
                "Injecting hint (belief 0.60): recent issues: Error: tool execution failed: unknown tool: Foo"});
  const std::vector<Json> conversation = session.conversation();
  // prompt, answer, results, note, answer, guard result, answer
  ASSERT_EQ(conversation.size(), 7u);
  // The note is stored as its own message between the tool results and the next answer.
  const std::string note = conversation[3]["content"].get<std::string>();
  EXPECT_EQ(note.rfind("[System note: belief 0.60 is below the recovery threshold.", 0), 0u) << note;
  EXPECT_EQ(conversation[5]["content"][0]["tool_use_id"], "e1");
  EXPECT_EQ(conversation[5]["content"][0]["content"].get<std::string>().rfind("SIGNAL_RECOVERY guard:", 0), 0u);
  // The guard refused the Edit, so the file is unchanged.
  EXPECT_EQ(test::slurp(session.work() / "f.txt"), "x\n");
  EXPECT_EQ(session.events_of("signal_recovery_guard").size(), 1u);
}

TEST_F(TurnLoopTest, ManyFailuresAbortThePrompt) {
  std::vector<ToolUse> failing;
  for (int i = 0; i < 7; ++i) failing.push_back(tool_call("Foo", "c" + std::to_string(i), {{"n", i}}));
  // Seven failing calls in one batch drop the belief to 3/11, about 0.27, which aborts the prompt
  // after the first request without a turn_end.
  provider->push(tool_answer(failing));
  provider->push(text_answer("never"));
  const TurnResult result = run("q");
  EXPECT_EQ(failed_reason(result), "aborted by DecisionEngine");
  EXPECT_EQ(session.sink().with_prefix("error:"), std::vector<std::string>{"DecisionEngine: aborting (belief 0.27)."});
  EXPECT_EQ(provider->call_count(), 1u);
  EXPECT_TRUE(session.sink().with_prefix("turn_end").empty());
}

TEST_F(TurnLoopTest, NoDecisionEngineWithoutBeliefOrWithSignalsOff) {
  std::vector<ToolUse> failing;
  for (int i = 0; i < 7; ++i) failing.push_back(tool_call("Foo", "c" + std::to_string(i), {{"n", i}}));
  provider->push(tool_answer(failing));
  provider->push(text_answer("fine"));
  // Without a belief, seven failures do not abort; their signals are still logged and the status
  // reports belief 0.
  const TurnResult result = run("q", /*with_belief=*/false);
  EXPECT_TRUE(std::holds_alternative<turn_decision::Stop>(outcome(result).decision));
  EXPECT_EQ(session.events_of("signal").size(), 7u);
  // A run without belief reports 0.
  EXPECT_DOUBLE_EQ(session.sink().statuses().back().belief, 0.0);

  ::setenv("TAVO_SIGNAL_MODE", "off", 1);
  // With signals off, the same batch also runs through; the variable is set and cleared by hand
  // because this fixture has no SignalModeScope.
  provider->push(tool_answer(failing));
  provider->push(text_answer("fine"));
  const TurnResult off = run("q");
  ::unsetenv("TAVO_SIGNAL_MODE");
  EXPECT_TRUE(std::holds_alternative<turn_decision::Stop>(outcome(off).decision));
}

TEST_F(TurnLoopTest, FiveEditsInSixResultsRaiseTheEditLoopSignal) {
  for (int i = 0; i < 5; ++i) {
    // Each Edit gets its own file so all five succeed; the Read makes the sixth result and fills
    // the window.
    ASSERT_TRUE(write_file_atomic(session.work() / ("e" + std::to_string(i)), "a\n").ok());
  }
  std::vector<ToolUse> calls;
  for (int i = 0; i < 5; ++i) {
    calls.push_back(tool_call("Edit", "e" + std::to_string(i),
                              {{"path", "e" + std::to_string(i)}, {"old_string", "a"}, {"new_string", "b"}}));
  }
  calls.push_back(tool_call("Read", "r", {{"path", "e0"}}));
  provider->push(tool_answer(calls));
  provider->push(text_answer("done"));
  run("edit all");
  std::vector<Json> loops;
  for (const Json& s : session.events_of("signal")) {
    if (s["signal_kind"] == "EditLoop") loops.push_back(s);
  }
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_EQ(loops[0]["message"], "excessive edits: 5 of 6 calls are Edit");
  EXPECT_EQ(loops[0]["source_tool"], "EditLoop");
  // Five Edits out of six give severity 0.6, matching the EditLoop table.
  EXPECT_DOUBLE_EQ(loops[0]["severity"].get<double>(), 0.6);
}

TEST_F(TurnLoopTest, RepeatedIdenticalCallsAcrossBatchesAreSuppressed) {
  ASSERT_TRUE(write_file_atomic(session.work() / "a.txt", "a\n").ok());
  const Json input = {{"path", "a.txt"}};
  // The repeat window spans batches: r1 and r2 run, r3 is the third identical Read and r4 the
  // fourth, and each of the last two is suppressed with its own count.
  provider->push(tool_answer({tool_call("Read", "r1", input), tool_call("Read", "r2", input)}));
  provider->push(tool_answer({tool_call("Read", "r3", input)}));
  provider->push(tool_answer({tool_call("Read", "r4", input)}));
  provider->push(text_answer("done"));
  run("q");
  const std::vector<Json> results = session.events_of("tool_result");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[2]["content"],
            "Error: Tool call suppressed: Read repeated 3 times in window of 6. Rephrase or try different approach.");
  EXPECT_EQ(results[3]["content"],
            "Error: Tool call suppressed: Read repeated 4 times in window of 6. Rephrase or try different approach.");
}

// Ruling: an interrupt raised while a tool batch runs sends no further request.
TEST_F(TurnLoopTest, InterruptDuringToolBatchSendsNoFurtherRequest) {
  provider->push(tool_answer({tool_call("Glob", "g1", {{"pattern", "*"}})}));
  provider->push(text_answer("must not be requested"));
  InterruptFlag interrupt = session.run()->interrupt;
  // The sink sets the shared interrupt flag when a tool result is shown, so the flag is raised
  // during the batch.
  session.sink().on_tool_result = [interrupt] { interrupt->store(true); };
  const TurnResult result = run("q");
  EXPECT_TRUE(std::holds_alternative<turn_decision::Interrupted>(outcome(result).decision));
  EXPECT_EQ(provider->call_count(), 1u);
  // The turn ends with a stop event whose reason is interrupted, and turn_end is still shown.
  EXPECT_EQ(session.events().back()["type"], "stop");
  EXPECT_EQ(session.events().back()["reason"], "interrupted");
  EXPECT_EQ(session.sink().lines().back(), "turn_end");
}

TEST_F(TurnLoopTest, ProgramRunWithoutUsageKeepsContextSize) {
  // Without a usage event the request is not booked and the context size keeps its earlier value,
  // though the turn still counts.
  session.set_context_tokens(1234);
  ScriptedAnswer answer;
  answer.events = {stream_event::Text{"x"}, stream_event::Stop{"stop"}};
  provider->push(answer);
  run("q");
  const Json stats = session.stats_json();
  EXPECT_EQ(stats["agent_request_count"], 0);
  EXPECT_EQ(stats["current_context_tokens"], 1234);
  EXPECT_EQ(stats["current_turn_count"], 1);
}

}  // namespace
}  // namespace tavo
