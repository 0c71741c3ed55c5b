/*
 * Routes decoded terminal input into changes of the TuiApp state and runs the UI loop.
 * handle_input dispatches on the event variant and sends keys to handle_key, which checks Ctrl+C
 * first, then the open detail view, then modified keys, and finally plain keys. tui_event_loop
 * repeats three steps: it drains UI events from the channel, redraws when the state is dirty, and
 * polls the terminal. run_tui wraps the loop so that the terminal's input modes are switched off
 * and the terminal restored after the loop, whatever it returns.
 */
#include "tui/input.h"

#include <type_traits>
#include <variant>

#include "tui/render.h"
#include "tui/replay.h"
#include "tui/terminal.h"
#include "tui/text_layout.h"

namespace tavo {

namespace {

constexpr std::string_view kTerminalInitFailed = "failed to initialize terminal";

// Matches either case of a letter. The uppercase form is computed by offset, so `lower` must be a
// lowercase ASCII letter: is_char(k, 't') matches 't' and 'T'.
bool is_char(const KeyEvent& key, char lower) {
  return key.code == KeyCode::Char && (key.ch == static_cast<char32_t>(lower) ||
                                       key.ch == static_cast<char32_t>(lower - 'a' + 'A'));
}

void detail_key(TuiApp& app, const KeyEvent& key) {
  // Any modifier makes the key do nothing while the detail view is open; Ctrl+C never gets here
  // because handle_key takes it first.
  if (!key.mods.none()) return;
  switch (key.code) {
    // Up stops at 0 instead of wrapping the unsigned scroll value.
    case KeyCode::Up: app.detail_scroll = app.detail_scroll > 0 ? app.detail_scroll - 1 : 0; break;
    case KeyCode::Down: ++app.detail_scroll; break;
    case KeyCode::PageUp:
      // A page up from a scroll smaller than a page lands on 0.
      app.detail_scroll = app.detail_scroll > kDetailPageRows ? app.detail_scroll - kDetailPageRows : 0;
      break;
    case KeyCode::PageDown: app.detail_scroll += kDetailPageRows; break;
    // Closing the view sends the next key back to the input editor.
    case KeyCode::Esc: app.detail_view.reset(); break;
    default: break;
  }
}

void modified_key(TuiApp& app, const KeyEvent& key) {
  if (key.mods.only(KeyMods::kCtrl)) {
    if (is_char(key, 't')) {
      app.show_border = !app.show_border;
    } else if (is_char(key, 'a')) {
      app.cursor = 0;
    } else if (is_char(key, 'e')) {
      app.cursor = app.input_text.size();
    } else if (is_char(key, 'd')) {
      // On an empty input Ctrl+D leaves the UI; otherwise it deletes the character under the
      // cursor.
      if (app.input_text.empty()) {
        app.quit = true;
      } else {
        delete_at_cursor(app);
      }
    } else if (is_char(key, 'k')) {
      // std::string::erase throws when the position is past the size, so this relies on the cursor
      // lying within the text. It removes from the cursor to the end, and the cursor ends up at
      // the new end.
      app.input_text.erase(app.cursor);
    } else if (is_char(key, 'u')) {
      // Removes everything before the cursor, so the cursor moves to the start.
      app.input_text.erase(0, app.cursor);
      app.cursor = 0;
    } else if (is_char(key, 'w')) {
      delete_word_before(app);
    }
  } else if (key.mods.only(KeyMods::kAlt)) {
    if (key.code == KeyCode::Backspace) {
      delete_word_before(app);
    } else if (key.code == KeyCode::Left || is_char(key, 'b')) {
      word_left(app);
    } else if (key.code == KeyCode::Right || is_char(key, 'f')) {
      word_right(app);
    }
  } else if (key.mods.only(KeyMods::kShift)) {
    // Shift+Enter inserts a newline, while plain Enter submits.
    if (key.code == KeyCode::Enter) {
      insert_char(app, U'\n');
    } else if (key.code == KeyCode::Char && is_printable(key.ch)) {
      insert_char(app, key.ch);
    }
  }
}

void plain_key(TuiApp& app, const KeyEvent& key, const Sender<OrchestratorRequest>& requests) {
  switch (key.code) {
    case KeyCode::Char:
      if (is_printable(key.ch)) insert_char(app, key.ch);
      break;
    case KeyCode::Backspace: delete_before_cursor(app); break;
    case KeyCode::Left: cursor_left(app); break;
    case KeyCode::Right: cursor_right(app); break;
    case KeyCode::Home: app.cursor = 0; break;
    case KeyCode::End: app.cursor = app.input_text.size(); break;
    case KeyCode::Up:
      // History is browsed only when the input is empty or browsing has already begun, so Up never
      // replaces typed text; otherwise it scrolls the transcript.
      if (!app.input_history.empty() && (app.input_text.empty() || app.history_browsing)) {
        history_back(app);
      } else {
        scroll_up(app, kArrowScrollRows);
      }
      break;
    case KeyCode::Down:
      // Down walks history only after Up has started browsing.
      if (app.history_browsing) {
        history_forward(app);
      } else {
        scroll_down(app, kArrowScrollRows);
      }
      break;
    case KeyCode::PageUp: scroll_up(app, kPageScrollRows); break;
    case KeyCode::PageDown: scroll_down(app, kPageScrollRows); break;
    case KeyCode::Enter: submit_input(app, requests); break;
    // Plain Esc leaves the UI. In the detail view Esc is handled earlier and only closes the view.
    case KeyCode::Esc: app.quit = true; break;
    default: break;
  }
}

void handle_mouse(TuiApp& app, const MouseEvent& mouse) {
  switch (mouse.kind) {
    case MouseKind::Press:
      // The detail view covers the transcript: its click regions are not there to press.
      if (!app.detail_view) press_mouse(app, mouse.row);
      break;
    // The flag is true for scrolling down and false for up.
    case MouseKind::ScrollDown: wheel(app, true); break;
    case MouseKind::ScrollUp: wheel(app, false); break;
    default: break;
  }
}

}  // namespace

void handle_key(TuiApp& app, const KeyEvent& key, const Sender<OrchestratorRequest>& requests,
                TuiClock::time_point now) {
  // Releases are dropped; repeats are handled like presses.
  if (key.kind == KeyKind::Release) return;
  clamp_cursor(app);
  // Checked before anything else, so Ctrl+C acts in the detail view and in the input editor alike.
  if (key.mods.ctrl() && is_char(key, 'c')) {
    press_ctrl_c(app, now);
  } else if (app.detail_view) {
    detail_key(app, key);
  } else if (!key.mods.none()) {
    modified_key(app, key);
  } else {
    plain_key(app, key, requests);
  }
}

void handle_input(TuiApp& app, const InputEvent& event, const Sender<OrchestratorRequest>& requests,
                  TuiClock::time_point now) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, KeyEvent>) {
          handle_key(app, e, requests, now);
        } else if constexpr (std::is_same_v<T, MouseEvent>) {
          handle_mouse(app, e);
        } else if constexpr (std::is_same_v<T, PasteEvent>) {
          paste_text(app, e.text);
        } else {
          // A new alternative of InputEvent fails to compile here until it is given a branch.
          static_assert(std::is_same_v<T, FocusEvent> || std::is_same_v<T, ResizeEvent>);
          // Nothing changes; the loop redraws after every input event.
        }
      },
      event);
}

