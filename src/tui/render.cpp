/*
 * Builds each frame of the terminal UI: the transcript with its scroll marks, the bordered input
 * box with its cursor, and a one-row status line, or instead a full-screen detail pane for one
 * sub-agent. render_frame matches the cell buffer to the terminal size, render_into lays out the
 * areas and calls the drawing helpers, and the terminal then draws the buffer. Each transcript
 * entry is turned into lines by entry_text_lines, wrapped, and cached on the entry by
 * build_transcript_lines. update_transcript_rows keeps a running table of where each entry's rows
 * start, which both drawing and click handling read. Scroll offsets, click regions, the last width
 * and the stream row cache live in TuiApp and are updated while drawing.
 */
#include "tui/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/unicode_space.h"
#include "tui/display_width.h"
#include "tui/markdown/block.h"
#include "tui/terminal.h"
#include "tui/text_layout.h"
#include "ui/status_format.h"

namespace tavo {

namespace {

constexpr std::string_view kToolOutputHeaderFormat = "► {}: {} lines, {} bytes{} | ";
constexpr std::string_view kTruncatedMark = "[... truncated:";
constexpr std::string_view kTruncatedNote = ", truncated";
constexpr std::string_view kThinkingHeader = "► thinking | ";
constexpr std::string_view kCollapsedHeader = "► ";
constexpr std::string_view kExpandedFormat = "▼ {}";
constexpr std::string_view kDefaultToolName = "tool";
constexpr std::string_view kScrollUpMark = " ↥ ";
constexpr std::string_view kScrollDownMark = " ↧ ";
constexpr std::string_view kStatusWide = " {}{}{} T:{} R:{} I:{}({}) O:{} C:{}({}) {} [{}]";
constexpr std::string_view kStatusMiddle = " {}{}{} C:{}({}) I:{} O:{} {} [{}]";
constexpr std::string_view kStatusNarrow = " {}{} C:{} {} [{}]";
constexpr std::string_view kDetailFooter = " Esc: Back │ ↑↓ PgUp/PgDn: Scroll ";
constexpr std::string_view kDetailGone = "Sub-agent {} is no longer available.";
constexpr std::string_view kDetailNoLine = "Sub-agent {} has no detail line.";
constexpr std::string_view kDetailThinking = "── Thinking ──";
constexpr std::string_view kDetailText = "── Text ──";
constexpr std::string_view kEllipsisMark = "…";

const TextStyle kDarkGray = style_fg(Color::DarkGray);

// Lines of a text split at line feeds; a final line feed does not start a new line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Only the first five lines are checked, each after trimming, for a git diff header, a file header
// or a hunk marker.
bool looks_like_diff(const std::vector<std::string_view>& lines) {
  const std::size_t n = std::min<std::size_t>(lines.size(), 5);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view t = trim_unicode_whitespace(lines[i]);
    if (starts_with(t, "diff --git") || starts_with(t, "--- ") || starts_with(t, "+++ ") || starts_with(t, "@@")) {
      return true;
    }
  }
  return false;
}

// File headers and hunk markers are matched on the trimmed line, but added and removed lines only
// on a '+' or '-' in the first column, so indented text is not coloured. A "---" or "+++" without
// the following space matches none of these and stays dark gray.
TextStyle diff_style(std::string_view line) {
  const std::string_view t = trim_unicode_whitespace(line);
  if (starts_with(t, "--- ") || starts_with(t, "+++ ")) return style_fg_bold(Color::Yellow);
  if (starts_with(t, "@@")) return style_fg(Color::Cyan);
  if (starts_with(line, "+") && !starts_with(line, "+++")) return style_fg(Color::Green);
  if (starts_with(line, "-") && !starts_with(line, "---")) return style_fg(Color::Red);
  return kDarkGray;
}

// A tool output's prefix counts the lines and bytes of the whole text and notes truncation when
// the text holds the truncation mark. The first non-blank line, trimmed, follows the prefix, cut
// so that prefix and line fit in the width less 4. Example: a width of 40 and a prefix 20 columns
// wide leave 16 columns for the line.
std::string collapsed_header(const TranscriptEntry& entry, std::size_t width) {
  std::string prefix;
  if (entry.kind == EntryKind::ToolOutput) {
    const bool truncated = entry.entry_text.find(kTruncatedMark) != std::string::npos;
    prefix = fmt::format(fmt::runtime(kToolOutputHeaderFormat), entry.tool_name.value_or(std::string(kDefaultToolName)),
                         count_lines(entry.entry_text), entry.entry_text.size(), truncated ? kTruncatedNote : "");
  } else if (entry.kind == EntryKind::Thinking) {
    prefix = kThinkingHeader;
  } else {
    prefix = kCollapsedHeader;
  }
  std::string_view first;
  std::string_view rest = entry.entry_text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = trim_unicode_whitespace(rest.substr(0, nl));
    if (!line.empty()) {
      first = line;
      break;
    }
    // A text of only blank lines leaves `first` empty, so only the prefix is shown.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::size_t room = std::max<std::size_t>(width > 4 ? width - 4 : 0, 1);
  const std::size_t prefix_width = display_width(prefix);
  const std::size_t budget = room > prefix_width ? room - prefix_width : 0;
  return prefix + truncate_to_width(first, budget);
}

// --- the pieces of the frame ---

struct Layout {
  Rect transcript;
  Rect input;
  Rect status;
  std::size_t input_rows = 1;  // visible text rows of the input box
};

// A border is drawn only when the area is at least 2 by 2; inner assumes the border takes one cell
// on each side and clamps at zero.
void draw_block(CellBuffer& frame, Rect area, bool border, const TextStyle& border_style) {
  if (border && area.width >= 2 && area.height >= 2) frame.draw_border(area, border_style);
}

Rect inner(Rect area, bool border) {
  if (!border) return area;
  Rect r = area;
  r.x = static_cast<std::uint16_t>(r.x + 1);
  r.y = static_cast<std::uint16_t>(r.y + 1);
  r.width = static_cast<std::uint16_t>(r.width >= 2 ? r.width - 2 : 0);
  r.height = static_cast<std::uint16_t>(r.height >= 2 ? r.height - 2 : 0);
  return r;
}

// Rows are rebuilt when none are cached, or when the entry was collapsed or expanded after they
// were built.
bool needs_rows(const TranscriptEntry& entry) {
  return !entry.cached_rows || entry.cached_collapsed != entry.collapsed;
}

// Wraps the entries that are new or changed (every entry when the width changed) and
// places them among the transcript rows. Appending an entry costs that entry; changing
// one costs it and a walk over the starts of the entries after it.
void update_transcript_rows(TuiApp& app, std::size_t w) {
  // starts ends up with one more value than there are entries. starts[i] is the first row of entry
  // i and starts[count] is the total, so entry i has starts[i + 1] - starts[i] rows.
  TranscriptRows& index = app.transcript_rows;
  const std::size_t count = app.transcript.size();
  std::size_t from = std::min(index.indexed(), count);  // first entry to place again
  // A changed width invalidates every cached wrap, and an index covering more entries than now
  // exist is also dropped. In both cases every entry is rebuilt and placed again from the first.
  if (w != app.last_width || index.indexed() > count) {
    for (TranscriptEntry& entry : app.transcript) build_transcript_lines(entry, w);
    from = 0;
  } else {
    for (const std::size_t changed : index.changed) {
      if (changed >= count) continue;
      if (needs_rows(app.transcript[changed])) build_transcript_lines(app.transcript[changed], w);
      // Changed indices past the end are ignored. The earliest changed entry decides where placing
      // restarts, because every later start shifts with it.
      from = std::min(from, changed);
    }
    for (std::size_t i = index.indexed(); i < count; ++i) {
      if (needs_rows(app.transcript[i])) build_transcript_lines(app.transcript[i], w);
    }
  }
  index.changed.clear();
  // Keeps the starts up to `from`, which are unchanged, and recomputes the rest as running sums.
  index.starts.resize(from + 1);
  for (std::size_t i = from; i < count; ++i) {
    index.starts.push_back(index.starts.back() + app.transcript[i].cached_rows->size());
  }
  // Stored last, so the comparison above always sees the width of the previous frame.
  app.last_width = static_cast<std::uint16_t>(w);
}

// The stream rows are rebuilt only when the width, the kind or the stream generation differs from
// the cached ones. Nothing is kept once streaming stops or the buffer is empty.
void update_stream_rows(TuiApp& app, std::size_t w) {
  if (!app.streaming || app.stream_buffer.empty()) {
    app.stream_rows.reset();
    return;
  }
  if (app.stream_rows && app.stream_rows->width == w && app.stream_rows->kind == app.stream_kind &&
      app.stream_rows->generation == app.stream_generation) {
    return;
  }
  StreamRows rows;
  rows.rows = wrap_line(entry_text_lines(app.stream_buffer, app.stream_kind, w), w);
  rows.width = static_cast<std::uint16_t>(w);
  rows.kind = app.stream_kind;
  rows.generation = app.stream_generation;
  app.stream_rows = std::move(rows);
}

// Records, for each clickable entry with rows on screen, its first and last screen row counted
// from the top of the transcript content. Example: with offset 10 and h = 5 the screen holds rows
// 10 to 14, and an entry on rows 8 to 12 gets the region 0 to 2.
void build_click_regions(TuiApp& app, std::size_t h) {
  app.click_regions.clear();
  if (h == 0) return;
  std::set<std::size_t> sub_agent_indices;
  // Keyed by transcript position so that a sub-agent entry can find its id; the pointers stay
  // valid because the map is not changed here.
  std::map<std::size_t, const std::string*> ids;
  for (const auto& [id, index] : app.sub_agent_entries) ids.emplace(index, &id);
  const std::size_t top = app.shown_offset;
  const std::size_t bottom = app.shown_offset + h - 1;
  const TranscriptRows& rows = app.transcript_rows;
  if (top >= rows.rows()) return;  // only stream rows are visible
  for (std::size_t i = rows.entry_of(top); i < app.transcript.size(); ++i) {
    const TranscriptEntry& entry = app.transcript[i];
    const std::size_t start = rows.starts[i];
    const std::size_t end = rows.starts[i + 1];
    if (start > bottom) break;
    // Entries without rows, and those ending above the screen, get no region.
    if (end > start && end > top) {
      std::optional<std::string> id;
      // Collapsible entries are always clickable. A sub-agent entry that never collapses is
      // clickable only when an id maps to it, and only such a region carries the id.
      bool clickable = entry.collapse_mode != kNeverCollapses;
      if (!clickable && entry.kind == EntryKind::SubAgent) {
        if (auto it = ids.find(i); it != ids.end()) {
          id = *it->second;
          clickable = true;
        }
      }
      if (clickable) {
        const std::size_t first = start > top ? start - top : 0;
        const std::size_t last = std::min(bottom, end - 1) - top;
        app.click_regions.push_back(ClickRegion{std::move(id), i, first, last});
      }
    }
  }
}

// Order matters: the rows are updated before the scroll limits use their counts, and the click
// regions are built from the final shown offset.
void draw_transcript(TuiApp& app, CellBuffer& frame, Rect area) {
  // The text width is two less than the area width whether or not a border is drawn.
  const std::size_t w = area.width > 2 ? area.width - 2u : 1u;
  update_transcript_rows(app, w);
  update_stream_rows(app, w);

  const std::size_t h = app.show_border ? (area.height > 2 ? area.height - 2u : 0u) : area.height;
  const TranscriptRows& rows = app.transcript_rows;
  const std::size_t stream_count = app.stream_rows ? app.stream_rows->rows.size() : 0;
  const std::size_t total = rows.rows() + stream_count;
  app.max_scroll = total > h ? total - h : 0;
  // Following the bottom pins the view to the last rows; otherwise the user's offset is clamped to
  // the current limit.
  app.shown_offset = app.follow_bottom ? app.max_scroll : std::min(app.scroll_offset, app.max_scroll);
  app.transcript_top = area.y;
  build_click_regions(app, h);

  const TextStyle border_style = app.streaming ? style_fg(Color::Cyan) : kDarkGray;
  draw_block(frame, area, app.show_border, border_style);
  const Rect content = inner(area, app.show_border);
  // The shown rows are found from the entry holding the first one, then entry by entry.
  std::size_t entry = app.shown_offset < rows.rows() ? rows.entry_of(app.shown_offset) : app.transcript.size();
  for (std::size_t i = 0; i < h && i < content.height; ++i) {
    const std::size_t index = app.shown_offset + i;
    const StyledLine* line = nullptr;
    // Rows are visited in order, so `entry` only moves forward and skips entries that have no
    // rows.
    if (index < rows.rows()) {
      while (index >= rows.starts[entry + 1]) ++entry;
      line = &(*app.transcript[entry].cached_rows)[index - rows.starts[entry]];
    } else if (index - rows.rows() < stream_count) {
      // Rows past the transcript rows come from the stream, so a streaming reply shows below the
      // last entry.
      line = &app.stream_rows->rows[index - rows.rows()];
    } else {
      break;
    }
    frame.put_line(content.x, static_cast<std::uint16_t>(content.y + i), *line, content.right());
  }

  // The marks show whether rows are hidden above or below. They are drawn on the last row of the
  // area, inside the border when there is one.
  std::string title;
  if (app.shown_offset > 0) title += kScrollUpMark;
  if (app.shown_offset < app.max_scroll) title += kScrollDownMark;
  if (!title.empty() && area.height > 0) {
    const std::uint16_t x = app.show_border ? static_cast<std::uint16_t>(area.x + 1) : area.x;
    const std::uint16_t limit = app.show_border ? static_cast<std::uint16_t>(area.right() - 1) : area.right();
    frame.put_str(x, static_cast<std::uint16_t>(area.bottom() - 1), title, style_fg(Color::Yellow), limit);
  }
}

// The visible rows of the input box and the cursor position inside the text rows.
struct InputView {
  std::vector<std::string> rows;
  std::size_t cursor_row = 0;
  std::size_t cursor_width = 0;
};

// The cursor position comes from wrapping the text before the cursor at the same width: its last
// row and that row's display width. `app.cursor` is a byte offset clamped to the text size. The
// code needs wrap_text to return at least one row even for an empty prefix.
InputView input_view(const TuiApp& app, std::size_t width) {
  InputView view;
  view.rows = wrap_text(app.input_text, width);
  const std::vector<std::string> before =
      wrap_text(std::string_view(app.input_text).substr(0, std::min(app.cursor, app.input_text.size())), width);
  view.cursor_row = before.size() - 1;
  view.cursor_width = display_width(before.back());
  return view;
}

void draw_input(TuiApp& app, CellBuffer& frame, const Layout& layout, const InputView& view, CursorState& cursor) {
  const std::size_t k = layout.input_rows;
  const std::size_t rows = view.rows.size();
  // The scroll is first clamped so that no empty rows show at the end, then moved just enough to
  // bring the cursor row into view. Example: with 3 rows shown, a scroll of 2 and the cursor on
  // row 7, the scroll moves to 5 and rows 5 to 7 are shown.
  app.input_scroll = std::min(app.input_scroll, rows > k ? rows - k : 0);
  if (view.cursor_row < app.input_scroll) app.input_scroll = view.cursor_row;
  if (view.cursor_row >= app.input_scroll + k) app.input_scroll = view.cursor_row + 1 - k;

  const Rect box = layout.input;
  draw_block(frame, box, true, kDarkGray);
  const Rect content = inner(box, true);
  for (std::size_t i = 0; i < k && app.input_scroll + i < rows; ++i) {
    frame.put_str(content.x, static_cast<std::uint16_t>(content.y + i), view.rows[app.input_scroll + i], TextStyle{},
                  content.right());
  }
  cursor.visible = true;
  // The cursor is clamped to the last cell inside the border on both axes.
  cursor.x = static_cast<std::uint16_t>(
      std::min<std::size_t>(box.x + box.width - 2u, box.x + 1u + view.cursor_width));
  cursor.y = static_cast<std::uint16_t>(
      std::min<std::size_t>(box.y + box.height - 2u, box.y + 1u + view.cursor_row - app.input_scroll));
}

// The detail view uses the whole frame: the footer on the last row and a pane above it. The chosen
// id may have left the map, or may point at a position that is no longer a sub-agent entry; each
// case gets a one-line notice.
void draw_detail(TuiApp& app, CellBuffer& frame, CursorState& cursor) {
  const Rect area = frame.area();
  const Rect pane{area.x, area.y, area.width, static_cast<std::uint16_t>(area.height - 1)};
  frame.put_str(area.x, static_cast<std::uint16_t>(area.bottom() - 1), kDetailFooter, style_fg(Color::Yellow),
                area.right());
  draw_block(frame, pane, app.show_border, kDarkGray);
  const Rect content = inner(pane, app.show_border);
  const std::size_t inner_width = std::max<std::size_t>(content.width, 1);

  std::vector<StyledLine> rows;
  const std::string& id = *app.detail_view;
  auto it = app.sub_agent_entries.find(id);
  if (it == app.sub_agent_entries.end()) {
    rows.emplace_back(fmt::format(fmt::runtime(kDetailGone), id), kDarkGray);
  } else if (it->second >= app.transcript.size() || app.transcript[it->second].kind != EntryKind::SubAgent) {
    rows.emplace_back(fmt::format(fmt::runtime(kDetailNoLine), id), kDarkGray);
  } else {
    const TranscriptEntry& entry = app.transcript[it->second];
    // The entry text comes first as a title. It is followed by the reasoning as plain dark gray
    // lines and by the answer rendered as markdown at the pane width.
    rows.emplace_back(entry.entry_text, style_fg_bold(Color::Magenta));
    rows.emplace_back();
    if (entry.sub_agent_detail) {
      const SubAgentDetail& detail = *entry.sub_agent_detail;
      if (!detail.reasoning.empty()) {
        rows.emplace_back(std::string(kDetailThinking), kDarkGray);
        for (std::string_view line : split_lines(detail.reasoning)) rows.emplace_back(std::string(line), kDarkGray);
        rows.emplace_back();
      }
      if (!detail.answer.empty()) {
        rows.emplace_back(std::string(kDetailText), style_fg_bold(Color::Blue));
        render_markdown_blocks(rows, clean_for_display(detail.answer), TextStyle{},
                               static_cast<std::uint16_t>(inner_width));
      }
    }
  }
  // The scroll is clamped so the last row can reach the bottom of the pane but no higher; the
  // stored detail_scroll itself is left as it is.
  const std::size_t first = std::min(app.detail_scroll, rows.size() > content.height ? rows.size() - content.height : 0);
  for (std::size_t i = 0; i < content.height && first + i < rows.size(); ++i) {
    frame.put_line(content.x, static_cast<std::uint16_t>(content.y + i), rows[first + i], content.right());
  }
  cursor.visible = false;
}

}  // namespace

