/*
 * Checks how apply_ui_event turns UI events into TuiApp state. Streamed text and thinking pieces
 * gather in stream_buffer until the kind changes, a turn ends or another event flushes them, and
 * only then become entries. Other events set the activity shown on the status line and add or
 * rewrite entries, with sub-agents found by id through sub_agent_entries. The file also checks the
 * collapse defaults a TranscriptEntry picks from its kind and length, and which events TuiSink and
 * the sub-agent stream forwarder put on a UI channel.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agent/sub_agent_sink.h"
#include "agent/sub_executor.h"
#include "tui/tui_app.h"
#include "tui/tui_sink.h"

namespace tavo {
namespace {

using namespace ui_event;

struct Shown {
  std::string text;
  EntryKind kind;
  bool operator==(const Shown&) const = default;
};

std::vector<Shown> shown(const TuiApp& app) {
  std::vector<Shown> out;
  for (const auto& e : app.transcript) out.push_back({e.entry_text, e.kind});
  return out;
}

// Wraps a bare event alternative in a UiEvent so cases can list variants directly.
void apply(TuiApp& app, UiEvent::Variant e) { apply_ui_event(app, UiEvent{std::move(e)}); }

TEST(TuiAppEvents, StreamedPiecesJoinUntilTheKindChanges) {
  TuiApp app;
  // Pieces of one kind only accumulate; nothing enters the transcript until a different kind
  // arrives.
  apply(app, Text{"Hello "});
  apply(app, Text{"world"});
  EXPECT_TRUE(app.streaming);
  EXPECT_EQ(app.activity, TuiState::Generating);
  EXPECT_TRUE(app.transcript.empty());
  apply(app, Thinking{"hmm"});
  // The flushed answer gains a trailing newline; the thinking that TurnEnd flushes below does not,
  // and it starts collapsed.
  EXPECT_EQ(shown(app), (std::vector<Shown>{{"Hello world\n", EntryKind::Assistant}}));
  EXPECT_EQ(app.stream_buffer, "hmm");
  EXPECT_EQ(app.stream_kind, EntryKind::Thinking);
  EXPECT_EQ(app.activity, TuiState::Thinking);
  apply(app, TurnEnd{});
  EXPECT_FALSE(app.streaming);
  EXPECT_EQ(app.activity, TuiState::Idle);
  ASSERT_EQ(app.transcript.size(), 2u);
  EXPECT_EQ(app.transcript[1].entry_text, "hmm");
  EXPECT_TRUE(app.transcript[1].collapsed);
  EXPECT_TRUE(app.stream_buffer.empty());
}

TEST(TuiAppEvents, EachEventSetsActivityAndEntries) {
  struct Case {
    const char* name;
    UiEvent::Variant event;
    TuiState activity;
    std::vector<Shown> entries;
  };
  // Empty tool output and Retry add no entry but still set Waiting, and Info text becomes a
  // UserInput entry.
  const std::vector<Case> cases = {
      {"tool call with summary", ToolCall{"Bash", "Bash: ls"}, TuiState::Tool, {{"[tool] Bash: ls", EntryKind::ToolCall}}},
      {"tool call without summary", ToolCall{"Read", ""}, TuiState::Tool, {{"[tool] Read", EntryKind::ToolCall}}},
      {"tool output", ToolOutput{"Bash", "out"}, TuiState::Waiting, {{"out", EntryKind::ToolOutput}}},
      {"empty tool output", ToolOutput{"Bash", ""}, TuiState::Waiting, {}},
      {"error", ui_event::Error{"boom"}, TuiState::Error, {{"Error: boom", EntryKind::Error}}},
      {"retry", Retry{}, TuiState::Waiting, {}},
      {"info keeps activity", Info{"note"}, TuiState::Compacting, {{"note", EntryKind::UserInput}}},
      {"status keeps activity", Status{"pro", {}}, TuiState::Compacting, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuiApp app;
    // Starting from Compacting shows which events leave the activity alone: Info and Status keep
    // it, and every other case replaces it.
    app.activity = TuiState::Compacting;
    apply(app, c.event);
    EXPECT_EQ(app.activity, c.activity);
    EXPECT_EQ(shown(app), c.entries);
  }
}

TEST(TuiAppEvents, RetryKeepsThePartialAnswerAsAnEntry) {
  TuiApp app;
  apply(app, Text{"partial"});
  // Retry flushes the partial text unchanged, without the newline a kind change adds, and ends
  // streaming.
  apply(app, Retry{});
  EXPECT_EQ(shown(app), (std::vector<Shown>{{"partial", EntryKind::Assistant}}));
  EXPECT_EQ(activity_label(app.activity), "waiting");
  EXPECT_FALSE(app.streaming);
}

TEST(TuiAppEvents, FlushBringsTheViewBackButAPieceDoesNot) {
  TuiApp app;
  apply(app, Text{"a"});
  app.follow_bottom = false;
  // A streamed piece leaves a scrolled-away view alone; the ToolCall flushes the stream and turns
  // follow_bottom back on.
  apply(app, Text{"b"});
  EXPECT_FALSE(app.follow_bottom);
  apply(app, ToolCall{"Bash", "x"});
  EXPECT_TRUE(app.follow_bottom);
}

TEST(TuiAppEvents, StatusReplacesLabelAndSnapshot) {
  TuiApp app;
  StatusSnapshot s;
  s.turns = 3;
  s.belief = 0.5;
  apply(app, Status{"pro", s});
  EXPECT_EQ(app.model_label, "pro");
  EXPECT_EQ(app.status_snapshot, s);
}

TEST(TuiAppEvents, SubAgentsTrackActivityEntriesAndDetail) {
  TuiApp app;
  apply(app, SubAgentStatus{"s1", "launched", 0, 0});
  // Each launched sub-agent gets its own entry carrying a detail, and the activity becomes
  // SubAgent.
  apply(app, SubAgentStatus{"s2", "launched", 0, 0});
  EXPECT_EQ(app.activity, TuiState::SubAgent);
  ASSERT_EQ(app.transcript.size(), 2u);
  EXPECT_EQ(app.transcript[0].entry_text, "[sub-agent s1] launched (in=0, out=0)");
  EXPECT_EQ(app.transcript[0].kind, EntryKind::SubAgent);
  ASSERT_TRUE(app.transcript[0].sub_agent_detail);

  // Kind 0 goes to reasoning and kind 1 to answer; a piece for an unknown id is dropped and adds
  // no entry.
  apply(app, SubAgentStream{"s1", 0, "think"});
  apply(app, SubAgentStream{"s1", 1, "ans"});
  apply(app, SubAgentStream{"nobody", 1, "ignored"});
  EXPECT_EQ(app.transcript[0].sub_agent_detail->reasoning, "think");
  EXPECT_EQ(app.transcript[0].sub_agent_detail->answer, "ans");
  EXPECT_EQ(app.transcript.size(), 2u);

  apply(app, SubAgentReport{"s1", "ok", "R", "A", 10, 20});
  EXPECT_EQ(app.activity, TuiState::SubAgent);
  EXPECT_EQ(app.transcript[0].entry_text, "[sub-agent s1] ok (in=10, out=20)");
  EXPECT_EQ(app.transcript[0].sub_agent_detail->answer, "A");
  // Activity returns to Waiting only once the last active sub-agent reports, which empties
  // active_sub_agents.
  apply(app, SubAgentReport{"s2", "failed", "", "", 1, 2});
  EXPECT_EQ(app.activity, TuiState::Waiting);
  EXPECT_TRUE(app.active_sub_agents.empty());

  // A report for an id never seen gets an entry of its own with the detail.
  apply(app, SubAgentReport{"s3", "ok", "r3", "a3", 0, 0});
  ASSERT_EQ(app.transcript.size(), 3u);
  EXPECT_EQ(app.sub_agent_entries.at("s3"), 2u);
  EXPECT_EQ(app.transcript[2].sub_agent_detail->reasoning, "r3");

  // Another status (not launched/running) updates the line, not the activity.
  app.activity = TuiState::Idle;
  apply(app, SubAgentStatus{"s3", "queued", 5, 6});
  EXPECT_EQ(app.activity, TuiState::Idle);
  EXPECT_EQ(app.transcript[2].entry_text, "[sub-agent s3] queued (in=5, out=6)");
}

TEST(TuiAppEvents, ChangingAnEntryDropsItsCaches) {
  TuiApp app;
  apply(app, SubAgentStatus{"s1", "launched", 0, 0});
  // Planting an empty cache makes its reset observable.
  app.transcript[0].cached_rows = std::vector<StyledLine>{};
  apply(app, SubAgentStream{"s1", 1, "x"});
  EXPECT_FALSE(app.transcript[0].cached_rows);
  // The entry's index is queued in transcript_rows.changed for the next frame.
  EXPECT_EQ(app.transcript_rows.changed, std::set<std::size_t>{0});
}

TEST(TranscriptEntryTest, CollapseDefaultsByKindAndLength) {
  std::string twenty, twenty_one;
  for (int i = 0; i < 20; ++i) twenty += "line\n";
  twenty_one = twenty + "last";
  struct Case {
    std::string text;
    EntryKind kind;
    std::uint8_t mode;
    bool collapsed;
  };
  // Mode 1 (thinking) collapses at any length, mode 2 (tool output) only past 20 lines, where
  // twenty_one has 21, and mode 0 stays expanded.
  const std::vector<Case> cases = {
      {"t", EntryKind::Thinking, 1, true},
      {twenty, EntryKind::ToolOutput, 2, false},
      {twenty_one, EntryKind::ToolOutput, 2, true},
      {twenty_one, EntryKind::Assistant, 0, false},
      {twenty_one, EntryKind::SubAgent, 0, false},
  };
  for (const auto& c : cases) {
    TranscriptEntry e(c.text, c.kind);
    EXPECT_EQ(e.collapse_mode, c.mode);
    EXPECT_EQ(e.collapsed, c.collapsed);
    EXPECT_EQ(e.cached_collapsed, c.collapsed);
    EXPECT_FALSE(e.user_toggled);
  }
}

TEST(TuiSinkTest, EveryOperationSendsItsEvent) {
  auto channel = std::make_shared<Channel<UiEvent>>();
  TuiSink sink{Sender<UiEvent>(channel)};
  sink.show_text("a");
  // The sink forwards the full content, not the digest.
  sink.show_tool_result(ToolResultView{0, "Bash", "digest", "full content", "id1"});
  sink.show_sub_agent_report("s", "ok", "r", "t", 1, 2);
  sink.show_prompt();
  sink.clear_prompt_line();

  auto first = channel->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Text>(first->value).text, "a");
  auto second = channel->try_recv();
  ASSERT_TRUE(second);
  const auto& output = std::get<ToolOutput>(second->value);
  EXPECT_EQ(output.tool_name, "Bash");
  EXPECT_EQ(output.output, "full content");
  auto third = channel->try_recv();
  ASSERT_TRUE(third);
  const auto& report = std::get<SubAgentReport>(third->value);
  EXPECT_EQ(report.reasoning, "r");
  EXPECT_EQ(report.output_tokens, 2u);
  // After the three events the channel is empty, so show_prompt and clear_prompt_line send
  // nothing.
  EXPECT_FALSE(channel->try_recv());
}

}  // namespace
}  // namespace tavo

namespace tavo {
namespace {

TEST(SubAgentStreamTest, PiecesReachTheUiChannelOnlyWhenTheRunHasOne) {
  RunContext without_ui;
  // With no ui_sender the forwarder is empty, so sub-agent pieces are not sent anywhere.
  EXPECT_FALSE(ui_stream_forwarder(without_ui));

  auto channel = std::make_shared<Channel<UiEvent>>();
  RunContext with_ui;
  with_ui.ui_sender = Sender<UiEvent>(channel);
  SubAgentSink sink("sub_1", ui_stream_forwarder(with_ui));
  sink.show_thinking("why");
  sink.show_text("what");
  // Thinking arrives as kind 0 and text as kind 1, tagged with the sink's id and in call order.
  for (auto [kind, text] : {std::pair<std::uint8_t, const char*>{0, "why"}, {1, "what"}}) {
    auto event = channel->try_recv();
    ASSERT_TRUE(event);
    const auto& piece = std::get<ui_event::SubAgentStream>(event->value);
    EXPECT_EQ(piece.id, "sub_1");
    EXPECT_EQ(piece.kind, kind);
    EXPECT_EQ(piece.text, text);
  }
  // Text shown through the sink is also kept as its answer.
  EXPECT_EQ(sink.take_answer(), "what");
}

}  // namespace
}  // namespace tavo
