/*
 * Tests how one tool result becomes signals. classify_tool_result looks at the tool name, content
 * and optional exit code and returns the ToolSignals it finds. It also pushes the name into a
 * ToolNameWindow, whose last EDIT_LOOP_WINDOW names drive the edit-loop rules. Two parameterized
 * suites list inputs with the exact signal lists expected, one for single results and one for
 * sequences of names, while the remaining tests check signal order, inspection tool names,
 * alternation counting and kind names.
 */
#include "agent/tool_signals.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavo {
namespace {

// One classification input with its exact expected signals; name becomes the test name suffix, and
// an empty exit_code means the result had none.
struct ClassifyCase {
  std::string name;
  std::string tool;
  std::string content;
  std::optional<std::int32_t> exit_code;
  std::vector<ToolSignal> expected;
};

// Puts message and severity before the optional exit code and pattern, so cases without them stay
// short.
ToolSignal signal(SignalKind kind, std::string source, std::string message, double severity,
                  std::optional<std::int32_t> exit_code = std::nullopt,
                  std::optional<std::string> pattern = std::nullopt) {
  return new_tool_signal(kind, std::move(source), exit_code, std::move(pattern), std::move(message), severity);
}

class ClassifyTest : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, SignalsOfOneResult) {
  const ClassifyCase& c = GetParam();
  ToolNameWindow window;
  EXPECT_EQ(classify_tool_result(window, c.tool, c.content, c.exit_code), c.expected);
  // Whatever the result, classify_tool_result pushes the tool name, so a fresh window ends up
  // holding just that name.
  EXPECT_EQ(window, ToolNameWindow{c.tool});
}

// The pattern field holds the regex text itself, with the parentheses escaped.
const std::string kTraceback = R"(Traceback \(most recent call last\):)";

// Exit code 0 silences the Error: text check, as in exit_zero_error_text, but not the content
// patterns, as in pattern_only; a nonzero code gives a ToolFailed whose message names the code.
// The text check needs the exact prefix with capital E and colon, the signal message is only the
// first line without its trailing carriage return, and when an exit code and a pattern both match,
// the exit-code signal comes first.
INSTANTIATE_TEST_SUITE_P(
    Results, ClassifyTest,
    testing::Values(
        ClassifyCase{"clean", "Read", "hello", std::nullopt, {}},
        ClassifyCase{"exit_zero_error_text", "Bash", "Error: x", 0, {}},
        ClassifyCase{"exit_two", "Bash", "", 2, {signal(SignalKind::ToolFailed, "Bash", "process exited with code 2", 1.0, 2)}},
        ClassifyCase{"exit_negative", "Python", "", -9,
                     {signal(SignalKind::ToolFailed, "Python", "process exited with code -9", 1.0, -9)}},
        ClassifyCase{"safety",
                     "Bash",
                     "Error: command blocked by bash safety policy (rm -rf /)\nmore",
                     std::nullopt,
                     {signal(SignalKind::SafetyBlocked, "Bash", "Error: command blocked by bash safety policy (rm -rf /)", 1.0)}},
        ClassifyCase{"argument",
                     "Read",
                     "Error: tool execution failed: Error: no path provided",
                     std::nullopt,
                     {signal(SignalKind::ArgumentError, "Read", "Error: tool execution failed: Error: no path provided", 1.0)}},
        // The texts are looked for in the whole content, not only its first line.
        ClassifyCase{"argument_later_line",
                     "TodoWrite",
                     "Error: bad\r\ninvalid todo status",
                     std::nullopt,
                     {signal(SignalKind::ArgumentError, "TodoWrite", "Error: bad", 1.0)}},
        ClassifyCase{"plain_error", "Foo", "Error: tool execution failed: unknown tool: Foo", std::nullopt,
                     {signal(SignalKind::ToolFailed, "Foo", "Error: tool execution failed: unknown tool: Foo", 1.0)}},
        ClassifyCase{"five_bytes", "Read", "Error", std::nullopt, {}},
        ClassifyCase{"lower_case", "Read", "error: nope", std::nullopt, {}},
        ClassifyCase{"error_and_traceback",
                     "Python",
                     "Error: boom\nTraceback (most recent call last):\n",
                     std::nullopt,
                     {signal(SignalKind::ToolFailed, "Python", "Error: boom", 1.0),
                      signal(SignalKind::ToolError, "Python", "Python exception", 0.8, std::nullopt, kTraceback)}},
        ClassifyCase{"exit_code_and_pattern",
                     "Bash",
                     "error[E0308]: mismatched\nerror: aborting due to 2 previous errors",
                     101,
                     {signal(SignalKind::ToolFailed, "Bash", "process exited with code 101", 1.0, 101),
                      signal(SignalKind::CompileError, "Bash", "Rust compilation error", 0.9, std::nullopt,
                             R"(error\[E\d+\]:)")}},
        ClassifyCase{"pattern_only", "Bash", "cat: x: No such file or directory", 0,
                     {signal(SignalKind::ToolError, "Bash", "Not found", 0.5, std::nullopt,
                             "command not found|No such file|does not exist")}}),
    [](const testing::TestParamInfo<ClassifyCase>& info) { return info.param.name; });

// Feeds names one by one; returns the edit-loop signals of the last one.
std::vector<ToolSignal> loop_signals_after(const std::vector<std::string>& names, ToolNameWindow& window) {
  std::vector<ToolSignal> last;
  // Each name is classified with the harmless content ok, so any signal returned comes from the
  // edit-loop rules; only the last call's signals are kept.
  for (const std::string& name : names) last = classify_tool_result(window, name, "ok", std::nullopt);
  return last;
}

