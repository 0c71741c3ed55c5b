/*
 * Tests execute_tool_calls, summarize_tool_call and tool_result_digest against a real session
 * workspace. Each fixture test builds an AgentState on a fresh EngineSession with a FakeProvider.
 * It passes a batch of ToolUse calls to execute_tool_calls along with the fixture's plan_actions
 * vector and BeliefState. It then reads back the event log, the stored conversation, the sink's
 * lines and the files on disk. The batches cover repeat suppression, signals and belief,
 * interrupted and cut-off calls, per-file ordering of edits, the recovery guard, plan confirm and
 * clear, a failed conversation append and SubAgent calls, while the two free-standing tests check
 * one-line call summaries and result digests.
 */
#include "agent/tool_call_phase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/belief.h"
#include "agent/plan_actions.h"
#include "engine_test_support.h"
#include "session/stats_store.h"

namespace tavo {
namespace {

using test::EngineSession;
using test::tool_call;

// Sets TAVO_SIGNAL_MODE for one test and restores it afterwards.
class SignalModeScope {
 public:
  // A null value unsets TAVO_SIGNAL_MODE instead of setting it; any value present beforehand is
  // saved first so the destructor can put it back.
  explicit SignalModeScope(const char* value) {
    // The pointer from getenv may not stay valid once setenv or unsetenv changes the environment,
    // so the old value is copied into a std::string before the change below.
    if (const char* old = std::getenv("TAVO_SIGNAL_MODE")) old_ = old;
    if (value) ::setenv("TAVO_SIGNAL_MODE", value, 1);
    else ::unsetenv("TAVO_SIGNAL_MODE");
  }
  // Restores exactly the state seen at construction: the saved text if there was one, otherwise no
  // variable at all.
  ~SignalModeScope() {
    if (old_) ::setenv("TAVO_SIGNAL_MODE", old_->c_str(), 1);
    else ::unsetenv("TAVO_SIGNAL_MODE");
  }

 private:
  // Empty when TAVO_SIGNAL_MODE was not set at construction.
  std::optional<std::string> old_;
};

// Members initialize in declaration order, so the environment is cleared before the session
// exists, and the session and provider exist before agent is built from them; destruction runs in
// reverse, so the environment is restored last.
class ToolCallPhaseTest : public ::testing::Test {
 protected:
  ToolCallPhaseTest() : agent(new_agent_state(session.run(), provider)) {}

  // The tool_result blocks of the last conversation message.
  std::vector<Json> last_blocks() {
    std::vector<Json> conversation = session.conversation();
    // With no messages, or when the last message's content is a plain string such as a user prompt
    // rather than a block array, there are no blocks to return.
    if (conversation.empty()) return {};
    const Json& last = conversation.back();
    if (!last.contains("content") || !last["content"].is_array()) return {};
    return last["content"].get<std::vector<Json>>();
  }
  // Collects the content text of every tool_result event in log order, which for a single batch is
  // the order of the calls.
  std::vector<std::string> result_contents() {
    std::vector<std::string> out;
    for (const Json& e : session.events_of("tool_result")) out.push_back(e["content"].get<std::string>());
    return out;
  }
  // ASSERT_TRUE inside a void helper returns from the helper only, not from the calling test, so
  // the test goes on even if the file was not written.
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(write_file_atomic(session.work() / name, text).ok());
  }