TextStyle kind_style(EntryKind kind) {
  switch (kind) {
    case EntryKind::Plain: return TextStyle{};
    case EntryKind::ToolCall: return style_fg_bold(Color::Blue);
    case EntryKind::ToolOutput: return kDarkGray;
    case EntryKind::Error: return style_fg_bold(Color::Red);
    case EntryKind::UserInput: return style_fg(Color::Yellow);
    case EntryKind::SubAgent: return style_fg_bold(Color::Magenta);
    case EntryKind::Thinking: return kDarkGray;
    case EntryKind::Assistant: return TextStyle{};
  }
  // The final return covers values outside the listed enumerators, which a switch does not
  // exclude.
  return TextStyle{};
}

TextStyle activity_style(TuiState state) {
  switch (state) {
    case TuiState::Idle: return kDarkGray;
    case TuiState::Waiting: return style_fg(Color::Yellow);
    case TuiState::Thinking: return kDarkGray;
    case TuiState::Generating: return style_fg_bold(Color::Blue);
    case TuiState::Tool: return style_fg_bold(Color::Yellow);
    case TuiState::SubAgent: return style_fg_bold(Color::Magenta);
    case TuiState::Compacting: return style_fg(Color::Cyan);
    case TuiState::Error: return style_fg_bold(Color::Red);
  }
  return kDarkGray;
}

