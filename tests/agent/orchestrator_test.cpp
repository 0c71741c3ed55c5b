/*
 * Exercises the orchestrator loop end to end against a fake model provider and a test engine
 * session, then reads back the logged events, the sink's output lines and the saved statistics.
 * The fixture gives the orchestrator a provider factory that records each requested model id,
 * checks the key and endpoint, and either fails on demand or returns one shared fake provider.
 * Answers pushed before serve are therefore consumed in order across every prompt of a test.
 * Prompt and compact requests carry completion handles whose waiters are kept, so each test can
 * check afterwards that the loop finished them.
 */
#include "agent/orchestrator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine_test_support.h"

namespace tavo {
namespace {

using test::EngineSession;
using test::FakeProvider;
using test::ScriptedAnswer;
using test::text_answer;
using test::tool_answer;
using test::tool_call;

// Runs the orchestrator on the test's thread over the queued requests: the sender is
// dropped first, so the loop ends once the channel is drained.
class OrchestratorTest : public ::testing::Test {
 protected:
  // Removes TAVO_SIGNAL_MODE from the environment so every test runs without it set, whatever the
  // surrounding shell holds.
  OrchestratorTest() {
    ::unsetenv("TAVO_SIGNAL_MODE");
    session.prime_prompt_cache();
  }

  ProviderFactory factory() {
    return [this](const std::string& model_id, const std::string& api_key,
                  const std::string& endpoint) -> Result<std::shared_ptr<LlmProvider>> {
      // Each factory call appends here, so a test can assert which model a turn asked for and that
      // a single prompt built a single client.
      requested_models.push_back(model_id);
      EXPECT_EQ(api_key, "test-key");
      EXPECT_EQ(endpoint, session.run()->endpoint);
      // When a test sets factory_error, the factory returns that error instead of a provider, and
      // the orchestrator reports it as a failed turn preparation.
      if (factory_error) return make_error(*factory_error);
      // Converts to the base provider type while sharing ownership with the fixture, so every turn
      // talks to the same FakeProvider and its queue of scripted answers.
      return std::shared_ptr<LlmProvider>(provider);
    };
  }

  // Queues the requests, then serves them all.
  void serve(std::vector<OrchestratorRequest> requests) {
    NewOrchestrator created = new_orchestrator(session.run(), factory());
    for (OrchestratorRequest& r : requests) created.sender.send(std::move(r));
    created.sender = Sender<OrchestratorRequest>();
    orchestrator_loop(created.state);
  }
  OrchestratorRequest prompt(const std::string& text) {
    // The waiter stays in the fixture while the handle travels with the request, letting
    // all_completed check later that the loop signalled it.
    auto [handle, waiter] = make_completion();
    waiters.push_back(std::move(waiter));
    return orchestrator_request::Prompt{text, std::move(handle)};
  }
  OrchestratorRequest compact() {
    auto [handle, waiter] = make_completion();
    waiters.push_back(std::move(waiter));
    return orchestrator_request::Compact{std::move(handle)};
  }
  // Tier switches carry no completion handle, so all_completed never looks at them.
  static OrchestratorRequest tier(const std::string& text) { return orchestrator_request::SwitchTier{text}; }

  bool all_completed() {
    for (CompletionWaiter& w : waiters) {
      // A zero timeout only polls, so this holds only if the loop signalled the handle before
      // serve returned; with no waiters the function returns true.
      if (!wait_completion_for(w, std::chrono::milliseconds{0})) return false;
    }
    return true;
  }