  // Constructed with nullptr so every test starts with TAVO_SIGNAL_MODE unset, which is the
  // default mode; a test can put its own scope on top, as the signal-off test does with its local
  // SignalModeScope.
  SignalModeScope signal_mode{nullptr};
  EngineSession session;
  std::shared_ptr<test::FakeProvider> provider = std::make_shared<test::FakeProvider>();
  AgentState agent;
  BeliefState belief;
  // Gets one entry per successful plan action: the confirm test expects true and the clear test
  // expects false, and failed plan calls add nothing.
  std::vector<bool> plan_actions;
};

// Three identical Read calls in one batch: the first two run, the third is replaced by the
// suppression error, and all three still raise tool_call_count.
TEST_F(ToolCallPhaseTest, ThirdIdenticalReadIsSuppressedAndEveryCallCounts) {
  write("a.txt", "one\ntwo\n");
  const Json input = {{"path", "a.txt"}};
  ASSERT_TRUE(execute_tool_calls({tool_call("Read", "c1", input), tool_call("Read", "c2", input),
                                  tool_call("Read", "c3", input)},
                                 agent, plan_actions, &belief)
                  .ok());
  EXPECT_EQ(agent.tool_call_count, 3u);
  const std::vector<std::string> contents = result_contents();
  ASSERT_EQ(contents.size(), 3u);
  // The Read result begins with a summary line; for the 8-byte text made of the lines one and two,
  // each ending in a newline, the expected count is 3 lines.
  EXPECT_EQ(contents[0].substr(0, contents[0].find('\n')), "Read(a.txt) [3 lines, 8 bytes]");
  EXPECT_EQ(contents[2],
            "Error: Tool call suppressed: Read repeated 3 times in window of 6. Rephrase or try different approach.");
  // One tool_result message, blocks in call order.
  const std::vector<Json> blocks = last_blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0]["tool_use_id"], "c1");
  EXPECT_EQ(blocks[2]["tool_use_id"], "c3");
  EXPECT_EQ(blocks[2]["content"], contents[2]);
  // The sink shows each result with its digest: the Read summary line.
  const std::vector<std::string> shown = session.sink().with_prefix("tool_result:");
  ASSERT_EQ(shown.size(), 3u);
  // Sink entries have the form name|id|digest; for a Read the digest is its summary line plus a
  // newline, as the ToolResultDigest test below also checks.
  EXPECT_EQ(shown[0], "Read|c1|Read(a.txt) [3 lines, 8 bytes]\n");
}

// Unknown tools get an error result every time; unlike the Reads above, the three identical calls
// are not suppressed, and each one yields a ToolFailed signal.
TEST_F(ToolCallPhaseTest, UnknownToolIsNotCheckedAndYieldsAToolFailedSignal) {
  ASSERT_TRUE(execute_tool_calls({tool_call("Foo", "c1", Json::object()), tool_call("Foo", "c2", Json::object()),
                                  tool_call("Foo", "c3", Json::object())},
                                 agent, plan_actions, &belief)
                  .ok());
  for (const std::string& content : result_contents()) {
    EXPECT_EQ(content, "Error: tool execution failed: unknown tool: Foo");
  }
  const std::vector<Json> signals = session.events_of("signal");
  ASSERT_EQ(signals.size(), 3u);
  EXPECT_EQ(signals[0]["signal_kind"], "ToolFailed");
  EXPECT_EQ(signals[0]["source_tool"], "Foo");
  EXPECT_EQ(signals[0]["version"], 1);
  EXPECT_EQ(agent.tool_error_count, 0u);  // ToolFailed is not an error kind
  // The belief starts at 0.75, as the signal-off test shows; the expected values in this file fit
  // 3 / (4 + n) after n ToolFailed signals of severity 1.0, so three failures give 3/7, about
  // 0.4286.
  EXPECT_NEAR(belief.value(), 3.0 / 7.0, 1e-9);
  // Signal events come before the tool_result events, and each result reports the status.
  const std::vector<std::string> types = session.event_types();
  // Exactly six events: execute_tool_calls logs no tool_call events of its own, so indexes 0 to 2
  // are the three signals and 3 to 5 the three results.
  ASSERT_EQ(types.size(), 6u);
  EXPECT_EQ(types[2], "signal");
  EXPECT_EQ(types[3], "tool_result");
  // One status line per result, because a belief was passed.
  EXPECT_EQ(session.sink().statuses().size(), 3u);
}

// Surrounding spaces and upper case in the mode value are accepted, so this value switches signals
// off: no signal events, no change to the belief, no tool names remembered and no status lines.
TEST_F(ToolCallPhaseTest, SignalModeOffLeavesBeliefAndLogAlone) {
  SignalModeScope off(" OFF ");
  ASSERT_TRUE(execute_tool_calls({tool_call("Foo", "c1", Json::object())}, agent, plan_actions, &belief).ok());
  EXPECT_TRUE(session.events_of("signal").empty());
  EXPECT_DOUBLE_EQ(belief.value(), 0.75);
  EXPECT_TRUE(agent.recent_tool_names.empty());
  EXPECT_TRUE(session.sink().statuses().empty());
}

