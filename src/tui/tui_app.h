#pragma once
// The whole state of the terminal UI, owned by its loop, and how progress events change it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "session/run_context.h"
#include "tui/text_style.h"
#include "tui/transcript_rows.h"
#include "ui/ui_event.h"
#include "ui/status.h"

namespace tavo {

// The activity shown at the right of the status line.
enum class TuiState : std::uint8_t { Idle, Waiting, Thinking, Generating, Tool, SubAgent, Compacting, Error };

std::string_view activity_label(TuiState state);
// Busy states make Ctrl+C interrupt the task instead of leaving the UI.
bool is_busy(TuiState state);

enum class EntryKind : std::uint8_t { Plain, ToolCall, ToolOutput, Error, UserInput, SubAgent, Thinking, Assistant };

inline constexpr std::uint8_t kNeverCollapses = 0;
inline constexpr std::uint8_t kAlwaysCollapses = 1;
inline constexpr std::uint8_t kCollapsesWhenLong = 2;
inline constexpr std::size_t kPreviewLimit = 20;

struct SubAgentDetail {
  std::string reasoning;
  std::string answer;
};

struct TranscriptEntry {
  TranscriptEntry(std::string text, EntryKind kind);

  std::uint8_t collapse_mode = kNeverCollapses;
  std::size_t preview_limit = kPreviewLimit;
  std::string entry_text;
  std::optional<std::string> tool_name;
  std::optional<std::vector<StyledLine>> cached_rows;
  std::optional<SubAgentDetail> sub_agent_detail;
  bool collapsed = false;
  bool user_toggled = false;
  bool cached_collapsed = false;
  EntryKind kind;
};

// Lines of a text as the UI counts them: a final line break does not start a new line.
std::size_t count_lines(std::string_view text);

struct ClickRegion {
  std::optional<std::string> sub_agent_id;
  std::size_t entry_index = 0;
  std::size_t first_row = 0;  // relative to the transcript's first text row
  std::size_t last_row = 0;
};

// The wrapped rows of the stream buffer with what they were built for.
struct StreamRows {
  std::vector<StyledLine> rows;
  std::uint16_t width = 0;
  EntryKind kind = EntryKind::Plain;
  std::uint64_t generation = 0;
};

struct TuiApp {
  bool history_browsing = false;
  std::size_t history_index = 0;
  std::string input_text;
  std::vector<std::string> input_history;
  std::optional<std::string> saved_input;
  std::size_t cursor = 0;
  std::size_t input_scroll = 0;
  std::vector<TranscriptEntry> transcript;
  std::string stream_buffer;
  EntryKind stream_kind = EntryKind::Plain;
  std::string model_label = "flash";
  std::string cwd_label;
  std::vector<ClickRegion> click_regions;
  std::size_t scroll_offset = 0;
  std::size_t max_scroll = 0;
  std::size_t shown_offset = 0;
  std::uint16_t transcript_top = 0;
  bool follow_bottom = true;
  bool show_border = true;
  TranscriptRows transcript_rows;
  std::optional<StreamRows> stream_rows;
  std::uint16_t last_width = 0;
  std::optional<std::string> detail_view;
  std::size_t detail_scroll = 0;
  std::optional<std::chrono::steady_clock::time_point> last_interrupt;
  std::set<std::string> active_sub_agents;
  std::map<std::string, std::size_t> sub_agent_entries;
  StatusSnapshot status_snapshot;
  std::uint64_t stream_generation = 0;
  InterruptFlag interrupt_flag = make_interrupt_flag();
  bool streaming = false;
  bool dirty = true;
  bool quit = false;
  TuiState activity = TuiState::Idle;
};

// Appends an entry, placed among the transcript rows at the next drawing; returns its index.
std::size_t push_entry(TuiApp& app, TranscriptEntry entry);

// Turns the stream buffer (when not empty) into an entry of its kind and brings the view
// back to the bottom.
void flush_stream_buffer(TuiApp& app);

// Applies one progress event to the state.
void apply_ui_event(TuiApp& app, UiEvent event);

// Marks an entry changed so its rows are built again.
void invalidate_entry(TuiApp& app, std::size_t index);

}  // namespace tavo