struct LoopCase {
  std::string name;
  std::vector<std::string> names;
  std::vector<ToolSignal> expected;
};

class EditLoopTest : public testing::TestWithParam<LoopCase> {};

TEST_P(EditLoopTest, WindowOfSix) {
  ToolNameWindow window;
  EXPECT_EQ(loop_signals_after(GetParam().names, window), GetParam().expected);
  // The window is capped at EDIT_LOOP_WINDOW names, so older names drop out, as oldest_dropped
  // relies on.
  EXPECT_LE(window.size(), EDIT_LOOP_WINDOW);
}

// The rules act only on a full window of six names. Five Edits give severity 0.6, six give 0.8,
// and four or fewer give nothing. The edit-diff rule counts Edit/Diff switches only when no
// inspection tool such as Glob is in the window: three switches give 0.9, two give 0.7, and one
// gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Windows, EditLoopTest,
    testing::Values(
        LoopCase{"five_edits_then_read",
                 {"Edit", "Edit", "Edit", "Edit", "Edit", "Read"},
                 {signal(SignalKind::EditLoop, "EditLoop", "excessive edits: 5 of 6 calls are Edit", 0.6)}},
        LoopCase{"six_edits",
                 {"Edit", "Edit", "Edit", "Edit", "Edit", "Edit"},
                 {signal(SignalKind::EditLoop, "EditLoop", "excessive edits: 6 of 6 calls are Edit", 0.8)}},
        LoopCase{"not_full", {"Edit", "Edit", "Edit", "Edit", "Edit"}, {}},
        LoopCase{"four_edits", {"Edit", "Edit", "Write", "Edit", "Edit", "Write"}, {}},
        LoopCase{"oldest_dropped",
                 {"Read", "Edit", "Edit", "Edit", "Edit", "Edit", "Edit"},
                 {signal(SignalKind::EditLoop, "EditLoop", "excessive edits: 6 of 6 calls are Edit", 0.8)}},
        LoopCase{"inspection_stops_diff_rule", {"Edit", "Diff", "Edit", "Diff", "Glob", "Write"}, {}},
        LoopCase{"three_alternations",
                 {"Edit", "Diff", "Edit", "Diff", "Write", "Write"},
                 {signal(SignalKind::EditLoop, "EditLoop", "edit-diff loop (3 alternations) without read operations", 0.9)}},
        LoopCase{"two_alternations",
                 {"Write", "Edit", "Diff", "Edit", "Write", "Write"},
                 {signal(SignalKind::EditLoop, "EditLoop", "edit-diff loop (2 alternations) without read operations", 0.7)}},
        LoopCase{"one_alternation", {"Write", "Write", "Edit", "Diff", "Write", "Write"}, {}},
        LoopCase{"no_diff", {"Edit", "Write", "Edit", "Write", "Edit", "Write"}, {}},
        // Names compare exactly.
        LoopCase{"case_matters", {"edit", "edit", "edit", "edit", "edit", "edit"}, {}}),
    [](const testing::TestParamInfo<LoopCase>& info) { return info.param.name; });

TEST(ToolSignalsTest, EditLoopSignalFollowsTheResultsOwnSignals) {
  ToolNameWindow window;
  // Five Edits fill five slots without any signal, so the sixth call below fills the window.
  loop_signals_after({"Edit", "Edit", "Edit", "Edit", "Edit"}, window);
  const auto signals = classify_tool_result(window, "Edit", "Error: old_string not found", std::nullopt);
  // The result's own ToolFailed comes first, and the EditLoop signal is appended after it.
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0].kind, SignalKind::ToolFailed);
  EXPECT_EQ(signals[1].kind, SignalKind::EditLoop);
}

TEST(ToolSignalsTest, InspectionToolsAndAlternations) {
  for (const char* name : {"Bash", "Grep", "Read", "Glob"}) EXPECT_TRUE(is_inspection_tool(name)) << name;
  // Inspection names compare exactly, so read in lower case and the empty name do not count.
  for (const char* name : {"Edit", "Write", "read", "Python", ""}) EXPECT_FALSE(is_inspection_tool(name)) << name;
  // Each neighbouring pair that switches between Edit and Diff counts once: Edit, Diff repeated
  // three times has five switches, and Diff, Diff, Edit, Edit has one.
  EXPECT_EQ(count_edit_diff_alternations({"Edit", "Diff", "Edit", "Diff", "Edit", "Diff"}), 5u);
  EXPECT_EQ(count_edit_diff_alternations({"Diff", "Diff", "Edit", "Edit"}), 1u);
  EXPECT_EQ(count_edit_diff_alternations({}), 0u);
}

TEST(ToolSignalsTest, KindNamesAndErrorKinds) {
  struct Case {
    SignalKind kind;
    std::string name;
    bool counted_as_error;
  };
  // Only ToolError, TestFailure and CompileError count as errors; ToolFailed, EditLoop,
  // SafetyBlocked and ArgumentError do not.
  const Case cases[] = {
      {SignalKind::ToolError, "ToolError", true},         {SignalKind::ToolFailed, "ToolFailed", false},
      {SignalKind::EditLoop, "EditLoop", false},           {SignalKind::SafetyBlocked, "SafetyBlocked", false},
      {SignalKind::ArgumentError, "ArgumentError", false}, {SignalKind::TestFailure, "TestFailure", true},
      {SignalKind::CompileError, "CompileError", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(signal_kind_name(c.kind), c.name);
    EXPECT_EQ(is_error_kind(c.kind), c.counted_as_error) << c.name;
  }
}

}  // namespace
}  // namespace tavo