TEST_F(ToolCallPhaseTest, InterruptedCallIsNoFailure) {
  // A command the user stopped (exit 130, interrupted) beside one that failed on its own:
  // only the failure gives a signal and lowers the belief.
  const ToolCallRunner runner = [](const ToolUse& call, const ToolContext&) {
    ToolRunResult result;
    result.id = call.id;
    result.name = call.name;
    // Both calls report exit code 130; only the interrupted flag, set for the id stopped, tells
    // them apart.
    result.exit_code = 130;
    result.content = call.id == "stopped" ? "[... command interrupted ...]" : "boom\n[exit code: 130]";
    result.interrupted = call.id == "stopped";
    return result;
  };
  ASSERT_TRUE(execute_tool_calls({tool_call("Bash", "stopped", {{"command", "sleep 9"}}),
                                  tool_call("Bash", "failed", {{"command", "false"}})},
                                 agent, plan_actions, &belief, runner)
                  .ok());
  const std::vector<Json> signals = session.events_of("signal");
  ASSERT_EQ(signals.size(), 1u);
  // The single signal comes from the failed call's exit code, not from its content text.
  EXPECT_EQ(signals[0]["message"], "process exited with code 130");
  // Belief falls once, from 3/4 to 3/5, since the interrupted call raises no signal.
  EXPECT_NEAR(belief.value(), 3.0 / 5.0, 1e-9);
  EXPECT_EQ(belief.recent_messages.size(), 1u);
  EXPECT_EQ(session.sink().statuses().size(), 1u);
  // Both results still reach the model.
  ASSERT_EQ(last_blocks().size(), 2u);
  EXPECT_EQ(last_blocks()[0]["content"], "[... command interrupted ...]");
}

// With a null belief pointer, as in a sub-agent run, signals are still logged but no status is
// shown.
TEST_F(ToolCallPhaseTest, SubAgentRunWithoutBeliefStillLogsSignals) {
  ASSERT_TRUE(execute_tool_calls({tool_call("Foo", "c1", Json::object())}, agent, plan_actions, nullptr).ok());
  EXPECT_EQ(session.events_of("signal").size(), 1u);
  EXPECT_TRUE(session.sink().statuses().empty());
}

// Ruling: a call cut off in the middle of its arguments never writes or runs anything.
TEST_F(ToolCallPhaseTest, CutOffWriteEditBashPythonAreRefusedOthersRun) {
  write("r.txt", "x\n");
  // Marks a call whose arguments were cut off mid-stream; the arguments given here are complete
  // JSON, so only the flag can cause the refusals below.
  auto cut = [](ToolUse call) {
    call.arguments_cut_off = true;
    return call;
  };
  ASSERT_TRUE(execute_tool_calls(
                  {cut(tool_call("Write", "w", {{"path", "new.txt"}, {"content", "half a fi"}})),
                   cut(tool_call("Edit", "e", {{"path", "r.txt"}, {"old_string", "x"}, {"new_string", "tru"}})),
                   cut(tool_call("Bash", "b", {{"command", "touch made_by_bash"}})),
                   cut(tool_call("Python", "p", {{"script", "open('made_by_py','w')"}})),
                   cut(tool_call("Read", "r", {{"path", "r.txt"}}))},
                  agent, plan_actions, &belief)
                  .ok());
  const std::vector<std::string> contents = result_contents();
  ASSERT_EQ(contents.size(), 5u);
  // The four calls that write or run code all get kArgumentsCutOffResult; the cut-off Read runs
  // normally, and the checks below confirm nothing was created or changed.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(contents[i], kArgumentsCutOffResult) << i;
  EXPECT_EQ(contents[4].substr(0, 8), "Read(r.t");
  EXPECT_FALSE(std::filesystem::exists(session.work() / "new.txt"));
  EXPECT_FALSE(std::filesystem::exists(session.work() / "made_by_bash"));
  EXPECT_FALSE(std::filesystem::exists(session.work() / "made_by_py"));
  EXPECT_EQ(test::slurp(session.work() / "r.txt"), "x\n");
  // Refused calls still count toward tool_call_count.
  EXPECT_EQ(agent.tool_call_count, 5u);
}