bool drain_ui_events(TuiApp& app, Channel<UiEvent>& events) {
  bool any = false;
  // try_recv returns without waiting, so the loop ends as soon as the channel is empty.
  while (auto event = events.try_recv()) {
    apply_ui_event(app, std::move(*event));
    any = true;
  }
  return any;
}

TuiApp initial_tui_app(const std::filesystem::path& events_path, InterruptFlag interrupt_flag) {
  TuiApp app;
  // The transcript is rebuilt from the events log before the first frame is drawn.
  app.transcript = replay_transcript(events_path);
  app.cwd_label = cwd_label();
  app.interrupt_flag = std::move(interrupt_flag);
  return app;
}

Result<void> tui_event_loop(Terminal& terminal, Channel<UiEvent>& ui_events,
                            const Sender<OrchestratorRequest>& requests, const std::filesystem::path& events_path,
                            InterruptFlag interrupt_flag) {
  TuiApp app = initial_tui_app(events_path, std::move(interrupt_flag));
  // The frame lives across iterations, and each render_frame call receives it.
  CellBuffer frame;
  for (;;) {
    if (drain_ui_events(app, ui_events)) app.dirty = true;
    // Quit is checked after the drain and before drawing, so no frame is drawn once it is set.
    if (app.quit) return {};
    if (app.dirty) {
      // A failed draw ends the loop with that error.
      if (auto drawn = render_frame(terminal, app, frame); !drawn.ok()) return drawn;
      app.dirty = false;
    }
    // A shorter wait while streaming lets new output show within about 16 ms instead of 100 ms.
    auto wait = app.streaming ? kStreamingPoll : kIdlePoll;
    // Only the first poll waits. After each event the wait drops to 0, so a burst of input is
    // handled in full before the next redraw.
    for (;;) {
      TerminalInput input = terminal.poll_input(wait);
      // A terminal that hung up can show nothing more: the UI ends.
      if (std::holds_alternative<InputHangUp>(input)) return {};
      auto* event = std::get_if<InputEvent>(&input);
      // Any result that is neither an event nor a hang-up ends the burst and goes back to draining
      // and drawing.
      if (event == nullptr) break;
      // Each event is stamped with its own handling time, not the time the wait began.
      handle_input(app, *event, requests, TuiClock::now());
      app.dirty = true;
      if (app.quit) return {};
      wait = std::chrono::milliseconds(0);
    }
  }
}

Result<void> run_tui(Channel<UiEvent>& ui_events, const Sender<OrchestratorRequest>& requests,
                     const std::filesystem::path& events_path, InterruptFlag interrupt_flag) {
  auto opened = Terminal::open();
  // The error from open is replaced by a fixed message.
  if (!opened.ok()) return make_error(std::string(kTerminalInitFailed));
  Terminal& terminal = **opened;
  // The loop never runs here, so the terminal is restored before returning.
  if (auto enabled = terminal.enable_input_modes(); !enabled.ok()) {
    terminal.restore();
    return enabled;
  }
  Result<void> result = tui_event_loop(terminal, ui_events, requests, events_path, std::move(interrupt_flag));
  // These run whatever the loop returned, in this order: input modes off, then the terminal
  // restored.
  terminal.disable_input_modes();
  terminal.restore();
  return result;
}

}  // namespace tavo