// Produces unwrapped lines, which the callers wrap to the width. Plain and assistant text go
// through the markdown renderer, with the width capped at what a uint16 holds. A tool output whose
// first lines look like a diff has escape sequences stripped and each line coloured by diff_style.
// Every other kind gives one line per source line in the kind's style.
std::vector<StyledLine> entry_text_lines(std::string_view text, EntryKind kind, std::size_t width) {
  std::vector<StyledLine> rows;
  if (text.empty()) return rows;
  const std::string cleaned = clean_for_display(text);
  if (kind == EntryKind::Plain || kind == EntryKind::Assistant) {
    render_markdown_blocks(rows, cleaned, kind_style(kind),
                           static_cast<std::uint16_t>(std::min<std::size_t>(width, UINT16_MAX)));
    return rows;
  }
  const std::vector<std::string_view> lines = split_lines(cleaned);
  if (kind == EntryKind::ToolOutput && looks_like_diff(lines)) {
    for (std::string_view line : lines) {
      std::string stripped = strip_escape_sequences(line);
      const TextStyle style = diff_style(stripped);
      rows.emplace_back(std::move(stripped), style);
    }
    return rows;
  }
  const TextStyle style = kind_style(kind);
  for (std::string_view line : lines) rows.emplace_back(std::string(line), style);
  return rows;
}