// Ruling: Write and Edit calls on one file in one batch run in call order.
TEST_F(ToolCallPhaseTest, EditsOfOneFileInOneBatchAllApplyInCallOrder) {
  // Paths alternate between f.txt and ./f.txt, so the per-file ordering must treat both spellings
  // as the same file.
  write("f.txt", "v0\n");
  std::vector<ToolUse> calls;
  for (int i = 0; i < 8; ++i) {
    // Each edit needs the previous one's result; a lost or reordered edit fails.
    calls.push_back(tool_call("Edit", "e" + std::to_string(i),
                              {{"path", i % 2 ? "./f.txt" : "f.txt"},
                               {"old_string", "v" + std::to_string(i)},
                               {"new_string", "v" + std::to_string(i + 1)}}));
  }
  ASSERT_TRUE(execute_tool_calls(std::move(calls), agent, plan_actions, &belief).ok());
  // v8 is reached only if all eight edits ran, each replacing the text the one before it wrote.
  EXPECT_EQ(test::slurp(session.work() / "f.txt"), "v8\n");
  for (const std::string& content : result_contents()) {
    EXPECT_EQ(content.find("Error"), std::string::npos) << content;
  }
}

// With recovery_pending set, the first Edit in the batch is refused with the guard message and the
// flag is cleared, while the Read after it runs normally.
TEST_F(ToolCallPhaseTest, GuardRefusesAFirstEditOnceAndTheRestRuns) {
  write("g.txt", "x\n");
  agent.recovery_pending = true;
  ASSERT_TRUE(execute_tool_calls({tool_call("Edit", "e1", {{"path", "g.txt"}, {"old_string", "x"}, {"new_string", "y"}}),
                                  tool_call("Read", "r1", {{"path", "g.txt"}})},
                                 agent, plan_actions, &belief)
                  .ok());
  EXPECT_FALSE(agent.recovery_pending);
  EXPECT_EQ(test::slurp(session.work() / "g.txt"), "x\n");
  const std::vector<Json> blocks = last_blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]["tool_use_id"], "e1");
  EXPECT_EQ(blocks[0]["content"].get<std::string>().substr(0, 24), "SIGNAL_RECOVERY guard: t");
  // The guard event is logged before anything else from the batch.
  EXPECT_EQ(session.event_types().front(), "signal_recovery_guard");
  EXPECT_EQ(agent.tool_call_count, 2u);
}

// Without a draft file, PlanConfirm answers with an error and records no plan action.
TEST_F(ToolCallPhaseTest, PlanConfirmWithoutDraftChangesNothing) {
  ASSERT_TRUE(execute_tool_calls({tool_call("PlanConfirm", "p1", Json::object())}, agent, plan_actions, &belief).ok());
  EXPECT_EQ(result_contents(), std::vector<std::string>{"Error: no plan draft found to confirm."});
  EXPECT_TRUE(plan_actions.empty());
  EXPECT_TRUE(session.events_of("signal").empty());  // signals came from the tool's empty output
  EXPECT_TRUE(session.server().request_bodies().empty());  // no compaction
}

TEST_F(ToolCallPhaseTest, PlanConfirmMovesABlankDraftAndCompacts) {
  // Three seeded messages give compaction something to summarize; the queued SSE summary answers
  // the single compaction request counted at the end.
  session.seed_conversation(3);
  session.server().push(test::sse_summary("Task focus: plans"));
  // A draft holding only a space still counts as a draft to confirm.
  ASSERT_TRUE(write_file_atomic(session.paths().plan_draft, " ").ok());
  ASSERT_TRUE(execute_tool_calls({tool_call("PlanConfirm", "p1", Json::object())}, agent, plan_actions, &belief).ok());
  EXPECT_EQ(result_contents(), std::vector<std::string>{"Plan confirmed and locked in."});
  EXPECT_EQ(plan_actions, std::vector<bool>{true});
  // The draft text moves into the plan unchanged and the draft is emptied; the summary file gets
  // the summary with a trailing newline.
  EXPECT_EQ(test::slurp(session.paths().plan), " ");
  EXPECT_EQ(test::slurp(session.paths().plan_draft), "");
  EXPECT_EQ(test::slurp(session.paths().summary), "Task focus: plans\n");
  EXPECT_EQ(session.server().request_bodies().size(), 1u);
}

