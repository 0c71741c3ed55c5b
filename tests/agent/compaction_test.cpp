/*
 * Checks context compaction from several entry points. compact_session is called directly to see
 * which calls are skipped and which tier and kept count each context figure gets. It also shows
 * what the summary request sends, how the answer is cleaned and written to the summary file, and
 * how usage is booked. TurnCompactionTest reaches the same code through run_turn's automatic and
 * preflight checks, and the last two tests send a Compact request through orchestrator_loop. Each
 * summary answer has to be pushed onto the session's fake server before the compaction that reads
 * it, and request_bodies records what that server received.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/compactor.h"
#include "agent/orchestrator.h"
#include "agent/turn_loop.h"
#include "engine_test_support.h"

namespace tavo {
namespace {

using test::EngineSession;
using test::FakeProvider;
using test::text_answer;

// Turns an outcome into one string that can be compared. An error becomes "error: " plus its
// message, a Compacted value gives its result string unchanged, and a Skipped value becomes
// "skipped: " plus its reason.
std::string outcome_text(const Result<CompactionOutcome>& outcome) {
  if (!outcome.ok()) return "error: " + outcome.error();
  if (const auto* c = std::get_if<compaction::Compacted>(&outcome.value())) return c->result;
  return "skipped: " + std::get<compaction::Skipped>(outcome.value()).reason;
}

class CompactionTest : public ::testing::Test {
 protected:
  // Removes TAVO_SIGNAL_MODE from the process environment, so a value set in the shell that runs
  // these tests does not reach them.
  CompactionTest() { ::unsetenv("TAVO_SIGNAL_MODE"); }

  // Compacts the fixture's own session. The token figure picks the tier: with this session's
  // config, 900000 is the 90 % case and 950000 the Emergency case in the tests below.
  Result<CompactionOutcome> compact(std::string_view trigger, std::uint64_t tokens) {
    return compact_session(*session.run()->session, trigger, tokens);
  }
  // The messages of the summary request that reached the server.
  std::vector<Json> summary_request_messages(std::size_t index = 0) {
    // Each body is one request in arrival order, and index picks which one to read.
    const std::vector<std::string> bodies = session.server().request_bodies();
    // Returns an empty list when no request with that index was made, so a skipped compaction
    // shows as zero messages and does not throw.
    if (bodies.size() <= index) return {};
    Result<Json> body = parse_json(bodies[index]);
    if (!body.ok()) return {};
    return body.value()["messages"].get<std::vector<Json>>();
  }

  EngineSession session;
};

TEST_F(CompactionTest, GateSkipsBelowThresholdUnlessForced) {
  // Judging by the sizes checked below, seeding n turns gives 2n messages, each a question
  // followed by an answer.
  session.seed_conversation(10);
  // 840000 stays under the auto threshold, so no summary request is made and no answer needs to be
  // pushed.
  EXPECT_EQ(outcome_text(compact("auto", 840000)), "skipped: below threshold");
  // This change touches only the fixture's session, which is not used again here. The zero-context
  // case runs on the separate session built just below.
  session.run()->config.max_context = 0;
  EngineSession zero([](Config& c) { c.max_context = 0; });
  zero.seed_conversation(10);
  // With max_context 0 an auto trigger is still skipped as below threshold, even though 999 tokens
  // is more than the limit.
  EXPECT_EQ(outcome_text(compact_session(*zero.run()->session, "auto", 999)), "skipped: below threshold");
  // The answer is pushed only now because the skipped calls above send nothing to the server.
  zero.server().push(test::sse_summary("Task focus: z"));
  // Forced: Conservative 0.2 of 10 user turns = 2 turns = 4 messages.
  EXPECT_EQ(outcome_text(compact_session(*zero.run()->session, "manual", 999)),
            "compacted_at_trigger=manual_tier=Conservative_kept=4");
}

TEST_F(CompactionTest, SkipReasons) {
  // A fresh session has no messages, so it is skipped as empty even at a high token figure.
  EXPECT_EQ(outcome_text(compact("auto", 900000)), "skipped: empty");
  // Only tool results: no user turn.
  ASSERT_TRUE(append_message(*session.run()->conversation,
                             Json{{"role", "user"},
                                  {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "x"}, {"content", "r"}}})}})
                  .ok());
  // A user-role message that holds only tool_result blocks is not a user turn, so the kept tail
  // has nowhere to start and keeps zero messages.
  EXPECT_EQ(outcome_text(compact("auto", 900000)), "skipped: keep=0");
}

TEST_F(CompactionTest, AllKeptAndSmallSavingsAreSkippedForAutoOnly) {
  session.seed_conversation(1);
  // With one user turn the kept tail is the whole conversation. An auto trigger then has nothing
  // to drop and skips.
  EXPECT_EQ(outcome_text(compact("auto", 900000)), "skipped: all kept");
  EngineSession big_tail;
  // Two turns with a huge newest turn: dropping the first saves little.
  (void)append_user_message(*big_tail.run()->conversation, "old");
  (void)append_user_message(*big_tail.run()->conversation, std::string(4000, 'n'));
  // By the quarter-of-bytes estimate, the "old" message is 31 bytes or 7 tokens, while the newest
  // is 4028 bytes or 1007 tokens. Dropping the first turn therefore saves very little.
  const Result<CompactionOutcome> small = compact_session(*big_tail.run()->session, "auto", 900000);
  // Checking the prefix first makes an unexpected reason show its full text before the exact
  // percentage is compared.
  ASSERT_EQ(outcome_text(small).rfind("skipped: savings too small: ", 0), 0u) << outcome_text(small);
  EXPECT_EQ(outcome_text(small), "skipped: savings too small: 0.7%");
}

TEST_F(CompactionTest, AutoCompactionWritesSummaryCutsConversationAndBooksUsage) {
  session.seed_conversation(10);
  // The answer wraps its text in ds_ markup and adds a [tool] marker and a written Read(a.c) call,
  // all of which cleaning removes. The 500 here is booked as input tokens below.
  session.server().push(test::sse_summary("<ds_x>Task focus: tests [tool] Read(a.c) done</ds_x>", 500, 50));
  const std::string stats_file_before = test::slurp(session.paths().stats);
  // u = 90: ForceSummary, 0.05 of 10 turns rounds to 1 turn = 2 messages.
  EXPECT_EQ(outcome_text(compact("auto", 900000)), "compacted_at_trigger=auto_tier=ForceSummary_kept=2");
  // Tracing the cleaning: the tags go, then the "[tool] " marker, then "Read(a.c)". That leaves
  // "tests  done" with two spaces, and a newline is added when the file is written.
  EXPECT_EQ(test::slurp(session.paths().summary), "Task focus: tests  done\n");
  const std::vector<Json> conversation = session.conversation();
  ASSERT_EQ(conversation.size(), 2u);
  // The kept tail is the last question and its answer.
  EXPECT_EQ(conversation[0]["content"], "question 9");

  // The request: the 18 dropped messages and the summary prompt, no tools.
  const std::vector<Json> sent = summary_request_messages();
  // Twenty seeded messages minus the two kept leaves 18 that were summarised.
  ASSERT_EQ(sent.size(), 1u + 18u + 1u);  // system message first
  EXPECT_EQ(sent.front()["role"], "system");
  EXPECT_EQ(sent.back()["content"], std::string(kSummaryPrompt));
  Result<Json> body = parse_json(session.server().request_bodies()[0]);
  // The summary request carries no tools field, so the answer can only be text.
  EXPECT_FALSE(body.value().contains("tools"));
  EXPECT_EQ(body.value()["model"], "deepseek-v4-flash");

  // Booked in memory; the stats file is not saved by compaction itself.
  EXPECT_EQ(test::slurp(session.paths().stats), stats_file_before);
  const Stats snapshot = snapshot_stats(*session.run()->stats);
  EXPECT_EQ(snapshot.compact_request_count, 1u);
  EXPECT_EQ(snapshot.total_input_tokens, 500u);
  EXPECT_EQ(snapshot.flash_cost_micros, 0u);
  // After a cut the stored context figure is marked stale, which is what keeps the turn loop from
  // compacting again on the old figure.
  EXPECT_TRUE(is_context_stale(*session.run()->stats));
  const std::vector<Json> usage = session.events_of("usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["kind"], "compact");
  EXPECT_EQ(usage[0]["input_tokens"], 500);
  // compact_session logs a usage line but no "compact" event. That event comes from the /compact
  // path in the orchestrator test below.
  EXPECT_TRUE(session.events_of("compact").empty());
}

TEST_F(CompactionTest, EmergencyKeepsAtMostFiveMessagesAtAUserTurn) {
  // Two user turns are kept (40 turns at 5 %); the cap of five lands inside the older one's
  // exchanges, so the cut moves on to the newer user turn.
  session.seed_conversation(40);
  (void)append_user_message(*session.run()->conversation, "earlier");
  // The appended tail is: earlier, four answers, last, one answer. Five percent of 41 user turns
  // gives 2 kept turns, which is 7 messages from "earlier". The Emergency cap of five cuts among
  // the answers after "earlier", so the cut moves forward to "last".
  for (int i = 0; i < 4; ++i) {
    (void)append_message(*session.run()->conversation,
                         Json{{"role", "assistant"}, {"content", Json::array({Json{{"type", "text"}, {"text", "t"}}})}});
  }
  (void)append_user_message(*session.run()->conversation, "last");
  (void)append_message(*session.run()->conversation,
                       Json{{"role", "assistant"}, {"content", Json::array({Json{{"type", "text"}, {"text", "t"}}})}});
  session.server().push(test::sse_summary("Task focus: e"));
  // 950000 falls in the Emergency band, which caps the number of kept messages.
  EXPECT_EQ(outcome_text(compact("auto", 950000)), "compacted_at_trigger=auto_tier=Emergency_kept=2");
  ASSERT_EQ(session.conversation().size(), 2u);
  EXPECT_EQ(session.conversation()[0], (Json{{"role", "user"}, {"content", "last"}}));
}

TEST_F(CompactionTest, EmergencyNeverDropsTheNewestUserTurn) {
  // One user turn followed by many exchanges: the cap would cut inside them, so the tail
  // keeps the user turn and everything after it.
  session.seed_conversation(3);
  (void)append_user_message(*session.run()->conversation, "last");
  // After "last" come eight answers. The one kept turn is 9 messages, and a cap of five would
  // start in the middle of them.
  for (int i = 0; i < 8; ++i) {
    (void)append_message(*session.run()->conversation,
                         Json{{"role", "assistant"}, {"content", Json::array({Json{{"type", "text"}, {"text", "t"}}})}});
  }
  session.server().push(test::sse_summary("Task focus: e"));
  // There is no user turn after the capped cut, so the cut moves back to "last" and all nine
  // messages stay, above the cap.
  EXPECT_EQ(outcome_text(compact("auto", 950000)), "compacted_at_trigger=auto_tier=Emergency_kept=9");
  ASSERT_EQ(session.conversation().size(), 9u);
  EXPECT_EQ(session.conversation()[0], (Json{{"role", "user"}, {"content", "last"}}));
}

TEST_F(CompactionTest, ForcedWithNothingToDropStillWritesTheSummary) {
  session.seed_conversation(1);
  const std::string before = test::slurp(session.paths().conversation);
  session.server().push(test::sse_summary("Task focus: one"));
  // plan_clear is a forced trigger, so it compacts at 0 tokens even though the one turn keeps
  // every message.
  EXPECT_EQ(outcome_text(compact("plan_clear", 0)), "compacted_at_trigger=plan_clear_tier=Conservative_kept=2");
  EXPECT_EQ(test::slurp(session.paths().summary), "Task focus: one\n");
  // The conversation file is byte for byte the same because nothing was dropped.
  EXPECT_EQ(test::slurp(session.paths().conversation), before);
  // Only the system message and the summary prompt were sent.
  EXPECT_EQ(summary_request_messages().size(), 2u);
  // The context figure stays fresh when no message was dropped.
  EXPECT_FALSE(is_context_stale(*session.run()->stats));
}

TEST_F(CompactionTest, EmptyAnswerIsAnError) {
  session.seed_conversation(4);
  // An error chunk and a finish reason, but no text.
  session.server().push(
      "data: {\"error\":{\"message\":\"overloaded\"}}\n\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n",
      503);
  EXPECT_EQ(outcome_text(compact("manual", 0)),
            "error: failed to generate context summary: empty text response (stop_reason=stop, error=overloaded)");
  // A body without any finish reason fails in the stream reader.
  session.server().push("", 500);
  EXPECT_EQ(outcome_text(compact("manual", 0)), "error: stream ended before finish_reason");
  // Both failures leave the eight seeded messages untouched.
  EXPECT_EQ(session.conversation().size(), 8u);
}

// Ruling: a summary that cleaning leaves empty is a failed compaction.
TEST_F(CompactionTest, SummaryEmptyAfterCleaningLeavesEverythingAsItWas) {
  session.seed_conversation(4);
  // A previous snapshot is written first so it can be seen to survive the failed compaction.
  ASSERT_TRUE(write_file_atomic(session.paths().summary, "previous snapshot\n").ok());
  // Removing the ds_think tags, the [tool] marker and the Bash(ls) call leaves only white space.
  session.server().push(test::sse_summary("<ds_think></ds_think> [tool] Bash(ls)"));
  const std::string text = outcome_text(compact("manual", 0));
  // Only the prefix is compared, since the message may carry more detail after it.
  EXPECT_EQ(text.rfind("error: failed to generate context summary: summary empty after cleaning", 0), 0u) << text;
  EXPECT_EQ(test::slurp(session.paths().summary), "previous snapshot\n");
  EXPECT_EQ(session.conversation().size(), 8u);
}

// Ruling: "RETRY:" during the summary request discards what came before it.
TEST_F(CompactionTest, RetryDiscardsTheTextBeforeIt) {
  session.seed_conversation(4);
  Json first = {{"choices", Json::array({Json{{"delta", Json{{"content", "half a sum"}}}}})}};
  // The half-written text comes first, then a RETRY: line, then a complete answer. Only the text
  // after the RETRY: line may reach the summary file.
  std::string body = "data: " + dump_json(first) + "\n\nRETRY:\n" + test::sse_summary("Task focus: fresh");
  session.server().push(body);
  EXPECT_EQ(outcome_text(compact("manual", 0)).rfind("compacted_at_trigger=manual", 0), 0u);
  EXPECT_EQ(test::slurp(session.paths().summary), "Task focus: fresh\n");
}

TEST_F(CompactionTest, UsageLineIsWrittenEvenWithTheEventLogOff) {
  // This changes only the fixture's session. The check runs on the quiet session built next, where
  // event logging is also off.
  session.run()->config.log_events = false;
  EngineSession quiet([](Config& c) { c.log_events = false; });
  quiet.seed_conversation(4);
  quiet.server().push(test::sse_summary("Task focus: q", 7, 3));
  EXPECT_EQ(outcome_text(compact_session(*quiet.run()->session, "manual", 0)).rfind("compacted", 0), 0u);
  // With logging off, the usage line is still written, and it is the only event in the log.
  EXPECT_EQ(quiet.event_types(), std::vector<std::string>{"usage"});
  EXPECT_EQ(quiet.events()[0]["kind"], "compact");
}

TEST_F(CompactionTest, SummaryEventHandlerCollectsWhatTheSummaryNeeds) {
  SummaryAnswer answer;
  const std::filesystem::path events = session.paths().events;
  // The handler is fed events directly. Text pieces are joined, thinking is dropped, and the error
  // message, stop reason and usage are each stored.
  on_compaction_stream_event(answer, events, stream_event::Text{"a"});
  on_compaction_stream_event(answer, events, stream_event::Thinking{"ignored"});
  on_compaction_stream_event(answer, events, stream_event::Text{"b"});
  on_compaction_stream_event(answer, events, stream_event::ApiError{"e1"});
  on_compaction_stream_event(answer, events, stream_event::Stop{"length"});
  on_compaction_stream_event(answer, events, stream_event::Usage{1, 2, 3, 0});
  EXPECT_EQ(answer.text, "ab");
  EXPECT_EQ(answer.error_message, "e1");
  EXPECT_EQ(answer.stop_reason, "length");
  ASSERT_TRUE(answer.usage.has_value());
  // The third Usage value is stored as cache_read_tokens.
  EXPECT_EQ(answer.usage->cache_read_tokens, 3u);
  on_compaction_stream_event(answer, events, stream_event::Retry{});
  // Retry empties the text gathered so far.
  EXPECT_EQ(answer.text, "");
}

// ----- the turn loop's checks -----

class TurnCompactionTest : public CompactionTest {
 protected:
  // The cache is primed so a turn can start. The auto test then checks that compaction rebuilt it
  // with the snapshot.
  TurnCompactionTest() { session.prime_prompt_cache(); }
  TurnResult run(const std::string& prompt) {
    // A new AgentState for each prompt starts compacted_this_prompt false, while belief carries
    // over from one run to the next.
    AgentState agent = new_agent_state(session.run(), provider);
    return run_turn(agent, prompt, &belief);
  }
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  BeliefState belief;
};

TEST_F(TurnCompactionTest, AutoCompactsBeforeTheRequestAndOnlyOnce) {
  session.seed_conversation(10);
  // A context figure of 900000 means that before the turn's first request, the check sees 90 % and
  // compacts.
  session.set_context_tokens(900000);
  session.server().push(test::sse_summary("Task focus: auto"));
  provider->push(text_answer("answer", 100, 10));
  run("next question");
  EXPECT_EQ(test::slurp(session.paths().summary), "Task focus: auto\n");
  // The request saw the cut conversation: the newest turn is the prompt itself.
  const std::vector<test::ChatCall> calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The prompt is appended before the cut. Five percent of 11 user turns is 0.55, which rounds to
  // one turn, so only the prompt is kept.
  ASSERT_EQ(calls[0].messages.size(), 1u);
  EXPECT_EQ(calls[0].messages[0]["content"], "next question");
  // The prompt cache was emptied and rebuilt with the real system prompt, which now
  // holds the snapshot.
  EXPECT_NE(calls[0].system_prompt.find("Task focus: auto"), std::string::npos);
  // Exactly one summary request reached the server during the turn.
  EXPECT_EQ(session.server().request_bodies().size(), 1u);
  EXPECT_EQ(session.conversation().size(), 2u);
  EXPECT_EQ(session.stats_json()["compact_request_count"], 1);
}

// Ruling: after a compaction the old context figure no longer triggers one.
TEST_F(TurnCompactionTest, StaleContextFigureDoesNotCompactAgain) {
  session.seed_conversation(10);
  session.set_context_tokens(900000);
  session.server().push(test::sse_summary("Task focus: first"));
  // A manual compaction at 900000 marks that figure stale.
  ASSERT_EQ(outcome_text(compact_session(*session.run()->session, "manual", 900000)).rfind("compacted", 0), 0u);
  // The next prompt's first request must not compact on the stale 90 %.
  provider->push(text_answer("a", 950000, 10));
  provider->push(text_answer("b", 100, 10));
  run("one");
  // No summary request was made during "one", because the stale 90 % did not count.
  EXPECT_EQ(session.server().request_bodies().size(), 1u);
  // Its usage made the figure fresh (95 %): the following prompt compacts again.
  session.server().push(test::sse_summary("Task focus: second"));
  // The fresh 95 % from "a" makes "two" compact before its request.
  run("two");
  EXPECT_EQ(session.server().request_bodies().size(), 2u);
  EXPECT_EQ(test::slurp(session.paths().summary), "Task focus: second\n");
}

// Ruling: a compaction that failed is not tried again in the same prompt.
TEST_F(TurnCompactionTest, FailedCompactionIsNotRetriedInThePrompt) {
  session.seed_conversation(10);
  session.set_context_tokens(900000);
  // An empty 500 body makes the summary fail.
  session.server().push("", 500);  // no text: the summary fails
  // The first answer calls a tool and reports 950000 tokens. The second request of the same prompt
  // would therefore meet the threshold again if failures were retried.
  provider->push(test::tool_answer({test::tool_call("Glob", "g", {{"pattern", "*.none"}})}, 950000, 10));
  provider->push(text_answer("done"));
  run("q");
  EXPECT_EQ(provider->call_count(), 2u);
  EXPECT_EQ(session.server().request_bodies().size(), 1u);
  // The 20 seeded messages plus the prompt, the tool-call answer, its results and the final answer
  // make 24, so nothing was cut.
  EXPECT_EQ(session.conversation().size(), 20u + 4u);  // nothing was cut
}

TEST_F(TurnCompactionTest, PreflightNeedsTheContextThresholdToo) {
  // A huge conversation estimate but a small context figure: no compaction.
  session.run()->config.max_context = 1000;
  session.seed_conversation(10, 2000);
  session.set_context_tokens(10);
  provider->push(text_answer("fine"));
  run("q");
  // No summary request was made, so a large conversation estimate alone does not compact.
  EXPECT_TRUE(session.server().request_bodies().empty());
}

TEST_F(TurnCompactionTest, MaybeCompactForPreflightRebuildsInPlace) {
  session.seed_conversation(10);
  session.set_context_tokens(900000);
  session.server().push(test::sse_summary("Task focus: pre"));
  AgentState agent = new_agent_state(session.run(), provider);
  std::vector<Json> messages = session.conversation();
  std::string system_prompt = "old";
  std::vector<Json> tools;
  // maybe_compact rewrites messages, system prompt and tools in place, and returns true when it
  // compacted.
  Result<bool> r = maybe_compact(agent, "preflight", messages, system_prompt, tools);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value());
  EXPECT_TRUE(agent.compacted_this_prompt);
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_NE(system_prompt.find("Task focus: pre"), std::string::npos);
  // The tool list started empty and is rebuilt along with the system prompt.
  EXPECT_FALSE(tools.empty());
  // The flag makes every later check a no-op.
  r = maybe_compact(agent, "auto", messages, system_prompt, tools);
  EXPECT_FALSE(r.value());
  // The second call sent no request.
  EXPECT_EQ(session.server().request_bodies().size(), 1u);
}

// ----- /compact through the orchestrator -----

TEST_F(CompactionTest, ManualCompactShowsTheSummaryAndLogsTheResult) {
  session.seed_conversation(6);
  // Leading and trailing white space and the ds_a tags are removed from the text shown to the
  // user.
  session.server().push(test::sse_summary("  Task focus: manual <ds_a>x</ds_a>\n  "));
  // No provider factory is given, because compaction uses only the session's server.
  NewOrchestrator created = new_orchestrator(session.run(), {});
  auto [handle, waiter] = make_completion();
  created.sender.send(orchestrator_request::Compact{std::move(handle)});
  // Replacing the only sender leaves the channel with none. orchestrator_loop then returns after
  // handling the queued Compact, which lets it run on this thread.
  created.sender = Sender<OrchestratorRequest>();
  orchestrator_loop(created.state);
  // A zero wait is enough because the loop has already finished the request.
  EXPECT_TRUE(wait_completion_for(waiter, std::chrono::milliseconds{0}));
  const std::vector<std::string> lines = session.sink().lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "info:Compressing...");
  EXPECT_EQ(lines[1], "text:Task focus: manual x");
  EXPECT_EQ(lines[2], "text:\n");
  EXPECT_EQ(lines[3], "status:flash");
  EXPECT_EQ(lines[4], "turn_end");
  const std::vector<Json> compact_events = session.events_of("compact");
  ASSERT_EQ(compact_events.size(), 1u);
  EXPECT_EQ(dump_json(compact_events[0]),
            R"({"result":"compacted_at_trigger=manual_tier=Conservative_kept=2","trigger":"manual","type":"compact"})");
  EXPECT_EQ(session.conversation().size(), 2u);
}

TEST_F(CompactionTest, ManualCompactFailureIsShown) {
  session.seed_conversation(6);
  session.server().push("", 500);
  NewOrchestrator created = new_orchestrator(session.run(), {});
  auto [handle, waiter] = make_completion();
  created.sender.send(orchestrator_request::Compact{std::move(handle)});
  created.sender = Sender<OrchestratorRequest>();
  orchestrator_loop(created.state);
  // A failure is shown with a "Compact failed: " prefix and still ends with turn_end.
  EXPECT_EQ(session.sink().lines(),
            (std::vector<std::string>{
                "info:Compressing...",
                "error:Compact failed: stream ended before finish_reason",
                "turn_end"}));
}

}  // namespace
}  // namespace tavo