// A collapsed entry renders only its header, and an expanded collapsible entry gets the expanded
// mark before the first line of its text. Entries that never collapse render their text as it is.
std::vector<StyledLine> render_collapsible_block(const TranscriptEntry& entry, std::size_t width) {
  if (entry.collapsed) return entry_text_lines(collapsed_header(entry, width), entry.kind, width);
  if (entry.collapse_mode != kNeverCollapses) {
    return entry_text_lines(fmt::format(fmt::runtime(kExpandedFormat), entry.entry_text), entry.kind, width);
  }
  return entry_text_lines(entry.entry_text, entry.kind, width);
}

// An entry the user has not toggled collapses on its own when its mode always collapses, or when
// its wrapped rows exceed preview_limit; the rows are then built again from the header. Recording
// cached_collapsed lets needs_rows spot a later toggle.
void build_transcript_lines(TranscriptEntry& entry, std::size_t width) {
  std::vector<StyledLine> rows = wrap_line(render_collapsible_block(entry, width), width);
  if (!entry.collapsed && !entry.user_toggled && entry.collapse_mode != kNeverCollapses) {
    if (entry.collapse_mode == kAlwaysCollapses ||
        (entry.collapse_mode == kCollapsesWhenLong && rows.size() > entry.preview_limit)) {
      entry.collapsed = true;
      rows = wrap_line(render_collapsible_block(entry, width), width);
    }
  }
  entry.cached_rows = std::move(rows);
  entry.cached_collapsed = entry.collapsed;
}