// Ruling: a plan file that cannot be written is reported, and the draft survives.
TEST_F(ToolCallPhaseTest, PlanConfirmThatCannotWriteThePlanKeepsTheDraft) {
  // The plan path is then replaced by a non-empty directory, so writing the plan fails.
  ASSERT_TRUE(write_file_atomic(session.paths().plan_draft, "step 1").ok());
  std::filesystem::remove(session.paths().plan);
  std::filesystem::create_directories(session.paths().plan / "blocker");
  ASSERT_TRUE(execute_tool_calls({tool_call("PlanConfirm", "p1", Json::object())}, agent, plan_actions, &belief).ok());
  const std::vector<std::string> contents = result_contents();
  ASSERT_EQ(contents.size(), 1u);
  // The error names the plan path, followed by a colon and the cause.
  EXPECT_EQ(contents[0].rfind("Error: could not write plan file " + session.paths().plan.string() + ": ", 0), 0u)
      << contents[0];
  EXPECT_TRUE(plan_actions.empty());
  EXPECT_EQ(test::slurp(session.paths().plan_draft), "step 1");
}

TEST_F(ToolCallPhaseTest, PlanClearTwiceEmptiesThePlanTwice) {
  // The second clear, on an already empty plan, still succeeds and adds another false.
  ASSERT_TRUE(write_file_atomic(session.paths().plan, "old plan").ok());
  ASSERT_TRUE(execute_tool_calls({tool_call("PlanClear", "p1", Json::object()), tool_call("PlanClear", "p2", Json::object())},
                                 agent, plan_actions, &belief)
                  .ok());
  EXPECT_EQ(result_contents(), (std::vector<std::string>{"Plan cleared.", "Plan cleared."}));
  EXPECT_EQ(plan_actions, (std::vector<bool>{false, false}));
  EXPECT_EQ(test::slurp(session.paths().plan), "");
}

TEST_F(ToolCallPhaseTest, PlanClearThatCannotWriteIsAnError) {
  // The same non-empty-directory block as above, this time for PlanClear.
  std::filesystem::remove(session.paths().plan);
  std::filesystem::create_directories(session.paths().plan / "blocker");
  ASSERT_TRUE(execute_tool_calls({tool_call("PlanClear", "p1", Json::object())}, agent, plan_actions, &belief).ok());
  EXPECT_EQ(result_contents()[0].rfind("Error: could not write plan file ", 0), 0u);
  EXPECT_TRUE(plan_actions.empty());
}

TEST_F(ToolCallPhaseTest, FailedAppendEndsThePhaseWithoutResultEvents) {
  // Replacing the conversation file with a non-empty directory makes appending the tool_result
  // message fail; the phase then returns that error, and no result is logged or shown.
  std::filesystem::remove(session.paths().conversation);
  std::filesystem::create_directories(session.paths().conversation / "blocker");
  Result<void> r = execute_tool_calls({tool_call("Foo", "c1", Json::object())}, agent, plan_actions, &belief);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(session.events_of("tool_result").empty());
  EXPECT_TRUE(session.sink().with_prefix("tool_result:").empty());
}

// Each case gives a tool name, its string arguments and the expected one-line summary.
TEST(SummarizeToolCall, PicksTheDetailByToolName) {
  struct Case {
    std::string tool;
    std::map<std::string, std::string> args;
    std::string expected;
  };
  // Bash commands longer than 80 characters are cut to 77 plus three dots, 80 in all, as the
  // 100-character command shows; exactly 80 characters stay whole.
  const std::string long_command(100, 'x');
  const Case cases[] = {
      {"Read", {{"path", "a.c"}}, "Read(a.c)"},
      {"Read", {}, "Read"},
      {"Write", {{"path", "w"}, {"content", "c"}}, "Write(w)"},
      {"Grep", {{"pattern", "fn main"}}, "Grep(fn main)"},
      {"Glob", {{"pattern", "**/*.rs"}}, "Glob(**/*.rs)"},
      {"Bash", {{"command", "ls\n-la"}}, "Bash(ls -la)"},
      {"Bash", {{"command", long_command}}, "Bash(" + std::string(77, 'x') + "...)"},
      {"Bash", {{"command", std::string(80, 'y')}}, "Bash(" + std::string(80, 'y') + ")"},
      // 81 two-byte characters: cut by characters, not bytes.
      {"Bash", {{"command", [] { std::string s; for (int i = 0; i < 81; ++i) s += "\xC3\xA9"; return s; }()}},
       [] { std::string s = "Bash("; for (int i = 0; i < 77; ++i) s += "\xC3\xA9"; return s + "...)"; }()},
      {"Skill", {{"name", "tdd"}}, "Skill(tdd)"},
      {"SubAgent", {{"description", "scan"}, {"prompt", "p"}}, "SubAgent(scan)"},
      {"TodoWrite", {{"summary", "1/3"}, {"checklist", "- [x] a"}}, "TodoWrite(1/3)"},
      {"TodoWrite",
       {{"todos", R"([{"status":"completed"},{"status":"completed"},{"status":"pending"}])"}},
       "TodoWrite(2/3)"},
      {"TodoWrite", {{"summary", ""}}, "TodoWrite"},
      {"WebFetch", {{"url", "https://x"}}, "WebFetch"},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_tool_call(c.tool, c.args), c.expected) << c.tool;
}

