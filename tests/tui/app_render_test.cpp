/*
 * Checks the TUI drawing code end to end: the status line's width-dependent forms, how transcript
 * entries become styled rows (collapse headers, diff colours, escape stripping), and whole frames
 * drawn into a CellBuffer through Screen. The frame tests read back both the drawn rows and the
 * fields render_into leaves on the TuiApp, such as max_scroll, input_scroll and click_regions, so
 * each Screen has to be built after the app is set up and before those fields are read.
 * TranscriptView and view_afresh compare a frame drawn from cached rows with one drawn after every
 * cache is cleared, so incremental updates must match a first frame.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tui/render.h"

namespace tavo {
namespace {

// Reduces styled rows to their plain text so whole rows can be compared as strings.
std::vector<std::string> row_texts(const std::vector<StyledLine>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.text());
  return out;
}

// Builds the entry's rows at the given width and reads them back from cached_rows, which
// build_transcript_lines fills; as the collapse tests show, the entry's collapsed flag can change
// as a side effect.
std::vector<std::string> entry_rows(TranscriptEntry& entry, std::size_t width) {
  build_transcript_lines(entry, width);
  return row_texts(*entry.cached_rows);
}

// Drops trailing spaces so rows padded to the buffer width compare equal to short literals.
std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Draws the app into a screen of the given size and keeps the rows and the cursor.
struct Screen {
  CellBuffer buffer;
  CursorState cursor;
  // Drawing happens in the constructor, so each Screen is a snapshot of the app at that moment;
  // render_into also writes scroll and click fields back onto the app.
  Screen(TuiApp& app, std::uint16_t w, std::uint16_t h) : buffer(w, h) { render_into(app, buffer, cursor); }
  std::string row(std::uint16_t y) const { return rtrim(buffer.row_text(y)); }
  // True when every row is empty after trimming; used to check that a terminal that is too small
  // draws nothing.
  bool blank() const {
    for (std::uint16_t y = 0; y < buffer.height(); ++y) {
      if (!row(y).empty()) return false;
    }
    return true;
  }
};

// Each status field gets a checkable rendering: 1,500 input plus 500 cache-read tokens show as
// I:2.0K with 25%, 20,000 of 100,000 context tokens as C:20.0K(20%), and 2,500,000 micros as
// ¥2.50.
StatusSnapshot sample_status() {
  StatusSnapshot s;
  s.turns = 1234;
  s.requests = 5;
  s.input_tokens = 1500;
  s.cache_read_tokens = 500;
  s.output_tokens = 250;
  s.context_tokens = 20000;
  s.max_context = 100000;
  s.flash_cost_micros = 2500000;
  s.belief = 0.5;
  return s;
}

TEST(StatusLineTest, ThreeFormsByWidth) {
  TuiApp app;
  app.model_label = "pro";
  app.cwd_label = "proj";
  app.status_snapshot = sample_status();
  app.activity = TuiState::Tool;
  const TextStyle grey = style_fg(Color::DarkGray);
  struct Case {
    std::uint16_t width;
    std::vector<StyledSpan> spans;
  };
  // Widths 100/99 and 64/63 sit on the two boundaries. At 100 the full form with T, R and the
  // cache percentage fits; from 99 down to 64 a shorter form puts C first and drops T and R; at 63
  // the cwd goes and context shows only as a percentage.
  const std::vector<Case> cases = {
      {100,
       {{" ", {}},
        {"pro", style_fg_bold(Color::Blue)},
        {" @proj", grey},
        {" B:0.50 T:1,234 R:5 I:2.0K(25%) O:250 C:20.0K(20%) ¥2.50 ", grey},
        {"[tool]", style_fg_bold(Color::Yellow)}}},
      {99,
       {{" ", {}},
        {"pro", style_fg_bold(Color::Blue)},
        {" @proj", grey},
        {" B:0.50 C:20.0K(20%) I:2.0K O:250 ¥2.50 ", grey},
        {"[tool]", style_fg_bold(Color::Yellow)}}},
      {64,
       {{" ", {}},
        {"pro", style_fg_bold(Color::Blue)},
        {" @proj", grey},
        {" B:0.50 C:20.0K(20%) I:2.0K O:250 ¥2.50 ", grey},
        {"[tool]", style_fg_bold(Color::Yellow)}}},
      {63,
       {{" ", {}}, {"pro", style_fg_bold(Color::Blue)}, {" B:0.50 C:20% ¥2.50 ", grey},
        {"[tool]", style_fg_bold(Color::Yellow)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(status_line(app, c.width).spans, c.spans);
  }
}

TEST(StatusLineTest, CutTextAndNoBelief) {
  TuiApp app;
  app.model_label = "flash";
  // An 80-character cwd cannot fit in 70 columns, which forces the cut path: three spans, with the
  // grey text cut so the line is exactly the width.
  app.cwd_label = std::string(80, 'd');
  app.status_snapshot = sample_status();
  const StyledLine cut = status_line(app, 70);
  ASSERT_EQ(cut.spans.size(), 3u);
  EXPECT_EQ(cut.spans[1].text, "flash");
  EXPECT_EQ(cut.spans[2].style, style_fg(Color::DarkGray));
  EXPECT_EQ(cut.width(), 70u);
  // The ellipsis is three bytes in UTF-8, so the last three bytes of the text are compared.
  EXPECT_EQ(cut.text().substr(cut.text().size() - 3), "…");

  app.cwd_label = "~";
  // A belief of zero drops the B: field, checked at both the short width and a wider one.
  app.status_snapshot.belief = 0;
  app.activity = TuiState::Idle;
  EXPECT_EQ(status_line(app, 63).text(), " flash C:20% ¥2.50 [idle]");
  EXPECT_EQ(status_line(app, 80).text().find(" B:"), std::string::npos);
}

TEST(TranscriptRowsTest, CollapsedHeaders) {
  // The header counts this text as 3 lines and reports the truncation-marker line as "truncated".
  TranscriptEntry bash("\n  first line of output that is long enough to be cut somewhere\n[... truncated: 9 bytes]\n",
                       EntryKind::ToolOutput);
  bash.tool_name = "Bash";
  bash.collapsed = true;
  const std::string prefix =
      "► Bash: 3 lines, " + std::to_string(bash.entry_text.size()) + " bytes, truncated | ";
  const auto rows = entry_rows(bash, 60);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rfind(prefix, 0), 0u) << rows[0];
  EXPECT_EQ(rows[0].substr(rows[0].size() - 3), "…");
  // A width of 60 cuts the header to 56 columns.
  EXPECT_EQ(StyledLine(rows[0], {}).width(), 56u);  // w - 4

  // Leading blank lines are skipped, so the collapsed header previews the first non-empty line;
  // when expanded, the marker stands alone on the first row and the blank lines do not appear.
  TranscriptEntry thinking("\n\nweighing the options\nmore", EntryKind::Thinking);
  EXPECT_EQ(entry_rows(thinking, 60), (std::vector<std::string>{"► thinking | weighing the options"}));
  thinking.collapsed = false;
  // user_toggled keeps the rebuild from reapplying the default collapse.
  thinking.user_toggled = true;
  EXPECT_EQ(entry_rows(thinking, 60),
            (std::vector<std::string>{"▼ ", "weighing the options", "more"}));
}

TEST(TranscriptRowsTest, LongToolOutputCollapsesOnceUnlessToggled) {
  std::string twenty;
  // Twenty 14-character lines give 20 rows at width 80, but at width 10 each one wraps, pushing
  // the row count past the 20-row threshold.
  for (int i = 0; i < 20; ++i) twenty += "word word word\n";
  TranscriptEntry short_one(twenty, EntryKind::ToolOutput);
  EXPECT_FALSE(short_one.collapsed);
  build_transcript_lines(short_one, 80);
  EXPECT_FALSE(short_one.collapsed);
  EXPECT_EQ(short_one.cached_rows->size(), 20u);
  // The collapse decision uses wrapped rows, so narrowing the width alone turns the entry into a
  // one-line header.
  build_transcript_lines(short_one, 10);  // wraps to more than 20 rows
  EXPECT_TRUE(short_one.collapsed);
  EXPECT_LT(short_one.cached_rows->size(), 20u);
  EXPECT_EQ(short_one.cached_rows->front().text().rfind("► tool:", 0), 0u);

  TranscriptEntry toggled(twenty, EntryKind::ToolOutput);
  // With user_toggled set, the same narrowing leaves the entry expanded.
  toggled.user_toggled = true;
  build_transcript_lines(toggled, 10);
  EXPECT_FALSE(toggled.collapsed);
  EXPECT_GT(toggled.cached_rows->size(), 20u);
}

TEST(TranscriptRowsTest, ToolOutputLinesAndDiffColours) {
  const auto styles = [](const std::vector<StyledLine>& rows) {
    std::vector<TextStyle> out;
    for (const auto& r : rows) out.push_back(r.spans.at(0).style);
    return out;
  };
  const TextStyle grey = style_fg(Color::DarkGray);
  // First-span styles per row: the two lines before the hunk header stay grey; the @@, - and +
  // lines are cyan, red and green; "--- a" is bold yellow; "+++b" and the context line stay grey.
  auto diff = entry_text_lines("x\ny\n@@ -1 +1 @@\n-old\n+new\n--- a\n+++b\n ctx", EntryKind::ToolOutput, 80);
  EXPECT_EQ(styles(diff), (std::vector<TextStyle>{grey, grey, style_fg(Color::Cyan), style_fg(Color::Red),
                                                  style_fg(Color::Green), style_fg_bold(Color::Yellow), grey, grey}));
  // Here the hunk header only comes on the sixth line, and no row is coloured, unlike the
  // third-line header above.
  auto late = entry_text_lines("1\n2\n3\n4\n5\n@@ x\n-old", EntryKind::ToolOutput, 80);
  for (const auto& s : styles(late)) EXPECT_EQ(s, grey);

  TranscriptEntry gap("one\n\ntwo\n", EntryKind::ToolOutput);
  // The blank middle line is dropped, and the expanded marker prefixes the first row.
  EXPECT_EQ(entry_rows(gap, 40), (std::vector<std::string>{"▼ one", "two"}));

  TranscriptEntry escapes("\x1b[31mred\x1b[0m\tafter\x07", EntryKind::Error);
  // The colour escape sequences and the bell byte are removed and the tab becomes spaces; Error
  // entries get no marker.
  EXPECT_EQ(entry_rows(escapes, 40), (std::vector<std::string>{"red    after"}));
}

// Builds an app of count one-row user entries named "line i", so row positions are predictable.
TuiApp app_with_entries(int count) {
  TuiApp app;
  app.cwd_label = "w";
  for (int i = 0; i < count; ++i) push_entry(app, TranscriptEntry("line " + std::to_string(i), EntryKind::UserInput));
  return app;
}

TEST(FrameTest, LayoutWithBorderAndStatus) {
  TuiApp app = app_with_entries(2);
  app.input_text = "hi";
  app.cursor = 2;
  // At 30x10 the transcript box takes rows 0-5, the input box rows 6-8 and the status line row 9.
  Screen s(app, 30, 10);
  EXPECT_EQ(s.row(0), "┌────────────────────────────┐");
  EXPECT_EQ(s.row(1), "│line 0                      │");
  EXPECT_EQ(s.row(2), "│line 1                      │");
  EXPECT_EQ(s.row(5), "└────────────────────────────┘");
  EXPECT_EQ(s.row(6), "┌────────────────────────────┐");
  EXPECT_EQ(s.row(7), "│hi                          │");
  // No snapshot is set, so context shows as "—" and cost as ¥0.00; "flash" is the model label when
  // none is assigned.
  EXPECT_EQ(s.row(9), " flash C:— ¥0.00 [idle]");
  // The cursor sits at column 3, the border plus the two typed characters, on the input's inner
  // row 7.
  EXPECT_EQ(s.cursor, (CursorState{true, 3, 7}));
  // User input text is drawn in yellow, checked at the first inner cell.
  EXPECT_EQ(s.buffer.at(1, 1).style.fg, Color::Yellow);
}

TEST(FrameTest, TinyTerminalsShowNothing) {
  // A width of 19 or a height of 4 draws nothing and leaves the cursor hidden, and so does the
  // detail view.
  for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{19, 20}, {80, 4}}) {
    TuiApp app = app_with_entries(3);
    Screen s(app, w, h);
    EXPECT_TRUE(s.blank());
    EXPECT_FALSE(s.cursor.visible);
    app.detail_view = "x";
    Screen d(app, w, h);
    EXPECT_TRUE(d.blank());
  }
}

TEST(FrameTest, ScrollTitlesAndBorderOff) {
  TuiApp app = app_with_entries(20);
  app.follow_bottom = false;
  app.scroll_offset = 0;
  Screen top(app, 30, 10);  // transcript area 6 rows, 4 visible
  // 20 one-row entries with 4 visible rows give 20 - 4 = 16.
  EXPECT_EQ(app.max_scroll, 16u);
  // The bottom border shows ↧ when rows lie below the view and ↥ when rows lie above; in the
  // middle it shows both.
  EXPECT_EQ(top.row(5), "└ ↧ ─────────────────────────┘");
  app.scroll_offset = 5;
  Screen middle(app, 30, 10);
  EXPECT_EQ(middle.row(1), "│line 5                      │");
  EXPECT_EQ(middle.row(5), "└ ↥  ↧ ──────────────────────┘");
  app.follow_bottom = true;
  Screen bottom(app, 30, 10);
  EXPECT_EQ(bottom.row(4), "│line 19                     │");
  EXPECT_EQ(bottom.row(5), "└ ↥ ─────────────────────────┘");

  app.show_border = false;
  Screen borderless(app, 30, 10);
  EXPECT_EQ(app.max_scroll, 14u);  // all 6 rows show text
  EXPECT_EQ(borderless.row(0), "line 14");
  // Still wrapped two columns narrower than the area.
  TuiApp wide;
  push_entry(wide, TranscriptEntry(std::string(29, 'x'), EntryKind::UserInput));
  wide.show_border = false;
  Screen wrapped(wide, 30, 10);
  EXPECT_EQ(wrapped.row(0), std::string(28, 'x'));
  EXPECT_EQ(wrapped.row(1), "x");
}

TEST(FrameTest, ClickRegionsFollowTheVisibleRows) {
  TuiApp app;
  // Transcript rows: entry 0 on 0-2, the tool output on 3-5, thinking on 6, s1 on 7 and s2 on 8.
  push_entry(app, TranscriptEntry("a\nb\nc", EntryKind::UserInput));
  push_entry(app, TranscriptEntry("t1\nt2\nt3", EntryKind::ToolOutput));  // expanded: 3 rows
  push_entry(app, TranscriptEntry("think", EntryKind::Thinking));         // collapsed: 1 row
  push_entry(app, TranscriptEntry("[sub-agent s1] running", EntryKind::SubAgent));
  // Only s1 is registered in sub_agent_entries, so s2's entry gets no click region.
  app.sub_agent_entries["s1"] = 3;
  push_entry(app, TranscriptEntry("[sub-agent s2] gone", EntryKind::SubAgent));
  app.follow_bottom = false;
  app.scroll_offset = 2;
  Screen s(app, 30, 10);  // 4 visible rows: transcript rows 2..5
  // Only the tool output is both visible and clickable. Region rows count from the first visible
  // transcript row, so transcript rows 3-5 appear as 1-3, and user input gets no region.
  ASSERT_EQ(app.click_regions.size(), 1u);
  EXPECT_EQ(app.click_regions[0].entry_index, 1u);
  EXPECT_EQ(app.click_regions[0].first_row, 1u);
  EXPECT_EQ(app.click_regions[0].last_row, 3u);
  EXPECT_FALSE(app.click_regions[0].sub_agent_id);
  EXPECT_EQ(app.transcript_top, 0u);

  app.show_border = false;
  app.scroll_offset = 3;
  Screen flat(app, 30, 10);  // 6 visible rows: transcript rows 3..8
  // Without the border, six rows show transcript rows 3-8: the tool output at 0-2, thinking at 3
  // and s1 at 4 with its id; s2 is visible but has no region.
  ASSERT_EQ(app.click_regions.size(), 3u);
  EXPECT_EQ(app.click_regions[0].first_row, 0u);
  EXPECT_EQ(app.click_regions[0].last_row, 2u);
  EXPECT_EQ(app.click_regions[1].entry_index, 2u);
  EXPECT_EQ(app.click_regions[1].first_row, 3u);
  EXPECT_EQ(app.click_regions[2].sub_agent_id, std::optional<std::string>("s1"));
  EXPECT_EQ(app.click_regions[2].first_row, 4u);
  EXPECT_EQ(app.click_regions[2].last_row, 4u);
}

// The transcript rows, scroll range and click regions of a frame, to compare two drawings.
struct TranscriptView {
  std::vector<std::string> rows;
  std::size_t max_scroll = 0;
  std::vector<std::string> regions;
  bool operator==(const TranscriptView&) const = default;
};

// Draws one frame and records what it left on the app; regions are flattened to strings such as "-
// 1 1-3" so that mismatches print readably.
TranscriptView view_of(TuiApp& app, std::uint16_t w, std::uint16_t h) {
  Screen s(app, w, h);
  TranscriptView view;
  for (std::uint16_t y = 0; y < h; ++y) view.rows.push_back(s.row(y));
  view.max_scroll = app.max_scroll;
  for (const ClickRegion& r : app.click_regions) {
    view.regions.push_back(r.sub_agent_id.value_or("-") + " " + std::to_string(r.entry_index) + " " +
                           std::to_string(r.first_row) + "-" + std::to_string(r.last_row));
  }
  return view;
}

// The same transcript drawn as a first frame: every entry wrapped and placed afresh.
TranscriptView view_afresh(const TuiApp& app, std::uint16_t w, std::uint16_t h) {
  // Works on a copy, clearing the row layout, last_width and each entry's cached rows, so
  // render_into must rebuild everything without touching the caller's app.
  TuiApp fresh = app;
  fresh.transcript_rows = TranscriptRows{};
  fresh.last_width = 0;
  for (TranscriptEntry& entry : fresh.transcript) entry.cached_rows.reset();
  return view_of(fresh, w, h);
}

TEST(FrameTest, AddedAndChangedEntriesShowAsInAFirstFrame) {
  std::string long_output;
  for (int i = 0; i < 25; ++i) long_output += "out " + std::to_string(i) + "\n";
  // A status event for s1 rewrites that sub-agent's entry text in place, in the middle of the
  // transcript.
  const auto status = [](std::string text) {
    return UiEvent{ui_event::SubAgentStatus{"s1", std::move(text), 1, 2}};
  };
  // Flips an entry, marks it user-toggled so the default collapse does not undo the flip, and
  // calls invalidate_entry so the next frame sees the change.
  const auto toggle = [](TuiApp& app, std::size_t index) {
    app.transcript[index].collapsed = !app.transcript[index].collapsed;
    app.transcript[index].user_toggled = true;
    invalidate_entry(app, index);
  };
  struct Step {
    const char* name;
    std::function<void(TuiApp&)> change;
    std::uint16_t width;
  };
  // Steps run in order on one app, each building on the state the previous one left; the last
  // three use width 24.
  const std::vector<Step> steps = {
      {"first frame", [](TuiApp&) {}, 30},
      {"an entry added", [](TuiApp& app) { push_entry(app, TranscriptEntry("> next", EntryKind::UserInput)); }, 30},
      {"a line in the middle grows to two rows",
       [&](TuiApp& app) { apply_ui_event(app, status("running a rather long task")); }, 30},
      {"tool output in the middle expanded", [&](TuiApp& app) { toggle(app, 2); }, 30},
      {"an entry without rows and one after it",
       [](TuiApp& app) {
         // An empty entry yields no rows, which tests how the entry after it is placed.
         push_entry(app, TranscriptEntry("", EntryKind::UserInput));
         push_entry(app, TranscriptEntry("e1\ne2", EntryKind::Error));
       },
       30},
      {"narrower", [](TuiApp&) {}, 24},
      {"a long output added, then the middle changed twice before the frame",
       [&](TuiApp& app) {
         TranscriptEntry entry(long_output, EntryKind::ToolOutput);
         push_entry(app, std::move(entry));
         // A push followed by two middle changes before one frame checks that several pending
         // changes are combined correctly.
         apply_ui_event(app, status("queued"));
         toggle(app, 2);
       },
       24},
      {"the long output expanded", [&](TuiApp& app) { toggle(app, app.transcript.size() - 1); }, 24},
  };

  TuiApp app;
  push_entry(app, TranscriptEntry("> first\nsecond line", EntryKind::UserInput));
  push_entry(app, TranscriptEntry("[tool] Bash: ls", EntryKind::ToolCall));
  push_entry(app, TranscriptEntry(long_output, EntryKind::ToolOutput));  // collapsed
  apply_ui_event(app, status("launched"));
  push_entry(app, TranscriptEntry("thinking it over", EntryKind::Thinking));
  push_entry(app, TranscriptEntry("the **answer**", EntryKind::Assistant));
  for (const Step& step : steps) {
    step.change(app);
    // Offset 1000 lies far past the end; follow_bottom is turned off so the offset is the one
    // used.
    for (const std::size_t scroll : {0, 3, 1000}) {
      app.follow_bottom = false;
      app.scroll_offset = scroll;
      // The fresh view is drawn from a copy first, so view_of then draws the app from the caches
      // its previous frame left.
      const TranscriptView expected = view_afresh(app, step.width, 14);
      EXPECT_EQ(view_of(app, step.width, 14), expected) << step.name << ", scrolled to " << scroll;
      // Guards against a vacuous match in which both drawings lost every region.
      ASSERT_FALSE(expected.regions.empty()) << step.name;
    }
  }
}

TEST(FrameTest, InputBoxGrowsAndScrollsToTheCursor) {
  TuiApp app;
  // Six lines exceed the five the box shows, so the box grows to seven rows including borders and
  // scrolls by one to keep the cursor's last line visible.
  app.input_text = "1\n2\n3\n4\n5\n6";
  app.cursor = app.input_text.size();
  Screen s(app, 30, 20);
  // Box of 7 rows above the status line: rows 12..18.
  EXPECT_EQ(s.row(12), "┌────────────────────────────┐");
  EXPECT_EQ(s.row(13), "│2                           │");
  EXPECT_EQ(s.row(17), "│6                           │");
  EXPECT_EQ(s.row(18), "└────────────────────────────┘");
  EXPECT_EQ(app.input_scroll, 1u);
  // Column 2 is the border plus the single character "6"; row 17 is the box's last inner row.
  EXPECT_EQ(s.cursor, (CursorState{true, 2, 17}));

  app.cursor = 0;
  Screen top(app, 30, 20);
  EXPECT_EQ(app.input_scroll, 0u);
  EXPECT_EQ(top.row(13), "│1                           │");
  EXPECT_EQ(top.cursor, (CursorState{true, 1, 13}));

  // A wide character before the cursor counts two columns.
  app.input_text = "日本";
  // Byte offset 3 falls just after the first three-byte character, which is two columns wide, so
  // the cursor lands at column 1 + 2 = 3; the one-line box has its inner row at 17.
  app.cursor = 3;
  Screen wide(app, 30, 20);
  EXPECT_EQ(wide.cursor, (CursorState{true, 3, 17}));
}

TEST(FrameTest, DetailView) {
  TuiApp app;
  push_entry(app, TranscriptEntry("[sub-agent s1] running (in=0, out=0)", EntryKind::SubAgent));
  // An empty SubAgentDetail shows only the entry's line, with blank rows below it.
  app.transcript[0].sub_agent_detail = SubAgentDetail{};
  app.sub_agent_entries["s1"] = 0;
  app.detail_view = "s1";
  Screen empty(app, 40, 10);
  EXPECT_EQ(empty.row(1), "│[sub-agent s1] running (in=0, out=0)  │");
  EXPECT_EQ(empty.row(2), "│                                      │");
  EXPECT_EQ(empty.row(3), "│                                      │");
  // The detail view replaces the status line with key help and hides the input cursor.
  EXPECT_EQ(empty.row(9), " Esc: Back │ ↑↓ PgUp/PgDn: Scroll");
  EXPECT_FALSE(empty.cursor.visible);

  // The escape byte before "[2J" is removed, but the characters after it stay, as row 5 shows.
  app.transcript[0].sub_agent_detail = SubAgentDetail{"r1\nr2\x1b[2J", "answer"};
  Screen full(app, 40, 10);
  EXPECT_EQ(full.row(3), "│── Thinking ──                        │");
  EXPECT_EQ(full.row(5), "│r2[2J                                 │");
  EXPECT_EQ(full.row(7), "│── Text ──                            │");
  app.detail_scroll = 100;  // limited to the last useful offset
  Screen scrolled(app, 40, 10);
  EXPECT_EQ(scrolled.row(1), "│                                      │");
  EXPECT_EQ(scrolled.row(7), "│answer                                │");

  // An id missing from sub_agent_entries shows a notice, cut at the inner width of 40 - 2 = 38
  // columns.
  app.detail_view = "nobody";
  Screen gone(app, 40, 10);
  EXPECT_EQ(gone.row(1), "│Sub-agent nobody is no longer availabl│");
}

}  // namespace
}  // namespace tavo
