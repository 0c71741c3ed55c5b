/*
 * Carries out the terminal UI's editing, history, scrolling, mouse and submit actions as functions
 * that change a TuiApp in place. The input line is a UTF-8 string with a byte-offset cursor, and
 * the helpers move that cursor by whole characters and words. Submitted lines go into history and
 * the transcript, then either run as slash commands or go to the orchestrator as prompts through
 * the request sender. Scrolling keeps an offset plus a follow_bottom flag, and mouse presses are
 * matched against the transcript's click regions.
 */
#include "tui/input_editing.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/unicode_space.h"
#include "prompt/skills.h"

namespace tavo {

namespace {

constexpr std::string_view kEchoFormat = "> {}";
constexpr std::string_view kSkillLineFormat = "  {} — {}";
constexpr std::string_view kSkillsHeader = "=== Built-in Skills ===";
constexpr std::string_view kSkillsFooter = "Use --skill NAME or Skill(name) to load.";
constexpr std::string_view kHelpHeader = "Commands:";
constexpr std::string_view kHelpLines[] = {
    "  /flash          Switch to flash tier",
    "  /pro            Switch to pro tier",
    "  /compact        Force context compaction",
    "  /skills         List available skills",
    "  Ctrl+C          Interrupt current task",
    "  Ctrl+C again    Exit TUI",
    "  Esc             Exit TUI",
    "  /exit  /quit    Exit TUI",
};

// UTF-8 continuation bytes look like 10xxxxxx. Every cursor step skips them, so the cursor stays
// on the first byte of a character.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Finds the start of the character before pos, or 0 when pos is 0. For example, in "aé" (61 C3 A9)
// a step back from 3 lands on 1.
std::size_t prev_boundary(std::string_view text, std::size_t pos) {
  if (pos == 0) return 0;
  --pos;
  while (pos > 0 && is_continuation(static_cast<unsigned char>(text[pos]))) --pos;
  return pos;
}

std::size_t next_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  ++pos;
  while (pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

// The character that starts at `pos` (the text is valid UTF-8: the UI builds it).
char32_t char_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t end = next_boundary(text, pos);
  if (lead < 0x80) return lead;
  // The mask keeps the lead byte's payload bits. For example, C3 A9 gives (0xC3 & 0x1F) << 6 |
  // 0x29 = 0xE9.
  char32_t c = lead & (lead >= 0xF0 ? 0x07 : lead >= 0xE0 ? 0x0F : 0x1F);
  for (std::size_t i = pos + 1; i < end; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return c;
}

bool whitespace_before(std::string_view text, std::size_t pos) {
  return is_unicode_whitespace(char_at(text, prev_boundary(text, pos)));
}

// From `pos` back over white space, then over the rest of the word.
std::size_t word_start_before(std::string_view text, std::size_t pos) {
  while (pos > 0 && whitespace_before(text, pos)) pos = prev_boundary(text, pos);
  while (pos > 0 && !whitespace_before(text, pos)) pos = prev_boundary(text, pos);
  // For example, in "ab  cd" a start at 4 skips both spaces and then "ab", giving 0. A start at 6
  // skips only "cd", giving 4.
  return pos;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one character of possibly invalid UTF-8; nothing for an invalid sequence,
// which is skipped one byte at a time.
std::optional<char32_t> decode_at(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The length comes from the lead byte's high bits. A continuation byte, or a lead of 0xF8 or
  // above, gives 0.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return std::nullopt;
  }
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(byte)) {
      // Only the lead byte is skipped, so a valid character right after it is still decoded on the
      // next call.
      ++pos;
      return std::nullopt;
    }
    c = (c << 6) | (byte & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values above U+10FFFF and surrogates. For example, C0 80 decodes to 0,
  // which is below its 0x80 minimum. C0 is skipped here, and the lone 80 is dropped on the next
  // call.
  if (c < kMinimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += length;
  return c;
}

// While the view follows the bottom, scrolling starts from max_scroll rather than from
// scroll_offset.
std::size_t scroll_start(const TuiApp& app) { return app.follow_bottom ? app.max_scroll : app.scroll_offset; }

void load_history_entry(TuiApp& app) {
  app.input_text = app.input_history[app.history_index];
  app.cursor = app.input_text.size();
}

void add_note(TuiApp& app, std::string_view text, EntryKind kind) {
  push_entry(app, TranscriptEntry(std::string(text), kind));
}

// Runs a submitted text that starts with '/'; false when it leaves the UI.
void run_command(TuiApp& app, const std::string& text, const Sender<OrchestratorRequest>& requests) {
  // Commands must match the whole text, so "/flash " with a trailing space counts as unknown.
  if (text == "/compact") {
    auto [handle, waiter] = make_completion();
    requests.send(orchestrator_request::Compact{std::move(handle)});
    app.activity = TuiState::Compacting;
  } else if (text == "/flash" || text == "/pro") {
    std::string tier = text.substr(1);
    app.model_label = tier;
    requests.send(orchestrator_request::SwitchTier{std::move(tier)});
  } else if (text == "/skills") {
    add_note(app, kSkillsHeader, EntryKind::UserInput);
    for (const BuiltinSkill& skill : builtin_skills()) {
      add_note(app, fmt::format(fmt::runtime(kSkillLineFormat), skill.name, skill.description), EntryKind::Plain);
    }
    add_note(app, kSkillsFooter, EntryKind::UserInput);
  } else if (text == "/help") {
    add_note(app, kHelpHeader, EntryKind::UserInput);
    for (std::string_view line : kHelpLines) add_note(app, line, EntryKind::Plain);
  } else if (text == "/exit" || text == "/quit" || text == "/q") {
    // Returns before follow_bottom is set, leaving the scroll state unchanged.
    app.quit = true;
    return;
  } else {
    // Text with a leading space is sent as a prompt, because submit_input treats only text
    // starting with '/' as a command.
    add_note(app, kUnknownCommand, EntryKind::UserInput);
  }
  app.follow_bottom = true;
}

}  // namespace

// C0 controls, DEL and C1 controls fail this test. For example, Esc (0x1B) and 0x85 are rejected,
// while U+00A0 passes.
bool is_printable(char32_t c) { return c >= 0x20 && !(c >= 0x7F && c <= 0x9F); }

void clamp_cursor(TuiApp& app) {
  // An offset inside a multi-byte character moves back to that character's first byte. The text
  // size itself is always a boundary.
  std::size_t pos = std::min(app.cursor, app.input_text.size());
  while (pos > 0 && pos < app.input_text.size() && is_continuation(static_cast<unsigned char>(app.input_text[pos]))) {
    --pos;
  }
  app.cursor = pos;
}

void insert_char(TuiApp& app, char32_t c) {
  // Clamping first keeps the insertion from splitting a character.
  clamp_cursor(app);
  std::string encoded;
  append_utf8(encoded, c);
  app.input_text.insert(app.cursor, encoded);
  app.cursor += encoded.size();
}

void insert_text(TuiApp& app, std::string_view text) {
  clamp_cursor(app);
  app.input_text.insert(app.cursor, text);
  app.cursor += text.size();
}

void delete_before_cursor(TuiApp& app) {
  if (app.cursor == 0) return;
  const std::size_t start = prev_boundary(app.input_text, app.cursor);
  app.input_text.erase(start, app.cursor - start);
  app.cursor = start;
}

void delete_at_cursor(TuiApp& app) {
  if (app.cursor >= app.input_text.size()) return;
  app.input_text.erase(app.cursor, next_boundary(app.input_text, app.cursor) - app.cursor);
}

void cursor_left(TuiApp& app) { app.cursor = prev_boundary(app.input_text, app.cursor); }

void cursor_right(TuiApp& app) { app.cursor = next_boundary(app.input_text, app.cursor); }

void delete_word_before(TuiApp& app) {
  const std::size_t start = word_start_before(app.input_text, app.cursor);
  app.input_text.erase(start, app.cursor - start);
  app.cursor = start;
}

void word_left(TuiApp& app) { app.cursor = word_start_before(app.input_text, app.cursor); }

// Skips the rest of the current word and then the white space after it. The cursor lands on the
// next word's start or at the end of the text.
void word_right(TuiApp& app) {
  const std::string_view text = app.input_text;
  std::size_t pos = app.cursor;
  while (pos < text.size() && !is_unicode_whitespace(char_at(text, pos))) pos = next_boundary(text, pos);
  while (pos < text.size() && is_unicode_whitespace(char_at(text, pos))) pos = next_boundary(text, pos);
  app.cursor = pos;
}

void history_back(TuiApp& app) {
  if (app.input_history.empty()) return;
  // The first step back saves the draft being typed and starts at the newest entry. Later steps
  // move toward the oldest entry and stop at index 0.
  if (!app.history_browsing) {
    app.saved_input = app.input_text;
    app.history_browsing = true;
    app.history_index = app.input_history.size() - 1;
  } else if (app.history_index > 0) {
    --app.history_index;
  }
  app.history_index = std::min(app.history_index, app.input_history.size() - 1);
  load_history_entry(app);
}

void history_forward(TuiApp& app) {
  // Stepping past the newest entry restores the saved draft, or empty text, and ends browsing.
  if (app.history_index + 1 < app.input_history.size()) {
    ++app.history_index;
    load_history_entry(app);
    return;
  }
  app.input_text = app.saved_input.value_or(std::string());
  app.saved_input.reset();
  app.cursor = app.input_text.size();
  app.history_browsing = false;
}

void scroll_up(TuiApp& app, std::size_t rows) {
  const std::size_t start = scroll_start(app);
  // Floors at 0. For example, when following the bottom with max_scroll 40, scrolling up three
  // rows gives 37 and stops following.
  app.scroll_offset = start > rows ? start - rows : 0;
  app.follow_bottom = false;
}

void scroll_down(TuiApp& app, std::size_t rows) {
  // Capped at max_scroll; follow_bottom stays off even when the end is reached.
  app.scroll_offset = std::min(scroll_start(app) + rows, app.max_scroll);
  app.follow_bottom = false;
}

void press_ctrl_c(TuiApp& app, TuiClock::time_point now) {
  // Only a press that interrupted a task records last_interrupt, so the window counts from that
  // press.
  if (app.last_interrupt && now - *app.last_interrupt <= kSecondInterruptWindow) {
    app.quit = true;
    return;
  }
  if (is_busy(app.activity)) {
    // A release store makes earlier writes visible to any thread that reads the flag with an
    // acquire load.
    app.interrupt_flag->store(true, std::memory_order_release);
    app.last_interrupt = now;
    return;
  }
  app.quit = true;
}

void submit_input(TuiApp& app, const Sender<OrchestratorRequest>& requests) {
  // The input is taken and cleared first, so even an empty submit ends with empty text and the
  // cursor at 0.
  app.cursor = 0;
  std::string text = std::exchange(app.input_text, std::string());
  if (text.empty()) return;
  // Every non-empty line, commands included, is added to history.
  app.input_history.push_back(text);
  app.history_browsing = false;
  push_entry(app, TranscriptEntry(fmt::format(fmt::runtime(kEchoFormat), text), EntryKind::UserInput));
  if (text.front() == '/') {
    run_command(app, text, requests);
    return;
  }
  auto [handle, waiter] = make_completion();
  requests.send(orchestrator_request::Prompt{std::move(text), std::move(handle)});
  app.activity = TuiState::Waiting;
  app.follow_bottom = true;
}

void press_mouse(TuiApp& app, std::uint16_t row) {
  if (app.click_regions.empty()) return;
  std::size_t text_row = 0;
  if (app.show_border) {
    // With a border, row transcript_top is the border itself, so text rows start one row below it.
    // For example, transcript_top 2 and row 5 give text row 2.
    if (row <= app.transcript_top) return;
    text_row = row - app.transcript_top - 1u;
  } else {
    if (row < app.transcript_top) return;
    text_row = row - app.transcript_top;
  }
  // The first region whose inclusive row range covers the row takes the press.
  for (const ClickRegion& region : app.click_regions) {
    if (text_row < region.first_row || text_row > region.last_row) continue;
    if (region.sub_agent_id) {
      app.detail_view = region.sub_agent_id;
      app.detail_scroll = 0;
    } else if (region.entry_index < app.transcript.size()) {
      TranscriptEntry& entry = app.transcript[region.entry_index];
      entry.collapsed = !entry.collapsed;
      entry.user_toggled = true;
      invalidate_entry(app, region.entry_index);
    }
    return;
  }
}

void wheel(TuiApp& app, bool down) {
  if (app.detail_view) {
    // The detail view scrolls on its own offset, which floors at 0.
    app.detail_scroll = down ? app.detail_scroll + kWheelScrollRows
                             : (app.detail_scroll > kWheelScrollRows ? app.detail_scroll - kWheelScrollRows : 0);
  } else if (down) {
    scroll_down(app, kWheelScrollRows);
  } else {
    scroll_up(app, kWheelScrollRows);
  }
}

void paste_text(TuiApp& app, std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t pos = 0;
  // decode_at advances pos itself and drops invalid UTF-8 one byte at a time.
  while (pos < text.size()) {
    auto c = decode_at(text, pos);
    if (!c) continue;
    // A CR becomes LF and swallows a following LF, so "a\r\nb\rc" becomes "a\nb\nc". Other
    // controls, such as Esc, are dropped.
    if (*c == '\r') {
      kept.push_back('\n');
      if (pos < text.size() && text[pos] == '\n') ++pos;
    } else if (*c == '\t' || *c == '\n' || is_printable(*c)) {
      append_utf8(kept, *c);
    }
  }
  insert_text(app, kept);
}

}  // namespace tavo