// Edit keeps its whole content and Read only its summary line; other tools such as Grep keep up to
// 200 characters, with three dots when cut, and each digest but Edit's ends in a newline.
TEST(ToolResultDigest, DependsOnTheTool) {
  ToolRunResult edit;
  edit.name = "Edit";
  edit.content = "line1\nline2";
  EXPECT_EQ(tool_result_digest(edit), "line1\nline2");
  ToolRunResult read;
  read.name = "Read";
  read.content = "Read(a) [2 lines, 3 bytes]\nab";
  EXPECT_EQ(tool_result_digest(read), "Read(a) [2 lines, 3 bytes]\n");
  // A failed Read or Write also shows the first line of its error.
  ToolRunResult write;
  write.name = "Write";
  write.failed = true;
  write.content = "Write(/etc/x)\nError: tool execution failed: Error: path outside workspace\nmore detail";
  EXPECT_EQ(tool_result_digest(write), "Write(/etc/x)\nError: tool execution failed: Error: path outside workspace\n");
  read.failed = true;
  read.content = "Read(m)\nError: tool execution failed: Error: file not found";
  EXPECT_EQ(tool_result_digest(read), "Read(m)\nError: tool execution failed: Error: file not found\n");
  ToolRunResult grep;
  grep.name = "Grep";
  grep.content = std::string(1000, 'g');
  // 1000 characters are cut to the first 200 followed by three dots.
  EXPECT_EQ(tool_result_digest(grep), std::string(200, 'g') + "...\n");
  grep.content = "short";
  EXPECT_EQ(tool_result_digest(grep), "short\n");
}

}  // namespace
}  // namespace tavo

namespace tavo {
namespace {

// The SubAgent request goes to the session's test server rather than the FakeProvider; the queued
// summary supplies the answer and the token counts 300 and 20 echoed in the result.
TEST_F(ToolCallPhaseTest, SubAgentCallsAreLaunchedAndTheirReportsCollected) {
  session.server().push(test::sse_summary("the sub-agent's answer", 300, 20));
  ASSERT_TRUE(execute_tool_calls({tool_call("SubAgent", "s1", {{"prompt", "count the files"}, {"description", "count"}}),
                                  tool_call("Foo", "f1", Json::object())},
                                 agent, plan_actions, &belief)
                  .ok());
  const std::vector<std::string> contents = result_contents();
  ASSERT_EQ(contents.size(), 2u);
  // The report starts with an id beginning sub_, then the status, token counts, thinking and text.
  EXPECT_EQ(contents[0].rfind("[sub-agent sub_", 0), 0u) << contents[0];
  EXPECT_NE(contents[0].find("] ok (in=300, out=20)\nThinking: \nText: the sub-agent's answer"), std::string::npos)
      << contents[0];
  // The unknown tool in the same batch still gets its own error.
  EXPECT_EQ(contents[1], "Error: tool execution failed: unknown tool: Foo");
  // The sub-agent's request is booked in the run stats.
  EXPECT_EQ(snapshot_stats(*session.run()->stats).sub_agent_request_count, 1u);
}

TEST_F(ToolCallPhaseTest, DisabledSubAgentKeepsTheToolsAnswer) {
  // The flag is set before a new AgentState is built, so this agent sees it; the fixture's agent
  // was built before the change.
  session.run()->disable_sub_agent = true;
  AgentState disabled = new_agent_state(session.run(), provider);
  ASSERT_TRUE(
      execute_tool_calls({tool_call("SubAgent", "s1", {{"prompt", "x"}})}, disabled, plan_actions, &belief).ok());
  EXPECT_EQ(result_contents(), std::vector<std::string>{"Error: SubAgent is disabled by configuration."});
  // The disabled call sends no request to the server.
  EXPECT_TRUE(session.server().request_bodies().empty());
}

}  // namespace
}  // namespace tavo