// The layout is chosen by width: above 99 columns the wide one with turns, requests and token
// counts, from 64 to 99 the middle one, and the narrow one below that. The text is cut to the
// width and then split back into spans by matching its known pieces.
StyledLine status_line(const TuiApp& app, std::uint16_t width) {
  const StatusSnapshot& s = app.status_snapshot;
  const std::string& m = app.model_label;
  const std::string c = app.cwd_label.empty() ? std::string() : " @" + app.cwd_label;
  const std::string b = s.belief > 0 ? fmt::format(" B:{:.2f}", s.belief) : std::string();
  const std::string_view label = activity_label(app.activity);
  const std::string cost = format_cost(s.flash_cost_micros, s.pro_cost_micros);
  std::string text;
  if (width > 99) {
    text = fmt::format(fmt::runtime(kStatusWide), m, c, b, format_thousands(s.turns), format_thousands(s.requests),
                       format_compact_count(s.input_tokens + s.cache_read_tokens),
                       format_share_percent(s.input_tokens, s.cache_read_tokens),
                       format_compact_count(s.output_tokens), format_compact_count(s.context_tokens),
                       format_percent(s.context_tokens, s.max_context), cost, label);
  } else if (width > 63) {
    text = fmt::format(fmt::runtime(kStatusMiddle), m, c, b, format_compact_count(s.context_tokens),
                       format_percent(s.context_tokens, s.max_context),
                       format_compact_count(s.input_tokens + s.cache_read_tokens),
                       format_compact_count(s.output_tokens), cost, label);
  } else {
    text = fmt::format(fmt::runtime(kStatusNarrow), m, b, format_percent(s.context_tokens, s.max_context), cost,
                       label);
  }
  text = truncate_to_width(text, width);

  StyledLine line;
  if (text.empty()) return line;
  // Every format starts with one space, which is drawn unstyled.
  line.spans.push_back({text.substr(0, 1), TextStyle{}});
  std::string_view rest = std::string_view(text).substr(1);
  if (!m.empty() && starts_with(rest, m)) {
    line.spans.push_back({m, style_fg_bold(Color::Blue)});
    rest.remove_prefix(m.size());
  }
  // When the text ends in the ellipsis mark, the pieces after the model are not split out and the
  // whole rest is drawn dark gray.
  const bool cut = rest.size() >= kEllipsisMark.size() && rest.substr(rest.size() - kEllipsisMark.size()) == kEllipsisMark;
  if (!cut) {
    if (!c.empty() && starts_with(rest, c)) {
      line.spans.push_back({c, kDarkGray});
      rest.remove_prefix(c.size());
    }
    const std::string bracket = fmt::format("[{}]", label);
    // The activity label is coloured by state only when the text still ends in its full bracket.
    if (rest.size() >= bracket.size() && rest.substr(rest.size() - bracket.size()) == bracket) {
      const std::string_view before = rest.substr(0, rest.size() - bracket.size());
      if (!before.empty()) line.spans.push_back({std::string(before), kDarkGray});
      line.spans.push_back({bracket, activity_style(app.activity)});
      return line;
    }
  }
  if (!rest.empty()) line.spans.push_back({std::string(rest), kDarkGray});
  return line;
}

