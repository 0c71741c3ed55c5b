#pragma once
// Draws one frame of the terminal UI from its state: the transcript with collapsible
// tool output and reasoning, the input box and the status line, or the sub-agent detail
// view. Rows are wrapped once per entry and width and kept in the state's caches.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "tui/cell_buffer.h"
#include "tui/text_style.h"
#include "tui/tui_app.h"

namespace tavo {

class Terminal;

// Terminals smaller than this show nothing.
inline constexpr std::uint16_t kMinFrameWidth = 20;
inline constexpr std::uint16_t kMinFrameHeight = 5;
inline constexpr std::size_t kMaxInputRows = 5;

TextStyle kind_style(EntryKind kind);
TextStyle activity_style(TuiState state);

// The rows of an entry's text before wrapping: markdown for answers and help lines,
// diff colours for diff-like tool output, the kind's style otherwise.
std::vector<StyledLine> entry_text_lines(std::string_view text, EntryKind kind, std::size_t width);

// The rows of an entry before wrapping: its one-line header when collapsed.
std::vector<StyledLine> render_collapsible_block(const TranscriptEntry& entry, std::size_t width);

// Wraps the entry (collapsing it when it is long and the user has not toggled it) and
// keeps the rows in its cache.
void build_transcript_lines(TranscriptEntry& entry, std::size_t width);

// The status line for a terminal of `width` columns.
StyledLine status_line(const TuiApp& app, std::uint16_t width);

// Draws the frame into `frame` (already of the terminal's size) and gives the cursor.
void render_into(TuiApp& app, CellBuffer& frame, CursorState& cursor);

// Draws one frame on the terminal; `frame` is the loop's drawing buffer, kept between
// frames so it is not allocated again.
Result<void> render_frame(Terminal& terminal, TuiApp& app, CellBuffer& frame);

}  // namespace tavo
