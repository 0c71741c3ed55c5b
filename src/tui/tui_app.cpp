/*
 * Applies progress events to the UI state. apply_ui_event visits the event variant with
 * EventApplier, whose handlers change the TuiApp. Thinking and answer pieces build up in
 * stream_buffer. Events that add an entry first call end_stream, so the streamed text becomes its
 * own entry ahead of theirs. Sub-agent events find their entry through sub_agent_entries and
 * rewrite it in place, and invalidate_entry drops its cached rows and records it in
 * transcript_rows.changed.
 */
#include "tui/tui_app.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

namespace tavo {

namespace {

constexpr std::string_view kToolCallFormat = "[tool] {}";
constexpr std::string_view kErrorFormat = "Error: {}";
constexpr std::string_view kSubAgentLineFormat = "[sub-agent {}] {} (in={}, out={})";
constexpr std::string_view kLaunched = "launched";
constexpr std::string_view kRunning = "running";

// Reasoning and answer pieces: a change of kind closes the current text first.
void stream_piece(TuiApp& app, EntryKind kind, std::string&& text, TuiState activity) {
  // A change of kind ends the old text with a line feed and turns it into its own entry, so
  // reasoning followed by an answer gives two entries.
  if (!app.stream_buffer.empty() && app.stream_kind != kind) {
    app.stream_buffer.push_back('\n');
    flush_stream_buffer(app);
  }
  app.stream_kind = kind;
  app.streaming = true;
  app.stream_buffer.append(text);
  // Bumped on every piece as well as on every flush.
  ++app.stream_generation;
  app.activity = activity;
}

void end_stream(TuiApp& app) {
  flush_stream_buffer(app);
  app.streaming = false;
}

// The index of the sub-agent's entry when it still names one.
std::optional<std::size_t> sub_agent_entry(const TuiApp& app, const std::string& id) {
  auto it = app.sub_agent_entries.find(id);
  // A stored index past the end of the transcript is treated like a missing one.
  if (it == app.sub_agent_entries.end() || it->second >= app.transcript.size()) return std::nullopt;
  return it->second;
}

void add_sub_agent_entry(TuiApp& app, const std::string& id, std::string text,
                         std::optional<SubAgentDetail> detail) {
  TranscriptEntry entry(std::move(text), EntryKind::SubAgent);
  entry.sub_agent_detail = std::move(detail);
  // The id is mapped to the new entry, replacing any earlier mapping.
  app.sub_agent_entries[id] = push_entry(app, std::move(entry));
}

struct EventApplier {
  TuiApp& app;

