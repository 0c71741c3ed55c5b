#pragma once
// What keys, mouse presses, pastes and submitted lines do to the terminal UI's state.
// Each step is a plain function of the state (and the time where it matters), so the
// loop only decodes input and calls these.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/orchestrator.h"
#include "base/channel.h"
#include "tui/tui_app.h"

namespace tavo {

using TuiClock = std::chrono::steady_clock;

inline constexpr std::string_view kUnknownCommand = "Unknown command. Prefix with a space to send it as text.";
// How long after an interrupting Ctrl+C a second one leaves the UI.
inline constexpr std::chrono::milliseconds kSecondInterruptWindow{2000};
inline constexpr std::size_t kArrowScrollRows = 3;
inline constexpr std::size_t kPageScrollRows = 15;
inline constexpr std::size_t kWheelScrollRows = 3;
inline constexpr std::size_t kDetailPageRows = 10;

// Clamps the cursor to the text and moves it back to a character boundary.
void clamp_cursor(TuiApp& app);

void insert_char(TuiApp& app, char32_t c);
void insert_text(TuiApp& app, std::string_view text);
void delete_before_cursor(TuiApp& app);
void delete_at_cursor(TuiApp& app);
void cursor_left(TuiApp& app);
void cursor_right(TuiApp& app);
void delete_word_before(TuiApp& app);
void word_left(TuiApp& app);
void word_right(TuiApp& app);

void history_back(TuiApp& app);
void history_forward(TuiApp& app);

void scroll_up(TuiApp& app, std::size_t rows);
void scroll_down(TuiApp& app, std::size_t rows);

// Ctrl+C: a second press within two seconds of an interrupting one, or any press while
// nothing runs, leaves the UI; otherwise the running task is interrupted.
void press_ctrl_c(TuiApp& app, TuiClock::time_point now);

// Enter: takes the input, echoes it, and runs it as a command or sends it as a prompt.
void submit_input(TuiApp& app, const Sender<OrchestratorRequest>& requests);

// A mouse press on screen row `row` (0-based).
void press_mouse(TuiApp& app, std::uint16_t row);
void wheel(TuiApp& app, bool down);

// Keeps tab, line feed and printable characters; CRLF and lone CR become line feeds.
void paste_text(TuiApp& app, std::string_view text);

// Printable: U+0020 and above, except U+007F to U+009F.
bool is_printable(char32_t c);

}  // namespace tavo