  EngineSession session;
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::vector<std::string> requested_models;
  // Empty by default; when set, every factory call fails with this text.
  std::optional<std::string> factory_error;
  std::vector<CompletionWaiter> waiters;
};

TEST_F(OrchestratorTest, PromptIsTrackedFromStartToEnd) {
  provider->push(text_answer("hello"));
  serve([&] {
    std::vector<OrchestratorRequest> r;
    r.push_back(prompt("hi"));
    return r;
  }());
  EXPECT_TRUE(all_completed());
  // With no tier request the turn asks for the flash model.
  EXPECT_EQ(requested_models, std::vector<std::string>{"deepseek-v4-flash"});

  const std::vector<Json> events = session.events();
  ASSERT_GE(events.size(), 3u);
  // A fresh turn starts with belief 0.75 and no forced model; a plain text answer with no tool
  // calls ends with decision Stop and zero tool counts.
  EXPECT_EQ(dump_json(events.front()),
            R"({"belief":0.75,"forced_model":null,"model":"deepseek-v4-flash","type":"turn_start"})");
  EXPECT_EQ(dump_json(events.back()),
            R"({"belief":0.75,"decision":"Stop","model":"deepseek-v4-flash","tool_call_count":0,"tool_error_count":0,"type":"turn_tracking"})");
  // Status before the prompt, after the answer, and after the prompt.
  const std::vector<std::string> lines = session.sink().lines();
  EXPECT_EQ(lines.front(), "status:flash");
  EXPECT_EQ(lines.back(), "status:flash");
  EXPECT_EQ(session.sink().with_prefix("turn_end").size(), 1u);
}

TEST_F(OrchestratorTest, ProForcesTheModelButNotTheLabel) {
  provider->push(text_answer("a"));
  std::vector<OrchestratorRequest> r;
  r.push_back(tier("PRO"));
  r.push_back(prompt("hi"));
  serve(std::move(r));
  EXPECT_EQ(requested_models, std::vector<std::string>{"deepseek-v4-pro"});
  EXPECT_EQ(session.events_of("turn_start")[0]["forced_model"], "pro");
  EXPECT_EQ(session.events_of("turn_start")[0]["model"], "deepseek-v4-pro");
  EXPECT_EQ(session.events_of("turn_tracking")[0]["model"], "deepseek-v4-pro");
  EXPECT_EQ(session.sink().with_prefix("status:").front(), "flash");
  EXPECT_EQ(session.sink().with_prefix("info:"), std::vector<std::string>{"Switched to pro model."});
}

TEST_F(OrchestratorTest, TierSwitchesAndRefusals) {
  provider->push(text_answer("a"));
  std::vector<OrchestratorRequest> r;
  // The full model id is accepted as a tier name, and an unknown name produces one error and no
  // switch.
  r.push_back(tier("deepseek-v4-pro"));
  r.push_back(tier("gpt"));
  r.push_back(tier("flash"));
  r.push_back(prompt("hi"));
  serve(std::move(r));
  EXPECT_EQ(session.sink().with_prefix("info:"),
            (std::vector<std::string>{"Switched to pro model.", "切回 flash。", "Switched to flash model."}));
  EXPECT_EQ(session.sink().with_prefix("error:"),
            std::vector<std::string>{"Unknown model tier: gpt. Use /flash or /pro"});
  // Flash was chosen last, so the client is built for flash and forced_model is null rather than
  // "flash": choosing flash clears the forced tier instead of forcing flash.
  EXPECT_EQ(requested_models, std::vector<std::string>{"deepseek-v4-flash"});
  EXPECT_TRUE(session.events_of("turn_start")[0]["forced_model"].is_null());
}

TEST_F(OrchestratorTest, FailedDecisionIsTrackedThenShown) {
  // One turn is allowed and the only answer is a tool call, so end_turn is never reached; the call
  // is still counted, the decision is Failed and the prompt's completion is signalled.
  session.run()->config.max_turns = 1;
  provider->push(tool_answer({tool_call("Glob", "g", {{"pattern", "*.q"}})}));
  std::vector<OrchestratorRequest> r;
  r.push_back(prompt("go"));
  serve(std::move(r));
  const Json tracking = session.events_of("turn_tracking").at(0);
  EXPECT_EQ(tracking["decision"], "Failed");
  EXPECT_EQ(tracking["tool_call_count"], 1);
  EXPECT_EQ(session.sink().with_prefix("error:"), std::vector<std::string>{"max_turns exhausted before end_turn"});
  EXPECT_TRUE(all_completed());
}

TEST_F(OrchestratorTest, EachErrorCategoryIsLoggedAsTurnError) {
  struct Case {
    ScriptedAnswer answer;
    std::string category;
    std::string severity;
    std::string text;
  };
  // Builds a scripted answer whose chat request fails with the given text.
  auto chat_error = [](const std::string& text) {
    ScriptedAnswer a;
    a.chat_error = text;
    return a;
  };
  // Builds a scripted answer that streams exactly these events.
  auto stream = [](std::vector<StreamEvent> events) {
    ScriptedAnswer a;
    a.events = std::move(events);
    return a;
  };
  std::vector<Case> cases;
  // Network and rate-limit failures are logged as Warnings, while an HTTP 401 is an Auth Error.
  cases.push_back({chat_error("Couldn't connect to server"), "Network", "Warning", "Couldn't connect to server"});
  cases.push_back({chat_error("HTTP 401: Authentication Fails"), "Auth", "Error", "HTTP 401: Authentication Fails"});
  cases.push_back({chat_error("HTTP 429: Too Many Requests"), "RateLimit", "Warning", "HTTP 429: Too Many Requests"});
  const std::string parse_failure =
      "parse tool call Read input: parse tool input: parse error at line 1, column 9: syntax error";
  cases.push_back({stream({stream_event::Failure{parse_failure}}), "Parse", "Error", parse_failure});
  cases.push_back({stream({stream_event::ApiError{"tool execution failed upstream"}}), "Tool", "Warning",
                   "tool execution failed upstream"});
  // A stream that yields text but no stop event is reported as Internal, with its own message
  // rather than the streamed text.
  cases.push_back({stream({stream_event::Text{"cut"}}), "Internal", "Error", "stream ended without stop event"});
  for (Case& c : cases) {
    provider->push(std::move(c.answer));
  }
  std::vector<OrchestratorRequest> r;
  // One prompt per case, so each prompt takes the next answer in push order and errors[i] lines up
  // with cases[i].
  for (std::size_t i = 0; i < cases.size(); ++i) r.push_back(prompt("p" + std::to_string(i)));
  serve(std::move(r));
  const std::vector<Json> errors = session.events_of("turn_error");
  ASSERT_EQ(errors.size(), cases.size());
  const std::vector<std::string> shown = session.sink().with_prefix("error:");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(errors[i]["category"], cases[i].category) << i;
    EXPECT_EQ(errors[i]["severity"], cases[i].severity) << i;
    EXPECT_EQ(errors[i]["error"], cases[i].text) << i;
    EXPECT_EQ(errors[i]["model"], "deepseek-v4-flash");
    EXPECT_EQ(errors[i]["belief"], 0.75);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Turn execution error: " + cases[i].text), shown.end());
  }
  // A turn that ends in an error logs turn_error instead of turn_tracking, and its completion is
  // still signalled.
  EXPECT_TRUE(session.events_of("turn_tracking").empty());
  EXPECT_TRUE(all_completed());
}

TEST_F(OrchestratorTest, ClientThatCannotBeBuiltEndsOnlyThatPrompt) {
  factory_error = "bad TLS setup";
  std::vector<OrchestratorRequest> r;
  r.push_back(prompt("hi"));
  serve(std::move(r));
  EXPECT_EQ(session.sink().with_prefix("error:"), std::vector<std::string>{"Failed to prepare turn: bad TLS setup"});
  // The factory runs after turn_start is logged, so that is the only event recorded for the failed
  // prompt.
  EXPECT_EQ(session.event_types(), std::vector<std::string>{"turn_start"});
  EXPECT_TRUE(all_completed());
}

TEST_F(OrchestratorTest, PlanClearIsAnnounced) {
  // PlanClear is called with no arguments, and the text answer on the following request lets the
  // turn end normally.
  provider->push(tool_answer({tool_call("PlanClear", "p", Json::object())}));
  provider->push(text_answer("cleared"));
  std::vector<OrchestratorRequest> r;
  r.push_back(prompt("clear the plan"));
  serve(std::move(r));
  const std::vector<std::string> info = session.sink().with_prefix("info:");
  EXPECT_NE(std::find(info.begin(), info.end(), "Plan cleared."), info.end());
}

TEST_F(OrchestratorTest, CompactOnEmptyConversationIsSkipped) {
  std::vector<OrchestratorRequest> r;
  r.push_back(compact());
  serve(std::move(r));
  // The compaction writes exactly these three lines, a turn_end included, and still completes its
  // handle.
  EXPECT_EQ(session.sink().lines(),
            (std::vector<std::string>{"info:Compressing...", "info:Compact skipped: empty", "turn_end"}));
  EXPECT_TRUE(all_completed());
}

TEST_F(OrchestratorTest, BeliefIsResetForEveryPrompt) {
  // The first prompt drives the belief down with failures; the second starts at 0.75.
  provider->push(tool_answer({tool_call("Foo", "c", Json::object())}));
  // Answers are taken in order: the unknown tool Foo and "x" serve the first prompt, and "y"
  // serves the second.
  provider->push(text_answer("x"));
  provider->push(text_answer("y"));
  std::vector<OrchestratorRequest> r;
  r.push_back(prompt("one"));
  r.push_back(prompt("two"));
  serve(std::move(r));
  const std::vector<Json> starts = session.events_of("turn_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["belief"], 0.75);
  const std::vector<Json> tracking = session.events_of("turn_tracking");
  // The first prompt ends at 0.6, which is 0.15 below the starting 0.75 after its failed call.
  EXPECT_NEAR(tracking[0]["belief"].get<double>(), 0.6, 1e-9);
}

TEST_F(OrchestratorTest, ClosedChannelSavesStatisticsWithoutNotice) {
  {
    // The statistics sit behind their mutex, so the test writes them under the lock before the
    // loop runs.
    std::unique_lock lock(session.run()->stats->mutex);
    session.run()->stats->stats.total_output_tokens = 42;
  }
  // With no requests the channel is closed at once; the loop still saves the statistics on exit
  // but writes no sink line.
  serve({});
  EXPECT_EQ(session.stats_json()["total_output_tokens"], 42);
  EXPECT_TRUE(session.sink().lines().empty());
}

}  // namespace
}  // namespace tavo