// A frame below the minimum size is left cleared, and the detail view replaces the whole layout.
// The input box is sized from its wrapped rows first, since its height decides the transcript
// height. Example: 20 rows and 3 input rows give a box of 5 rows, a transcript of 14 rows, the box
// starting at row 14 and the status line at row 19.
void render_into(TuiApp& app, CellBuffer& frame, CursorState& cursor) {
  frame.clear();
  cursor = CursorState{};
  const std::uint16_t width = frame.width();
  const std::uint16_t height = frame.height();
  if (width < kMinFrameWidth || height < kMinFrameHeight) return;
  if (app.detail_view) {
    draw_detail(app, frame, cursor);
    return;
  }
  const std::size_t input_width = width - 2u;
  const InputView view = input_view(app, input_width);
  Layout layout;
  // The transcript keeps at least one row and the status line one; the input box shrinks
  // when its rows do not fit.
  const std::size_t wanted = std::clamp<std::size_t>(view.rows.size(), 1, kMaxInputRows);
  const std::size_t box_height = std::min<std::size_t>(wanted + 2, height - 2u);
  layout.input_rows = box_height - 2;
  const auto transcript_height = static_cast<std::uint16_t>(height - 1 - box_height);
  layout.transcript = Rect{0, 0, width, transcript_height};
  layout.input = Rect{0, transcript_height, width, static_cast<std::uint16_t>(box_height)};
  layout.status = Rect{0, static_cast<std::uint16_t>(height - 1), width, 1};

  draw_transcript(app, frame, layout.transcript);
  draw_input(app, frame, layout, view, cursor);
  frame.put_line(0, layout.status.y, status_line(app, width), width);
}

// A failed size query is returned as an error before anything is drawn; the buffer is resized only
// when the terminal size differs from it.
Result<void> render_frame(Terminal& terminal, TuiApp& app, CellBuffer& frame) {
  auto size = terminal.size();
  if (!size.ok()) return make_error(size.error());
  if (frame.width() != size->columns || frame.height() != size->rows) frame.resize(size->columns, size->rows);
  CursorState cursor;
  render_into(app, frame, cursor);
  return terminal.draw(frame, cursor);
}

}  // namespace tavo
