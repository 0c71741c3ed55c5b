/*
 * Covers the layer between a model's tool call and the tool itself. truncate_tool_output caps long
 * text with a marker naming the full size, and clean_tool_output folds repeated lines and strips
 * colour codes. run_tool finds a tool by exact name, runs it, and builds a ToolRunResult with
 * content for the model, a display text, a failed flag and sub-agent fields. Calls are built from
 * raw JSON strings through parse_tool_input, so duplicate keys and mistyped values reach run_tool
 * unchanged. TempWorkspace gives file tools a throwaway root.
 */
#include "tools/tool_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "llm/tool_use.h"
#include "temp_workspace.h"

namespace tavo {
namespace {

using testing_support::TempWorkspace;

// kTruncationMarker is a format string with one slot for a byte count; fmt::runtime formats it
// with a value known only at run time.
std::string marker_for(std::size_t size) { return fmt::format(fmt::runtime(kTruncationMarker), size); }

// EXPECT rather than ASSERT, because a fatal assertion cannot be used in a helper that returns a
// value; a parse failure is still reported by name.
ToolUse call(std::string_view name, std::string_view arguments, std::string_view id = "call_1") {
  auto parsed = parse_tool_input(name, id, arguments);
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  return parsed.value();
}

// --- truncate_tool_output -------------------------------------------------

TEST(TruncateToolOutput, TextUpToTheCapIsUnchangedOneByteMoreIsCut) {
  // The boundary is exact. 1000 bytes at a cap of 1000 pass unchanged, and 1001 bytes are cut,
  // with the marker reporting 1001.
  std::string text(1000, 'a');
  EXPECT_EQ(truncate_tool_output(text, 1000), text);
  std::string longer = text + "b";
  std::string cut = truncate_tool_output(longer, 1000);
  EXPECT_NE(cut, longer);
  EXPECT_NE(cut.find(marker_for(1001)), std::string::npos);
}

TEST(TruncateToolOutput, MarkerNamesTheFullLengthWhenGiven) {
  std::string text;
  for (int i = 0; i < 25000; ++i) text += fmt::format("line {:06}\n", i);
  // The third argument overrides the size the marker reports. The text is 300000 bytes, but the
  // marker says 100000007 and never names 300000, and the result still stays within the cap.
  std::string cut = truncate_tool_output(text, 100000, 100000007);
  EXPECT_NE(cut.find(marker_for(100000007)), std::string::npos);
  EXPECT_EQ(cut.find(marker_for(text.size())), std::string::npos);
  EXPECT_LE(cut.size(), 100000u);
}

// 25000 lines of "line NNNNNN\n" at 12 bytes each make 300000 bytes. The tail keeps the last four
// whole lines, 48 bytes, and the head takes whatever the cap leaves after the marker, the tail and
// TRUNCATION_SLACK.
TEST(TruncateToolOutput, ShortLinesKeepHeadMarkerAndLastFourLines) {
  std::string text;
  for (int i = 0; i < 25000; ++i) text += fmt::format("line {:06}\n", i);
  ASSERT_EQ(text.size(), 300000u);

  std::string cut = truncate_tool_output(text, 100000);
  std::string marker = marker_for(300000);
  std::size_t at = cut.find(marker);
  ASSERT_NE(at, std::string::npos);
  std::string head = cut.substr(0, at);
  std::string tail = cut.substr(at + marker.size());
  // The tail is everything after the fifth line feed from the end: four lines.
  std::size_t fifth = text.size();
  // Starting from the end, each rfind searches just before the previous hit, so after five passes
  // fifth points at the fifth line feed from the end.
  for (int seen = 0; seen < 5; ++seen) fifth = text.rfind('\n', fifth - 1);
  EXPECT_EQ(tail, text.substr(fifth + 1));
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 4);
  EXPECT_EQ(head, text.substr(0, head.size()));
  EXPECT_EQ(head.size(), 100000 - marker.size() - tail.size() - TRUNCATION_SLACK);
}

// Without a final line feed, "last" counts as a line. The tail keeps the last five lines (rows
// 1996 to 1999 plus "last"), but not row 1995.
TEST(TruncateToolOutput, TextWithoutFinalLineFeedKeepsLastFiveLines) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += fmt::format("row {}\n", i);
  text += "last";
  std::string cut = truncate_tool_output(text, 500);
  EXPECT_TRUE(cut.ends_with("row 1996\nrow 1997\nrow 1998\nrow 1999\nlast"));
  EXPECT_FALSE(cut.ends_with("row 1995\nrow 1996\nrow 1997\nrow 1998\nrow 1999\nlast"));
}

