/*
 * Tests how handle_key and handle_input change a TuiApp. The fixture sends each event with an
 * optional injected time, collects the requests that reach the orchestrator channel through the
 * Sender, and reads the transcript texts. The cases cover Ctrl+C interrupting and quitting, the
 * ways out, line editing on UTF-8 byte offsets, history and scrolling, slash commands and prompt
 * submission, the detail view, pasting, and mouse presses mapped through click regions.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "prompt/skills.h"
#include "key_events.h"
#include "tui/input.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

using test::ch;
using test::key;

class KeysTest : public ::testing::Test {
 protected:
  // If no time is given, the event is stamped with the clock's zero time point.
  void press(const KeyEvent& k, TuiClock::time_point at = TuiClock::time_point{}) {
    handle_key(app, k, sender, at);
  }
  void type(std::string_view text) {
    // Sends one character event per byte, so text with multi-byte UTF-8 arrives as separate bytes.
    for (char c : text) press(ch(static_cast<unsigned char>(c)));
  }
  std::vector<OrchestratorRequest> sent() {
    std::vector<OrchestratorRequest> out;
    while (auto r = channel->try_recv()) out.push_back(std::move(*r));
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& e : app.transcript) out.push_back(e.entry_text);
    return out;
  }

  TuiApp app;
  // The channel is shared with the sender, which lets sent() read back everything the handlers
  // posted.
  std::shared_ptr<Channel<OrchestratorRequest>> channel = std::make_shared<Channel<OrchestratorRequest>>();
  Sender<OrchestratorRequest> sender{channel};
};

TEST_F(KeysTest, CtrlCWindowsWithInjectedClock) {
  const TuiClock::time_point t0{std::chrono::seconds(100)};
  struct Case {
    const char* name;
    TuiClock::duration second_after;
    bool quits;
  };
  const std::vector<Case> cases = {
      {"1.5 s later leaves", 1500ms, true},
      {"exactly 2.000 s later leaves", 2000ms, true},
      {"2.001 s later interrupts again", 2001ms, false},
      {"3 s later interrupts again", 3000ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app for each case, so no last interrupt time carries over from the case before.
    app = TuiApp{};
    app.activity = TuiState::Waiting;
    press(ch('c', KeyMods::kCtrl), t0);
    EXPECT_FALSE(app.quit);
    EXPECT_TRUE(app.interrupt_flag->load());
    // The flag is cleared here, so a true value after the second press proves that the second
    // press raised it again.
    app.interrupt_flag->store(false);
    press(ch('c', KeyMods::kCtrl), t0 + c.second_after);
    // The window includes its end: 2000 ms after the first press still quits, while 2001 ms counts
    // as a new first press and records its own time.
    EXPECT_EQ(app.quit, c.quits);
    if (!c.quits) {
      EXPECT_TRUE(app.interrupt_flag->load());
      EXPECT_EQ(*app.last_interrupt, t0 + c.second_after);
    }
  }
}

TEST_F(KeysTest, CtrlCLeavesAtOnceWhenNothingRuns) {
  for (TuiState idle : {TuiState::Idle, TuiState::Error}) {
    app = TuiApp{};
    app.activity = idle;
    // An uppercase C with Shift still counts as Ctrl+C. When nothing is running it quits at once
    // without raising the interrupt flag.
    press(ch('C', KeyMods::kCtrl | KeyMods::kShift));
    EXPECT_TRUE(app.quit);
    EXPECT_FALSE(app.interrupt_flag->load());
  }
}

TEST_F(KeysTest, WaysOut) {
  struct Case {
    const char* name;
    KeyEvent k;
    std::string input;
    bool quits;
  };
  // Ctrl+D quits only when the input is empty; otherwise it deletes. Key releases never act.
  const std::vector<Case> cases = {
      {"Esc", key(KeyCode::Esc), "", true},
      {"Ctrl+D on empty input", ch('d', KeyMods::kCtrl), "", true},
      {"Ctrl+D with text deletes", ch('d', KeyMods::kCtrl), "ab", false},
      {"release is ignored", [] { auto k = key(KeyCode::Esc); k.kind = KeyKind::Release; return k; }(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app = TuiApp{};
    app.input_text = c.input;
    press(c.k);
    EXPECT_EQ(app.quit, c.quits);
  }
  for (const char* command : {"/exit", "/quit", "/q"}) {
    app = TuiApp{};
    type(command);
    press(key(KeyCode::Enter));
    EXPECT_TRUE(app.quit) << command;
    // The exit commands quit locally and send nothing to the orchestrator.
    EXPECT_TRUE(sent().empty());
  }
}

TEST_F(KeysTest, EditingKeys) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t cursor;
    KeyEvent k;
    std::string want_text;
    std::size_t want_cursor;
  };
  // Cursors are byte offsets into UTF-8. In "aé" the é takes bytes 1 and 2, so cursor 3 is the end
  // and Backspace removes both bytes, leaving cursor 1. In "a日" the character takes 3 bytes, so
  // Left from 4 goes to 1. A cursor inside a character inserts at that character's start, and a
  // cursor past the end is clamped before the key acts: 9 on "ab" becomes 2, then Backspace gives
  // "a" and 1.
  const std::vector<Case> cases = {
      {"Ctrl+W deletes the last word and its spaces", "foo bar  ", 9, ch('w', KeyMods::kCtrl), "foo ", 4},
      {"Alt+Backspace is Ctrl+W", "foo bar", 7, key(KeyCode::Backspace, KeyMods::kAlt), "foo ", 4},
      {"Alt+F to the next word", "foo bar", 0, ch('f', KeyMods::kAlt), "foo bar", 4},
      {"Alt+Right past the end", "foo bar", 4, key(KeyCode::Right, KeyMods::kAlt), "foo bar", 7},
      {"Alt+B to the word start", "foo bar", 7, ch('b', KeyMods::kAlt), "foo bar", 4},
      {"Alt+Left over spaces", "foo   ", 6, key(KeyCode::Left, KeyMods::kAlt), "foo   ", 0},
      {"Ctrl+A", "abc", 2, ch('a', KeyMods::kCtrl), "abc", 0},
      {"Ctrl+E", "abc", 1, ch('e', KeyMods::kCtrl), "abc", 3},
      {"Ctrl+K", "abcdef", 2, ch('k', KeyMods::kCtrl), "ab", 2},
      {"Ctrl+U", "abcdef", 2, ch('u', KeyMods::kCtrl), "cdef", 0},
      {"Ctrl+D deletes at cursor", "aé", 1, ch('d', KeyMods::kCtrl), "a", 1},
      {"Backspace over a two-byte character", "aé", 3, key(KeyCode::Backspace), "a", 1},
      {"Backspace at start", "ab", 0, key(KeyCode::Backspace), "ab", 0},
      {"Left over a wide character", "a日", 4, key(KeyCode::Left), "a日", 1},
      {"Right at the end", "ab", 2, key(KeyCode::Right), "ab", 2},
      {"Home", "ab", 2, key(KeyCode::Home), "ab", 0},
      {"End", "ab", 0, key(KeyCode::End), "ab", 2},
      {"Delete does nothing", "ab", 0, key(KeyCode::Delete), "ab", 0},
      {"Shift+Enter inserts a line break", "ab", 1, key(KeyCode::Enter, KeyMods::kShift), "a\nb", 2},
      {"Shift with a character inserts it", "ab", 2, ch('X', KeyMods::kShift), "abX", 3},
      {"a character inserts at a mid-character cursor's start", "é", 1, ch('x'), "xé", 1},
      {"a control character is not inserted", "a", 1, ch(0x85), "a", 1},
      {"Ctrl with another letter is ignored", "a", 1, ch('x', KeyMods::kCtrl), "a", 1},
      {"Ctrl+Alt+A is ignored", "ab", 2, ch('a', KeyMods::kCtrl | KeyMods::kAlt), "ab", 2},
      {"cursor past the end is clamped first", "ab", 9, key(KeyCode::Backspace), "a", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app = TuiApp{};
    app.input_text = c.text;
    app.cursor = c.cursor;
    press(c.k);
    EXPECT_EQ(app.input_text, c.want_text);
    EXPECT_EQ(app.cursor, c.want_cursor);
    EXPECT_FALSE(app.quit);
  }
}

TEST_F(KeysTest, CtrlTTogglesTheBorder) {
  // The border starts shown, so the first press hides it.
  press(ch('t', KeyMods::kCtrl));
  EXPECT_FALSE(app.show_border);
  press(ch('t', KeyMods::kCtrl));
  EXPECT_TRUE(app.show_border);
}

TEST_F(KeysTest, HistoryBrowsing) {
  app.input_history = {"a", "b", "c"};
  press(key(KeyCode::Up));
  EXPECT_EQ(app.input_text, "c");
  press(key(KeyCode::Up));
  EXPECT_EQ(app.input_text, "b");
  // A recalled entry puts the cursor at its end, here byte 1.
  EXPECT_EQ(app.cursor, 1u);
  press(key(KeyCode::Down));
  EXPECT_EQ(app.input_text, "c");
  press(key(KeyCode::Down));
  // Going down past the newest entry empties the input and ends browsing.
  EXPECT_EQ(app.input_text, "");
  EXPECT_FALSE(app.history_browsing);
  // Up at the oldest entry stays there.
  for (int i = 0; i < 5; ++i) press(key(KeyCode::Up));
  EXPECT_EQ(app.input_text, "a");
}

TEST_F(KeysTest, UpScrollsWhenHistoryDoesNotApply) {
  app.max_scroll = 10;
  press(key(KeyCode::Up));  // empty history
  EXPECT_FALSE(app.follow_bottom);
  // Up scrolls instead of recalling history when the history is empty, or when text was typed
  // while not browsing. Leaving follow-bottom starts from max_scroll, so each press moves 3 rows:
  // 10 becomes 7, then 4.
  EXPECT_EQ(app.scroll_offset, 7u);
  app.input_history = {"old"};
  app.input_text = "typed";
  press(key(KeyCode::Up));  // text typed, browsing off
  EXPECT_EQ(app.scroll_offset, 4u);
  EXPECT_EQ(app.input_text, "typed");
}

TEST_F(KeysTest, ScrollingClampsAndLeavesTheBottom) {
  struct Case {
    const char* name;
    bool follow;
    std::size_t offset;
    KeyEvent k;
    std::size_t want;
  };
  // A page is 15 rows: from the bottom, 40 - 15 gives 25. 4 - 15 clamps to 0 and 30 + 15 clamps to
  // 40. Every scroll key clears follow-bottom, even one that cannot move.
  const std::vector<Case> cases = {
      {"PageUp from the bottom", true, 0, key(KeyCode::PageUp), 25},
      {"PageUp below zero", false, 4, key(KeyCode::PageUp), 0},
      {"PageDown above max", false, 30, key(KeyCode::PageDown), 40},
      {"Down at the bottom still leaves follow", true, 0, key(KeyCode::Down), 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app = TuiApp{};
    app.max_scroll = 40;
    app.follow_bottom = c.follow;
    app.scroll_offset = c.offset;
    press(c.k);
    EXPECT_EQ(app.scroll_offset, c.want);
    EXPECT_FALSE(app.follow_bottom);
  }
}

TEST_F(KeysTest, SubmitSendsPromptsAndRunsCommands) {
  // The leading space makes this a prompt, not a command. It is sent as typed, echoed with "> " in
  // front, and recorded in history.
  type(" /help");
  press(key(KeyCode::Enter));
  auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::get<orchestrator_request::Prompt>(requests[0]).text, " /help");
  EXPECT_EQ(app.activity, TuiState::Waiting);
  EXPECT_EQ(texts(), (std::vector<std::string>{">  /help"}));
  EXPECT_EQ(app.input_history, (std::vector<std::string>{" /help"}));
  EXPECT_TRUE(app.input_text.empty());
  EXPECT_EQ(app.cursor, 0u);

  app = TuiApp{};
  type("/help");
  press(key(KeyCode::Enter));
  EXPECT_TRUE(sent().empty());
  const auto help = texts();
  // /help echoes itself and then prints 9 lines of help.
  ASSERT_EQ(help.size(), 10u);
  EXPECT_EQ(help[0], "> /help");
  EXPECT_EQ(help[1], "Commands:");
  EXPECT_EQ(help[9], "  /exit  /quit    Exit TUI");
  EXPECT_EQ(app.transcript[2].kind, EntryKind::Plain);

  // Commands match exactly and by case, so these three each print the unknown-command line and
  // send nothing.
  for (const char* unknown : {"/HELP", "/help me", "/nope"}) {
    app = TuiApp{};
    type(unknown);
    press(key(KeyCode::Enter));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(texts(), (std::vector<std::string>{std::string("> ") + unknown, std::string(kUnknownCommand)}));
  }
}

TEST_F(KeysTest, TierCompactAndSkillsCommands) {
  type("/pro");
  press(key(KeyCode::Enter));
  EXPECT_EQ(app.model_label, "pro");
  auto r = sent();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::get<orchestrator_request::SwitchTier>(r[0]).tier, "pro");

  // follow_bottom is cleared first so the check below shows that /compact turns it back on.
  app.follow_bottom = false;
  type("/compact");
  press(key(KeyCode::Enter));
  EXPECT_EQ(app.activity, TuiState::Compacting);
  EXPECT_TRUE(app.follow_bottom);
  r = sent();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<orchestrator_request::Compact>(r[0]));

  app = TuiApp{};
  type("/skills");
  press(key(KeyCode::Enter));
  const auto skills = builtin_skills();
  const auto t = texts();
  // The echo, a header, one line per built-in skill and a footer give the skill count plus 3.
  ASSERT_EQ(t.size(), skills.size() + 3);
  EXPECT_EQ(t[1], "=== Built-in Skills ===");
  EXPECT_EQ(t[2], "  " + skills[0].name + " — " + skills[0].description);
  EXPECT_EQ(t.back(), "Use --skill NAME or Skill(name) to load.");
}

TEST_F(KeysTest, EmptySubmitDoesNothingButSpacesAreSent) {
  press(key(KeyCode::Enter));
  // An empty Enter adds nothing to the transcript or history, but a prompt made only of spaces is
  // still sent.
  EXPECT_TRUE(app.transcript.empty());
  EXPECT_TRUE(app.input_history.empty());
  type("  ");
  press(key(KeyCode::Enter));
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(KeysTest, DetailViewKeys) {
  app.detail_view = "s1";
  struct Step {
    KeyEvent k;
    std::size_t scroll;
  };
  // While a detail view is open, Up and Down move its scroll by 1 and the page keys by 10, clamped
  // at 0. Typed characters and Shift+Down change nothing, and the input stays empty.
  const std::vector<Step> steps = {
      {key(KeyCode::Up), 0},           {key(KeyCode::Down), 1},       {key(KeyCode::PageDown), 11},
      {key(KeyCode::PageUp), 1},       {key(KeyCode::PageUp), 0},     {ch('x'), 0},
      {key(KeyCode::Down, KeyMods::kShift), 0},
  };
  for (const auto& s : steps) {
    press(s.k);
    EXPECT_EQ(app.detail_scroll, s.scroll);
  }
  EXPECT_TRUE(app.input_text.empty());
  // Esc closes the detail view instead of quitting.
  press(key(KeyCode::Esc));
  EXPECT_FALSE(app.detail_view);
  EXPECT_FALSE(app.quit);
}

TEST_F(KeysTest, PasteKeepsLineBreaksAndDropsControls) {
  app.input_text = "[]";
  app.cursor = 1;
  // CRLF and lone CR become LF, and ESC and DEL are dropped while tab is kept. The text goes in at
  // the cursor, which ends up after it, just before "]".
  handle_input(app, PasteEvent{"a\r\nb\rc\x1b[31m\td\x7f"}, sender, {});
  EXPECT_EQ(app.input_text, "[a\nb\nc[31m\td]");
  EXPECT_EQ(app.cursor, app.input_text.size() - 1);
}

TEST_F(KeysTest, MousePressTogglesOrOpensDetail) {
  app.transcript.emplace_back("out", EntryKind::ToolOutput);
  app.transcript.emplace_back("[sub-agent s1] running", EntryKind::SubAgent);
  app.transcript_top = 0;
  app.click_regions = {{std::nullopt, 0, 0, 1}, {std::string("s1"), 1, 2, 2}};
  auto press_row = [&](std::uint16_t row) {
    MouseEvent m;
    m.kind = MouseKind::Press;
    m.button = MouseButton::Left;
    m.row = row;
    handle_input(app, m, sender, {});
  };
  // With the border shown, row 2 toggles entry 0 through the first region. With the border hidden,
  // the same row hits the s1 region and opens its detail view instead, so the border moves the
  // rows by one.
  press_row(0);  // the top border
  EXPECT_FALSE(app.transcript[0].collapsed);
  EXPECT_FALSE(app.transcript[0].user_toggled);
  press_row(2);
  EXPECT_TRUE(app.transcript[0].collapsed);
  EXPECT_TRUE(app.transcript[0].user_toggled);
  press_row(2);
  EXPECT_FALSE(app.transcript[0].collapsed);

  app.show_border = false;
  press_row(2);
  ASSERT_TRUE(app.detail_view);
  EXPECT_EQ(*app.detail_view, "s1");
  EXPECT_EQ(app.detail_scroll, 0u);

  MouseEvent wheel_down;
  wheel_down.kind = MouseKind::ScrollDown;
  handle_input(app, wheel_down, sender, {});
  // A wheel step inside the detail view scrolls it by 3.
  EXPECT_EQ(app.detail_scroll, 3u);
}

}  // namespace
}  // namespace tavo

namespace tavo {
namespace {

TEST(DetailViewMouse, PressesActOnlyOnTheOpenView) {
  auto channel = std::make_shared<Channel<OrchestratorRequest>>();
  Sender<OrchestratorRequest> sender{channel};
  TuiApp app;
  app.transcript.emplace_back("out", EntryKind::ToolOutput);
  app.transcript.emplace_back("[sub-agent s2] running", EntryKind::SubAgent);
  app.click_regions = {{std::nullopt, 0, 0, 0}, {std::string("s2"), 1, 1, 1}};
  app.detail_view = "s1";
  // While detail view s1 is open, presses on rows that hold transcript regions neither switch the
  // view to s2 nor toggle entry 0.
  for (std::uint16_t row : {1, 2}) {
    MouseEvent press;
    press.kind = MouseKind::Press;
    press.button = MouseButton::Left;
    press.row = row;
    handle_input(app, press, sender, {});
  }
  EXPECT_EQ(app.detail_view, std::optional<std::string>("s1"));
  EXPECT_FALSE(app.transcript[0].collapsed);
  EXPECT_FALSE(app.transcript[0].user_toggled);
}

}  // namespace
}  // namespace tavo