  void operator()(ui_event::Thinking& e) {
    stream_piece(app, EntryKind::Thinking, std::move(e.text), TuiState::Thinking);
  }
  void operator()(ui_event::Text& e) {
    stream_piece(app, EntryKind::Assistant, std::move(e.text), TuiState::Generating);
  }
  void operator()(ui_event::ToolCall& e) {
    end_stream(app);
    app.activity = TuiState::Tool;
    push_entry(app, TranscriptEntry(fmt::format(fmt::runtime(kToolCallFormat),
                                                e.summary.empty() ? e.tool_name : e.summary),
                                    EntryKind::ToolCall));
  }
  void operator()(ui_event::ToolOutput& e) {
    end_stream(app);
    app.activity = TuiState::Waiting;
    // The stream still ends and the activity changes, but empty output adds no entry.
    if (e.output.empty()) return;
    TranscriptEntry entry(std::move(e.output), EntryKind::ToolOutput);
    entry.tool_name = std::move(e.tool_name);
    push_entry(app, std::move(entry));
  }
  void operator()(ui_event::Error& e) {
    end_stream(app);
    app.activity = TuiState::Error;
    push_entry(app, TranscriptEntry(fmt::format(fmt::runtime(kErrorFormat), e.message), EntryKind::Error));
  }
  void operator()(ui_event::TurnEnd&) {
    end_stream(app);
    app.activity = TuiState::Idle;
  }
  void operator()(ui_event::Retry&) {
    end_stream(app);
    app.activity = TuiState::Waiting;
  }
  void operator()(ui_event::Info& e) {
    end_stream(app);
    // Info messages are shown as entries of the UserInput kind.
    push_entry(app, TranscriptEntry(std::move(e.message), EntryKind::UserInput));
  }
  void operator()(ui_event::Status& e) {
    // Does not end the stream; only the label and the snapshot change.
    app.model_label = std::move(e.label);
    app.status_snapshot = e.snapshot;
  }
  void operator()(ui_event::SubAgentStatus& e) {
    std::string text =
        fmt::format(fmt::runtime(kSubAgentLineFormat), e.id, e.status, e.input_tokens, e.output_tokens);
    std::optional<SubAgentDetail> prepared;
    // Only these two statuses prepare a detail and mark the sub-agent active; only a report
    // removes it from the active set.
    if (e.status == kLaunched || e.status == kRunning) {
      prepared = SubAgentDetail{};
      app.active_sub_agents.insert(e.id);
      app.activity = TuiState::SubAgent;
    }
    if (auto index = sub_agent_entry(app, e.id)) {
      TranscriptEntry& entry = app.transcript[*index];
      entry.entry_text = std::move(text);
      // A detail that is already there is kept, so text streamed so far survives later status
      // updates.
      if (!entry.sub_agent_detail) entry.sub_agent_detail = std::move(prepared);
      invalidate_entry(app, *index);
    } else {
      add_sub_agent_entry(app, e.id, std::move(text), std::move(prepared));
    }
  }
  void operator()(ui_event::SubAgentStream& e) {
    auto index = sub_agent_entry(app, e.id);
    if (!index) return;
    TranscriptEntry& entry = app.transcript[*index];
    // Text streamed to an entry without a detail is dropped.
    if (!entry.sub_agent_detail) return;
    (e.kind == 1 ? entry.sub_agent_detail->answer : entry.sub_agent_detail->reasoning).append(e.text);
    invalidate_entry(app, *index);
  }
  void operator()(ui_event::SubAgentReport& e) {
    end_stream(app);
    app.active_sub_agents.erase(e.id);
    app.activity = app.active_sub_agents.empty() ? TuiState::Waiting : TuiState::SubAgent;
    std::string text =
        fmt::format(fmt::runtime(kSubAgentLineFormat), e.id, e.status, e.input_tokens, e.output_tokens);
    if (auto index = sub_agent_entry(app, e.id)) {
      TranscriptEntry& entry = app.transcript[*index];
      entry.entry_text = std::move(text);
      // The final texts replace the streamed ones, but only when the entry already had a detail.
      if (entry.sub_agent_detail) entry.sub_agent_detail = SubAgentDetail{std::move(e.reasoning), std::move(e.answer)};
      invalidate_entry(app, *index);
    } else {
      add_sub_agent_entry(app, e.id, std::move(text), SubAgentDetail{std::move(e.reasoning), std::move(e.answer)});
    }
  }
};

}  // namespace

std::string_view activity_label(TuiState state) {
  switch (state) {
    case TuiState::Idle: return "idle";
    case TuiState::Waiting: return "waiting";
    case TuiState::Thinking: return "thinking";
    case TuiState::Generating: return "generating";
    case TuiState::Tool: return "tool";
    case TuiState::SubAgent: return "sub-agent";
    case TuiState::Compacting: return "compacting";
    case TuiState::Error: return "error";
  }
  // Reached only for values outside the enumerators.
  return "idle";
}

bool is_busy(TuiState state) { return state != TuiState::Idle && state != TuiState::Error; }

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // Example: "a\nb" and "a\nb\n" both count 2, and "\n" counts 1.
  return text.back() == '\n' ? breaks : breaks + 1;
}

TranscriptEntry::TranscriptEntry(std::string text, EntryKind entry_kind) : entry_text(std::move(text)), kind(entry_kind) {
  // Thinking entries start collapsed. Tool output starts collapsed only with more than
  // kPreviewLimit (20) lines, and other kinds never collapse.
  if (kind == EntryKind::Thinking) {
    collapse_mode = kAlwaysCollapses;
    collapsed = true;
  } else if (kind == EntryKind::ToolOutput) {
    collapse_mode = kCollapsesWhenLong;
    collapsed = count_lines(entry_text) > kPreviewLimit;
  }
  cached_collapsed = collapsed;
}

std::size_t push_entry(TuiApp& app, TranscriptEntry entry) {
  app.transcript.push_back(std::move(entry));
  return app.transcript.size() - 1;
}

void flush_stream_buffer(TuiApp& app) {
  // The buffer is left empty whether or not an entry is made.
  std::string text = std::exchange(app.stream_buffer, std::string());
  if (!text.empty()) push_entry(app, TranscriptEntry(std::move(text), app.stream_kind));
  // Runs even when the buffer was empty, so the cached stream rows are dropped and the view
  // follows the bottom again.
  ++app.stream_generation;
  app.stream_rows.reset();
  app.follow_bottom = true;
}

void invalidate_entry(TuiApp& app, std::size_t index) {
  // Out-of-range indices are ignored; the set keeps one mark per entry however often it changes.
  if (index >= app.transcript.size()) return;
  app.transcript[index].cached_rows.reset();
  app.transcript_rows.changed.insert(index);
}

// The handlers take the alternatives by non-const reference, so they move strings out of this
// by-value event.
void apply_ui_event(TuiApp& app, UiEvent event) { std::visit(EventApplier{app}, event.value); }

}  // namespace tavo