// The text is 1000 "é" (2000 bytes) followed by "\n1\n2\n3\n4\n". The kept tail is the 8 bytes
// after the fifth line feed from the end.
TEST(TruncateToolOutput, CharacterStraddlingTheHeadBudgetIsLeftOut) {
  // Tail: five short lines; head budget = cap - marker - tail - slack.
  std::string tail = "\n1\n2\n3\n4\n";
  std::string marker = marker_for(0);  // same width as any 4-digit size below
  std::string text;
  while (text.size() < 2000) text += "é";  // two bytes each
  text += tail;
  // The text is 2010 bytes, so the real marker prints a four-digit size, three digits more than
  // marker_for(0).
  std::string real_marker = marker_for(text.size());
  ASSERT_EQ(real_marker.size(), marker.size() + 3);
  std::size_t tail_len = std::string("1\n2\n3\n4\n").size();
  // Choose a cap whose budget is odd, so it ends inside an "é".
  std::uint64_t cap = 601 + real_marker.size() + tail_len + TRUNCATION_SLACK;
  std::string cut = truncate_tool_output(text, cap);
  std::size_t at = cut.find(real_marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(at, 600u);
  EXPECT_TRUE(is_valid_utf8(cut));
}

// Properties that hold for awkward inputs: total size is at most cap plus marker, the output is
// valid UTF-8, the head is a prefix and the tail a suffix of the text, the tail fits in the cap,
// and the marker is present even at caps 0 and 1.
TEST(TruncateToolOutput, NeverExceedsCapPlusMarkerAndCutsOnCharacterBoundaries) {
  struct Case {
    std::string name;
    std::string text;
    std::uint64_t cap;
  };
  std::string long_lines;
  // Six lines of 5001 bytes each, so a single last line is already longer than the 1000-byte cap.
  for (int i = 0; i < 6; ++i) long_lines += std::string(5000, 'a' + i) + "\n";
  std::string cjk;
  for (int i = 0; i < 3000; ++i) cjk += "汉";
  // Each "汉" is three bytes, so every line is 9000 bytes and a byte cap such as 7 or 999 can fall
  // inside a character.
  std::string cjk_lines = cjk + "\n" + cjk + "\n" + cjk;
  std::vector<Case> cases = {
      {"last lines longer than the cap", long_lines, 1000},
      {"one line without line feeds", std::string(50000, 'z'), 1000},
      {"multibyte tail longer than the cap", cjk_lines, 999},
      {"multibyte, few line feeds, tiny cap", cjk_lines, 7},
      {"cap zero", "abc", 0},
      {"cap one", "abcdef\n", 1},
  };
  for (const auto& c : cases) {
    std::string cut = truncate_tool_output(c.text, c.cap);
    std::string marker = marker_for(c.text.size());
    SCOPED_TRACE(c.name);
    EXPECT_LE(cut.size(), c.cap + marker.size());
    EXPECT_TRUE(is_valid_utf8(cut));
    std::size_t at = cut.find(marker);
    ASSERT_NE(at, std::string::npos);
    std::string head = cut.substr(0, at);
    std::string tail = cut.substr(at + marker.size());
    EXPECT_TRUE(c.text.starts_with(head));
    EXPECT_TRUE(c.text.ends_with(tail));
    EXPECT_LE(tail.size(), c.cap);
  }
}

// --- clean_tool_output ----------------------------------------------------

TEST(CleanToolOutput, FoldsRepeatsStripsColoursAndKeepsBlankLines) {
  struct Case {
    std::string in;
    std::string out;
  };
  std::vector<Case> cases = {
      {"a\na\na\nb", "a\n  [previous line repeated 2 times]\nb"},
      {"x\nx", "x\n  [previous line repeated 1 times]"},
      {"x\nx\n", "x\n  [previous line repeated 1 times]\n"},
      {"\x1b[1;31mred\x1b[0m plain", "red plain"},
      {"\x1b[31mx\x1b[0m\nx", "x\n  [previous line repeated 1 times]"},
      {"a\n\n\n\nb", "a\n\n\n\nb"},
      {"a\n  \n  \nb", "a\n  \n  \nb"},
      {"\x1b[ not colour", "\x1b[ not colour"},
      {"\x1b[12", "\x1b[12"},
      {"a\nb\na", "a\nb\na"},
      {"", ""},
      {"\n\n", "\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_tool_output(c.in), c.out) << c.in;
}

// --- run_tool -------------------------------------------------------------

TEST(RunTool, UnknownToolIsAnErrorResult) {
  TempWorkspace ws;
  // An unknown name is not a thrown error: it comes back as content with the runner's "tool
  // execution failed" prefix. The id and name are echoed, and string_args holds each argument
  // value as text, so 1 becomes "1".
  ToolRunResult result = run_tool(call("Foo", R"({"a":1})", "id7"), ws.context());
  EXPECT_EQ(result.content, "Error: tool execution failed: unknown tool: Foo");
  EXPECT_EQ(result.display, "");
  EXPECT_FALSE(result.exit_code.has_value());
  EXPECT_FALSE(result.is_sub_agent);
  EXPECT_EQ(result.id, "id7");
  EXPECT_EQ(result.name, "Foo");
  EXPECT_EQ(result.string_args.at("a"), "1");
}

// Case and a trailing space both matter: "read" and "Read " are unknown tools.
TEST(RunTool, NamesMatchExactly) {
  TempWorkspace ws;
  ws.write("f.txt", "x");
  EXPECT_EQ(run_tool(call("read", R"({"path":"f.txt"})"), ws.context()).content,
            "Error: tool execution failed: unknown tool: read");
  EXPECT_EQ(run_tool(call("Read ", R"({"path":"f.txt"})"), ws.context()).content,
            "Error: tool execution failed: unknown tool: Read ");
}

// Read and Write content starts with a header: the name, the path as given, and the line and byte
// counts of the whole file. "a\nb\nc\n" counts as 4 lines because the count is line feeds plus
// one, while an empty file is 0 lines. A failed call shows the path without counts, or just the
// name when no path was decoded. A ranged Read returns only "b" but is still headed by the counts
// of the whole file.
TEST(RunTool, ReadAndWriteResultsAreHeadedByAFileSummary) {
  TempWorkspace ws;
  ws.write("f.txt", "a\nb\nc\n");
  ws.write("empty.txt", "");
  std::string root = ws.root().string();
  struct Case {
    std::string name;
    std::string arguments;
    std::string content;
  };
  std::vector<Case> cases = {
      {"Read", R"({"path":"f.txt"})", "Read(f.txt) [4 lines, 6 bytes]\na\nb\nc\n"},
      {"Read", R"({"path":"empty.txt"})", "Read(empty.txt) [0 lines, 0 bytes]\n"},
      {"Read", R"({"path":"missing.txt"})",
       "Read(missing.txt)\nError: tool execution failed: Error: file not found or unreadable: " + root +
           "/missing.txt"},
      {"Read", R"({"path":""})", "Read\nError: tool execution failed: Error: no path provided"},
      {"Write", R"({"content":"x"})", "Write\nError: tool execution failed: missing field `path`"},
      {"Write", R"({"path":"new/g.txt","content":"1\n2"})",
       "Write(new/g.txt) [2 lines, 3 bytes]\nOK: wrote 3 bytes to " + root + "/new/g.txt"},
      {"Read", R"({"path":")" + root + R"(/f.txt","offset":2,"limit":1})",
       "Read(" + root + "/f.txt) [4 lines, 6 bytes]\nb"},
  };
  for (const auto& c : cases) {
    ToolRunResult result = run_tool(call(c.name, c.arguments), ws.context());
    EXPECT_EQ(result.content, c.content) << c.arguments;
    EXPECT_EQ(result.display, "");
  }
}

// Above SUMMARY_READ_LIMIT bytes the header gives only the byte count, with no line count.
TEST(RunTool, SummaryOfALargeFileGivesOnlyItsSize) {
  TempWorkspace ws;
  ws.write("big.txt", std::string(SUMMARY_READ_LIMIT + 1, 'a'));
  ToolContext context = ws.context();
  ToolRunResult result = run_tool(call("Read", R"({"path":"big.txt","limit":1})"), context);
  EXPECT_TRUE(result.content.starts_with(fmt::format("Read(big.txt) [{} bytes]\n", SUMMARY_READ_LIMIT + 1)))
      << result.content.substr(0, 80);
}

// Opening a FIFO for reading with no writer would block under POSIX; instead the runner reports
// the not-found-or-unreadable error, with a header but no counts.
TEST(RunTool, ReadOfAFifoNeverBlocks) {
  TempWorkspace ws;
  auto fifo = ws.root() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ToolRunResult result = run_tool(call("Read", R"({"path":"pipe"})"), ws.context());
  EXPECT_EQ(result.content, "Read(pipe)\nError: tool execution failed: Error: file not found or unreadable: " +
                                fifo.string());
}

TEST(RunTool, FailedEditShowsOnlyTheFirstLine) {
  TempWorkspace ws;
  ws.write("e.txt", "hello\n");
  ToolRunResult result =
      run_tool(call("Edit", R"({"path":"e.txt","old_string":"absent","new_string":"x"})"), ws.context());
  EXPECT_TRUE(result.content.starts_with("Error: tool execution failed: Error: old_string not found in "));
  // On failure the display is only the first line of content, and Edit gets no file header.
  EXPECT_EQ(result.display, result.content.substr(0, result.content.find('\n')));
  EXPECT_EQ(result.content.find("Edit("), std::string::npos);  // no file summary for Edit
}

TEST(RunTool, SuccessfulEditCarriesItsDiffAsDisplay) {
  TempWorkspace ws;
  ws.write("e.txt", "hello\n");
  ToolRunResult result =
      run_tool(call("Edit", R"({"path":"e.txt","old_string":"hello","new_string":"bye"})"), ws.context());
  // On success the display is a header with the path and the added and removed line counts,
  // followed by a unified diff; content is the same text, so the model sees the diff too.
  EXPECT_TRUE(result.display.starts_with("Edit(" + ws.root().string() + "/e.txt) [+1 -1 lines]\n--- a/"));
  EXPECT_EQ(result.content, result.display);
}

TEST(RunTool, ErrorsAndDisplaysAreCapped) {
  TempWorkspace ws;
  ToolContext context = ws.context();
  // 200 bytes caps content and display alike, error texts included; the 400-character file name
  // makes the error text longer than the cap.
  context.max_result_bytes = 200;
  // A long error text.
  std::string long_name(400, 'n');
  ToolRunResult failed = run_tool(call("Read", R"({"path":")" + long_name + R"("})"), context);
  std::string error_text = "Error: tool execution failed: Error: file not found or unreadable: " +
                           ws.root().string() + "/" + long_name;
  EXPECT_NE(failed.content.find(marker_for(error_text.size())), std::string::npos);

  // A diff longer than the cap reaches the model through display: capped too.
  std::string before, after;
  for (int i = 0; i < 100; ++i) {
    before += fmt::format("old line {}\n", i);
    after += fmt::format("new line {}\n", i);
  }
  ws.write("big.txt", before);
  Json arguments = {{"path", "big.txt"}, {"old_string", before}, {"new_string", after}};
  // The file is edited in full, but the diff text is capped. marker_for(99999) gives the marker
  // width for sizes of up to five digits, which is used as the upper bound.
  ToolRunResult edited = run_tool(call("Edit", arguments.dump()), context);
  EXPECT_EQ(TempWorkspace::read(ws.root() / "big.txt"), after);
  ASSERT_NE(edited.display.find("\n\n[... truncated: showing first/last portions of "), std::string::npos);
  EXPECT_LE(edited.display.size(), 200 + marker_for(99999).size());
  EXPECT_LE(edited.content.size(), 200 + marker_for(99999).size());
}

TEST(RunTool, SubAgentFieldsAreCopiedFromStringArguments) {
  TempWorkspace ws;
  struct Case {
    std::string arguments;
    std::optional<std::string> prompt;
    std::optional<std::string> description;
    bool fork;
  };
  // fork is true for JSON true, "1" and 1, and false for "yes" or when absent. prompt and
  // description are copied only when present, and is_sub_agent is set even without a prompt.
  std::vector<Case> cases = {
      {R"({"prompt":"p","fork":true})", "p", std::nullopt, true},
      {R"({"prompt":"p","fork":"yes"})", "p", std::nullopt, false},
      {R"({"prompt":"p","fork":"1","description":"d"})", "p", "d", true},
      {R"({"prompt":"p","fork":1})", "p", std::nullopt, true},
      {R"({"description":"only"})", std::nullopt, "only", false},
  };
  for (const auto& c : cases) {
    ToolRunResult result = run_tool(call("SubAgent", c.arguments), ws.context());
    EXPECT_TRUE(result.is_sub_agent) << c.arguments;
    EXPECT_EQ(result.prompt, c.prompt) << c.arguments;
    EXPECT_EQ(result.description, c.description) << c.arguments;
    EXPECT_EQ(result.fork, c.fork) << c.arguments;
  }
  // Other tools never carry these fields.
  ToolRunResult other = run_tool(call("TodoWrite", R"({"todos":[]})"), ws.context());
  EXPECT_FALSE(other.is_sub_agent);
  EXPECT_FALSE(other.prompt.has_value());
}

TEST(RunTool, SubAgentCallCarriesItsFieldsForTheLaunch) {
  TempWorkspace ws;
  ToolRunResult result =
      run_tool(call("SubAgent", R"({"prompt":"do it","description":"d","fork":true})"), ws.context());
  // Content is empty because the SubAgent tool only checks the call; the prompt, description and
  // fork fields are what the launch uses.
  EXPECT_EQ(result.content, "");
  EXPECT_TRUE(result.is_sub_agent);
  EXPECT_EQ(result.prompt, "do it");
  EXPECT_EQ(result.description, "d");
  EXPECT_TRUE(result.fork);
}

// A key given twice fails every tool that decodes its arguments before the tool acts on
// either value; the plan signals read no arguments and are not refused.
TEST(RunTool, AKeyGivenTwiceFailsTheCallBeforeTheToolActs) {
  TempWorkspace ws;
  ws.write("e.txt", "hello\n");
  struct Case {
    std::string name;
    std::string arguments;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"Write", R"({"path":"x.txt","content":"a","path":"y.txt"})", "path"},
      {"Edit", R"({"path":"e.txt","old_string":"hello","new_string":"a","new_string":"b"})", "new_string"},
      {"Read", R"({"path":"e.txt","path":"e.txt"})", "path"},
      {"Bash", R"({"command":"touch b1","command":"touch b2"})", "command"},
      {"Glob", R"({"pattern":"*","pattern":"*.txt"})", "pattern"},
      {"Grep", R"({"pattern":"h","path":".","path":"."})", "path"},
      {"TodoWrite", R"({"todos":[{"content":"a","status":"pending","status":"completed"}]})", "status"},
      {"Skill", R"({"name":"x","name":"y"})", "name"},
      {"Python", R"({"script":"1","script":"2"})", "script"},
      {"SubAgent", R"({"prompt":"a","prompt":"b"})", "prompt"},
  };
  for (const auto& c : cases) {
    ToolRunResult result = run_tool(call(c.name, c.arguments), ws.context());
    // Read and Write put a header line before the error, so the error appears either alone or
    // after a line feed.
    const std::string error = "Error: tool execution failed: duplicate field `" + c.key + "`";
    EXPECT_TRUE(result.failed) << c.arguments;
    EXPECT_TRUE(result.content == error || result.content.ends_with("\n" + error)) << result.content;
  }
  // The missing files and the unchanged e.txt show that no Write, touch or Edit took effect.
  EXPECT_FALSE(std::filesystem::exists(ws.root() / "x.txt"));
  EXPECT_FALSE(std::filesystem::exists(ws.root() / "y.txt"));
  EXPECT_FALSE(std::filesystem::exists(ws.root() / "b1"));
  EXPECT_FALSE(std::filesystem::exists(ws.root() / "b2"));
  EXPECT_EQ(TempWorkspace::read(ws.root() / "e.txt"), "hello\n");

  // The plan signals read no arguments, so a repeated key passes and they still return empty
  // content.
  for (const char* name : {"PlanConfirm", "PlanClear"}) {
    ToolRunResult result = run_tool(call(name, R"({"a":1,"a":2})"), ws.context());
    EXPECT_FALSE(result.failed) << name;
    EXPECT_EQ(result.content, "") << name;
  }
}

}  // namespace
}  // namespace tavo
