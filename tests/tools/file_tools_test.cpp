/*
 * Exercises the Read, Write and Edit tools and the apply_edit helper, each test on its own
 * TempWorkspace, calling execute with JSON arguments and the workspace's ToolContext. Most tests
 * are tables of arguments with the expected output or error, checked in a loop, so a new case is
 * one more row. Expected messages hold the exact text, including the resolved absolute path built
 * from ws.root(). Tests that need a smaller size cap or a plan_draft change a copy of the context,
 * so the workspace default stays as it is. FIFOs and symlinks check that the tools neither block
 * nor change anything outside the workspace.
 */
#include "tools/file_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "temp_workspace.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using testing_support::TempWorkspace;

// Calls any Tool through its base interface so the table loops can share one call site, and
// returns execute's result unchanged.
Result<ToolOutput> run(const Tool& tool, const Json& arguments, const ToolContext& context) {
  return tool.execute(arguments, context);
}

std::string numbered_lines(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += fmt::format("line {}\n", i);
  return out;
}

// --- Read -----------------------------------------------------------------

TEST(ReadTool, WholeFileAndLineRanges) {
  TempWorkspace ws;
  ws.write("f.txt", "a\nb\nc\n");
  ws.write("crlf.txt", "a\r\nb\r\n");
  ws.write("noeol.txt", "x\ny");
  // An absolute path to the same file, to show that absolute paths work as well as
  // workspace-relative ones.
  std::string f = ws.root().string() + "/f.txt";
  struct Case {
    Json arguments;
    std::string output;
  };
  // Offset counts from 1, and 0 acts as if it were absent. A limit of 0 or null means no limit,
  // and a limit past the end stops at the last line. With no offset or limit the trailing newline
  // is kept, but any ranged read, even limit 0 alone, joins lines without a final newline: offset
  // 2, limit 1 on "a\nb\nc\n" gives "b". Only '\n' splits lines, so CRLF lines keep their '\r'. A
  // path with ".." is normalised, and unknown fields are ignored.
  std::vector<Case> cases = {
      {{{"path", "f.txt"}}, "a\nb\nc\n"},
      {{{"path", "f.txt"}, {"offset", 2}, {"limit", 1}}, "b"},
      {{{"path", "f.txt"}, {"offset", 0}}, "a\nb\nc"},
      {{{"path", "f.txt"}, {"offset", 1}, {"limit", 2}}, "a\nb"},
      {{{"path", "f.txt"}, {"limit", 0}}, "a\nb\nc"},
      {{{"path", "f.txt"}, {"offset", 3}, {"limit", 10}}, "c"},
      {{{"path", "f.txt"}, {"offset", 2}, {"limit", nullptr}}, "b\nc"},
      {{{"path", "f.txt"}, {"offset", 2}, {"limit", std::numeric_limits<std::uint64_t>::max()}}, "b\nc"},
      {{{"path", f}, {"limit", 1}}, "a"},
      {{{"path", "crlf.txt"}, {"offset", 2}}, "b\r"},
      {{{"path", "noeol.txt"}, {"offset", 2}}, "y"},
      {{{"path", "./sub/../f.txt"}, {"offset", 1}, {"limit", 1}}, "a"},
      {{{"path", "f.txt"}, {"unknown", true}}, "a\nb\nc\n"},
  };
  ReadTool tool;
  for (const auto& c : cases) {
    auto out = run(tool, c.arguments, ws.context());
    ASSERT_TRUE(out.ok()) << c.arguments.dump() << ": " << out.error();
    EXPECT_EQ(out->output, c.output) << c.arguments.dump();
    // A read returns its text only in output, with no display copy and no exit code, and
    // clean_output stays false.
    EXPECT_EQ(out->display, "");
    EXPECT_FALSE(out->exit_code.has_value());
    EXPECT_FALSE(out->clean_output);
  }
}

TEST(ReadTool, FilesReportingSizeZeroAreReadToTheirEnd) {
  TempWorkspace ws;
  // Files under /proc report a size of zero but still have content, so a reader that trusted the
  // size would return nothing here instead of text starting with "Name:".
  auto out = ReadTool().execute(Json{{"path", "/proc/self/status"}}, ws.context());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->output.starts_with("Name:")) << out->output.substr(0, 40);
}

TEST(ReadTool, Errors) {
  TempWorkspace ws;
  ws.write("f.txt", "a\nb\nc\n");
  ws.write("binary.bin", std::string("\xff\xfe\x00\x01", 4));
  fs::create_directories(ws.root() / "dir");
  std::string root = ws.root().string();
  struct Case {
    Json arguments;
    std::string error;
  };
  // An offset one past the last line fails and names the total line count. Missing files, binary
  // content, directories and the /dev/null device all give the same "not found or unreadable"
  // message with the resolved path. An embedded NUL is shown escaped as \0. The last five rows are
  // argument-decoding errors and carry no "Error:" prefix.
  std::vector<Case> cases = {
      {{{"path", "f.txt"}, {"offset", 4}}, "Error: offset 4 exceeds total lines 3 in " + root + "/f.txt"},
      {{{"path", "missing.txt"}}, "Error: file not found or unreadable: " + root + "/missing.txt"},
      {{{"path", "binary.bin"}}, "Error: file not found or unreadable: " + root + "/binary.bin"},
      {{{"path", "dir"}}, "Error: file not found or unreadable: " + root + "/dir"},
      {{{"path", "/dev/null"}}, "Error: file not found or unreadable: /dev/null"},
      {{{"path", ""}}, "Error: no path provided"},
      {{{"path", std::string("..\0/f.txt", 9)}}, "Error: path contains a NUL byte: ..\\0/f.txt"},
      {Json::object(), "missing field `path`"},
      {{{"path", 3}}, "invalid type: integer `3`, expected a string"},
      {{{"path", "f.txt"}, {"offset", -1}}, "invalid value: integer `-1`, expected u64"},
      {{{"path", "f.txt"}, {"limit", "2"}}, "invalid type: string \"2\", expected u64"},
      {Json::array(), "invalid type: sequence, expected struct Args"},
  };
  ReadTool tool;
  for (const auto& c : cases) {
    auto out = run(tool, c.arguments, ws.context());
    ASSERT_FALSE(out.ok()) << c.arguments.dump();
    EXPECT_EQ(out.error(), c.error) << c.arguments.dump();
  }
}

// Opening a FIFO for reading blocks until a writer appears, so this test would hang if the tool
// opened it that way. It expects the same refusal that other non-regular files get.
TEST(ReadTool, FifoIsRefusedWithoutBlocking) {
  TempWorkspace ws;
  auto fifo = ws.root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto out = ReadTool().execute(Json{{"path", "fifo"}}, ws.context());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Error: file not found or unreadable: " + fifo.string());
}

TEST(ReadTool, LargeFilesAreReadByLineWindows) {
  TempWorkspace ws;
  // 250000 lines of "line N\n" is enough to pass READ_WINDOW_MIN_BYTES, and the assert below makes
  // sure the windowed path is the one tested.
  std::string text = numbered_lines(250000);  // about 2.6 MB
  ASSERT_GE(text.size(), READ_WINDOW_MIN_BYTES);
  ws.write("big.txt", text);
  std::string shown = ws.root().string() + "/big.txt";
  ReadTool tool;
  struct Case {
    Json arguments;
    std::string output;
  };
  // On the windowed path each returned line keeps its newline, unlike the small-file cases, and
  // limit 0 gives an empty result instead of meaning "no limit". For example, offset 249999 with
  // limit 5 stops at the end of the file after two lines.
  std::vector<Case> cases = {
      {{{"path", "big.txt"}, {"offset", 10}, {"limit", 2}}, "line 10\nline 11\n"},
      {{{"path", "big.txt"}, {"offset", 250000}}, "line 250000\n"},
      {{{"path", "big.txt"}, {"offset", 249999}, {"limit", 5}}, "line 249999\nline 250000\n"},
      {{{"path", "big.txt"}, {"offset", 249999}, {"limit", std::numeric_limits<std::uint64_t>::max()}},
       "line 249999\nline 250000\n"},
      {{{"path", "big.txt"}, {"limit", 0}}, ""},
      {{{"path", "big.txt"}, {"limit", 1}}, "line 1\n"},
      {{{"path", "big.txt"}, {"offset", 0}, {"limit", 1}}, "line 1\n"},
  };
  for (const auto& c : cases) {
    auto out = run(tool, c.arguments, ws.context());
    ASSERT_TRUE(out.ok()) << c.arguments.dump() << ": " << out.error();
    EXPECT_EQ(out->output, c.output) << c.arguments.dump();
  }
  // One past the last line still fails with the exact total, so the windowed reader must count
  // every line to report 250000.
  auto past = run(tool, {{"path", "big.txt"}, {"offset", 250001}, {"limit", 1}}, ws.context());
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "Error: offset 250001 exceeds total lines 250000 in " + shown);
  // Without offset and limit only the two ends the result can carry are read; the
  // rest is named by its size for the runner's cap.
  auto whole = run(tool, {{"path", "big.txt"}}, ws.context());
  ASSERT_TRUE(whole.ok());
  const auto cap = ws.context().max_result_bytes;
  // The head alone is longer than the cap, yet head plus tail stays under twice the cap plus 16
  // bytes of slack.
  EXPECT_GT(whole->omitted_at, cap);
  EXPECT_LT(whole->output.size(), 2 * cap + 16);
  // The kept and omitted sizes add up to the file size, and the output is the file with exactly
  // the span [omitted_at, omitted_at + omitted_bytes) cut out.
  EXPECT_EQ(whole->output.size() + whole->omitted_bytes, text.size());
  EXPECT_TRUE(whole->output == text.substr(0, whole->omitted_at) +
                                   text.substr(whole->omitted_at + whole->omitted_bytes));
}

// --- Write ----------------------------------------------------------------

TEST(WriteTool, CreatesFilesAndDirectories) {
  TempWorkspace ws;
  // The missing parent directories sub/dir are created, and the message gives the content's byte
  // count (6 for "hello\n") and the resolved path.
  auto out = WriteTool().execute({{"path", "sub/dir/new.txt"}, {"content", "hello\n"}}, ws.context());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->output, "OK: wrote 6 bytes to " + ws.root().string() + "/sub/dir/new.txt");
  EXPECT_EQ(TempWorkspace::read(ws.root() / "sub/dir/new.txt"), "hello\n");
  auto mode = fs::status(ws.root() / "sub/dir/new.txt").permissions();
  // The umask can only be read by setting it, so it is set to 0 and restored at once. A new file
  // should get 0666 minus the umask, which for umask 022 is 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(mode & fs::perms::all), 0666 & ~mask);
}

TEST(WriteTool, ReplacesWholeContentAndKeepsPermissions) {
  TempWorkspace ws;
  auto file = ws.write("f.sh", "a much longer previous content\n");
  // Mode 0700 is set on a file whose old content is longer than the new content. After the write,
  // the content holds no leftover tail and the mode is unchanged.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  auto out = WriteTool().execute({{"path", "f.sh"}, {"content", "short"}}, ws.context());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(TempWorkspace::read(file), "short");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
}

TEST(WriteTool, SizeCapAndSafetyPolicyInTheirOrder) {
  TempWorkspace ws;
  ToolContext context = ws.context();
  // The cap applies to this copy only. Exactly 4 bytes are allowed, while 5 are refused and the
  // file is not created.
  context.max_write_bytes = 4;
  WriteTool tool;
  auto exact = tool.execute({{"path", "a.txt"}, {"content", "1234"}}, context);
  ASSERT_TRUE(exact.ok());
  auto over = tool.execute({{"path", "b.txt"}, {"content", "12345"}}, context);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Error: content too large for write_file (5 bytes > 4 bytes)");
  EXPECT_FALSE(fs::exists(ws.root() / "b.txt"));
  // Outside and too large: the workspace check comes first.
  auto outside = tool.execute({{"path", "a/../../../../../../../../../../../etc/passwd"}, {"content", "12345"}}, context);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "Error: write blocked by file safety policy (path outside workspace: /etc/passwd)");
  // A missing content field is a decoding error, reported without the "Error:" prefix.
  auto no_content = tool.execute({{"path", "c.txt"}}, context);
  ASSERT_FALSE(no_content.ok());
  EXPECT_EQ(no_content.error(), "missing field `content`");
}

TEST(WriteTool, NeverWritesThroughLinksOutOfTheWorkspace) {
  TempWorkspace ws;
  // The three links cover three cases: a dangling link whose target would be created outside, a
  // directory link under which new directories would be made, and a link to an existing outside
  // file. All three must be refused, and the outside tree must stay as it was.
  fs::create_symlink(ws.outside() / "created.txt", ws.root() / "dangling");
  fs::create_symlink(ws.outside(), ws.root() / "linked_dir");
  ws.write(ws.outside() / "victim.txt", "keep");
  fs::create_symlink(ws.outside() / "victim.txt", ws.root() / "victim_link");
  WriteTool tool;
  for (std::string path : {"dangling", "linked_dir/new/file.txt", "victim_link"}) {
    auto out = tool.execute({{"path", path}, {"content", "x"}}, ws.context());
    ASSERT_FALSE(out.ok()) << path;
    EXPECT_TRUE(out.error().starts_with("Error: write blocked by file safety policy")) << out.error();
  }
  EXPECT_FALSE(fs::exists(ws.outside() / "created.txt"));
  EXPECT_FALSE(fs::exists(ws.outside() / "new"));
  EXPECT_EQ(TempWorkspace::read(ws.outside() / "victim.txt"), "keep");
}

TEST(WriteTool, MayWriteTheRunsPlanDraft) {
  TempWorkspace ws;
  fs::path session = ws.outside() / "session";
  fs::create_directories(session);
  ToolContext context = ws.context();
  // plan_draft names one file outside the workspace that may be written. The sibling plan.md in
  // the same directory is still blocked, so only that exact path is allowed.
  context.plan_draft = (session / "plan.draft").string();
  auto out = WriteTool().execute({{"path", context.plan_draft}, {"content", "# Plan\n"}}, context);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->output, "OK: wrote 7 bytes to " + context.plan_draft);
  EXPECT_EQ(TempWorkspace::read(session / "plan.draft"), "# Plan\n");
  auto plan = WriteTool().execute({{"path", (session / "plan.md").string()}, {"content", "x"}}, context);
  EXPECT_FALSE(plan.ok());
}

// --- Edit -----------------------------------------------------------------

std::string red(std::string_view s) { return fmt::format("\x1b[31m-\x1b[0m\x1b[31m{}\x1b[0m\n", s); }
// green mirrors red above. Both rebuild the diff's ANSI colouring, with the '-' or '+' marker and
// the line text each wrapped in their own colour sequence and the line ended by a newline.
std::string green(std::string_view s) { return fmt::format("\x1b[32m+\x1b[0m\x1b[32m{}\x1b[0m\n", s); }

TEST(EditTool, ReplacesTheFirstOccurrenceAndReportsAColouredDiff) {
  TempWorkspace ws;
  ws.write("x.py", "x = 1\nx = 1\n");
  std::string shown = ws.root().string() + "/x.py";
  // The file has two identical lines, and only the first one is replaced.
  auto out = EditTool().execute({{"path", "x.py"}, {"old_string", "x = 1"}, {"new_string", "x = 2"}}, ws.context());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(TempWorkspace::read(ws.root() / "x.py"), "x = 2\nx = 1\n");
  // The leading '/' is dropped so the headers read "a/" and "b/" followed by the path, in the
  // style of unified diffs.
  std::string bare = shown.substr(1);
  // The header counts added and removed lines. The hunk lists unchanged lines with a leading
  // space, and the report ends with a blank line. output and display carry the same coloured text.
  std::string expected = "Edit(" + shown + ") [+1 -1 lines]\n--- a/" + bare + "\n+++ b/" + bare +
                         "\n@@ -1,2 +1,2 @@\n" + red("x = 1") + green("x = 2") + " x = 1\n\n";
  EXPECT_EQ(out->output, expected);
  EXPECT_EQ(out->display, expected);
}

TEST(EditTool, SeparateHunksAndMultiLineReplacements) {
  TempWorkspace ws;
  std::string text = numbered_lines(20);
  ws.write("n.txt", text);
  auto out = EditTool().execute(
      {{"path", "n.txt"}, {"old_string", "line 2\nline 3\n"}, {"new_string", "two\n"}}, ws.context());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_NE(out->output.find("[+1 -2 lines]"), std::string::npos);
  EXPECT_NE(out->output.find("@@ -1,6 +1,5 @@\n line 1\n" + red("line 2") + red("line 3") + green("two") +
                             " line 4\n line 5\n line 6\n\n"),
            std::string::npos)
      << out->output;
}

TEST(EditTool, UnchangedEditRewritesAndReportsZeroCounts) {
  TempWorkspace ws;
  ws.write("u.txt", "same\n");
  std::string shown = ws.root().string() + "/u.txt";
  // Replacing text with itself still succeeds and rewrites the file. The report has zero counts
  // and no hunk, only the header and a blank line.
  auto out = EditTool().execute({{"path", "u.txt"}, {"old_string", "same"}, {"new_string", "same"}}, ws.context());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->output, "Edit(" + shown + ") [+0 -0 lines]\n\n");
}

TEST(EditTool, Errors) {
  TempWorkspace ws;
  ws.write("f.txt", "abc\n");
  ws.write("whole.txt", "all");
  ws.write("bad.txt", std::string("\xff\n", 2));
  std::string root = ws.root().string();
  struct Case {
    Json arguments;
    std::string error;
  };
  // A file that is not valid text is reported as "not found", the same as a missing one. A failed
  // search adds a hint about Grep and Read. An edit that would leave the file empty is refused and
  // reverted. A missing new_string is a decoding error, and a path outside the workspace is
  // blocked by the safety policy.
  std::vector<Case> cases = {
      {{{"path", "f.txt"}, {"old_string", ""}, {"new_string", "x"}}, "Error: empty old_string"},
      {{{"path", ""}, {"old_string", "a"}, {"new_string", "x"}}, "Error: no path provided"},
      {{{"path", "missing.txt"}, {"old_string", "a"}, {"new_string", "x"}},
       "Error: file not found: " + root + "/missing.txt"},
      {{{"path", "bad.txt"}, {"old_string", "a"}, {"new_string", "x"}}, "Error: file not found: " + root + "/bad.txt"},
      {{{"path", "f.txt"}, {"old_string", "zzz"}, {"new_string", "x"}},
       "Error: old_string not found in " + root +
           "/f.txt. Hint: use Grep to locate the target lines, then Read the relevant portion (with offset/limit) "
           "to copy the exact text before retrying Edit."},
      {{{"path", "whole.txt"}, {"old_string", "all"}, {"new_string", ""}}, "Error: edit produced empty result, reverted"},
      {{{"path", "f.txt"}, {"old_string", "a"}}, "missing field `new_string`"},
      {{{"path", "/etc/hostname"}, {"old_string", "a"}, {"new_string", "b"}},
       "Error: write blocked by file safety policy (path outside workspace: /etc/hostname)"},
  };
  EditTool tool;
  for (const auto& c : cases) {
    auto out = tool.execute(c.arguments, ws.context());
    ASSERT_FALSE(out.ok()) << c.arguments.dump();
    EXPECT_EQ(out.error(), c.error) << c.arguments.dump();
  }
  // Neither file changed after the failed cases, including the reverted empty result.
  EXPECT_EQ(TempWorkspace::read(ws.root() / "whole.txt"), "all");
  EXPECT_EQ(TempWorkspace::read(ws.root() / "f.txt"), "abc\n");
}

TEST(EditTool, SizeCapIsCheckedBeforeTheSearch) {
  TempWorkspace ws;
  ToolContext context = ws.context();
  // For edits, max_write_bytes limits the size of the existing file. The 10-byte file passes, and
  // the result may then grow past the cap to 13 bytes. The 11-byte file fails on size even though
  // old_string is absent, which shows the size check comes before the search.
  context.max_write_bytes = 10;
  ws.write("ten.txt", "0123456789");
  ws.write("eleven.txt", "0123456789A");
  EditTool tool;
  auto ok = tool.execute({{"path", "ten.txt"}, {"old_string", "0"}, {"new_string", "zero"}}, context);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(TempWorkspace::read(ws.root() / "ten.txt"), "zero123456789");
  auto big = tool.execute({{"path", "eleven.txt"}, {"old_string", "absent"}, {"new_string", "x"}}, context);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "Error: file too large for edit_file (11 bytes > 10 bytes)");
}

TEST(EditTool, RefusesAFifoWithoutBlocking) {
  TempWorkspace ws;
  auto fifo = ws.root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto out = EditTool().execute({{"path", "fifo"}, {"old_string", "a"}, {"new_string", "b"}}, ws.context());
  ASSERT_FALSE(out.ok());
  // Edit refuses the FIFO with its own "file not found" message, with no block on open.
  EXPECT_EQ(out.error(), "Error: file not found: " + fifo.string());
}

TEST(EditTool, EditsThroughALinkInsideTheWorkspaceButNotOut) {
  TempWorkspace ws;
  ws.write("real.txt", "one\n");
  fs::create_symlink(ws.root() / "real.txt", ws.root() / "alias.txt");
  ws.write(ws.outside() / "secret.txt", "one\n");
  fs::create_symlink(ws.outside() / "secret.txt", ws.root() / "escape.txt");
  EditTool tool;
  // An edit through a link inside the workspace changes the target, and the link remains a symlink
  // instead of being replaced by a regular file.
  auto inside = tool.execute({{"path", "alias.txt"}, {"old_string", "one"}, {"new_string", "two"}}, ws.context());
  ASSERT_TRUE(inside.ok()) << inside.error();
  EXPECT_EQ(TempWorkspace::read(ws.root() / "real.txt"), "two\n");
  EXPECT_TRUE(fs::is_symlink(ws.root() / "alias.txt"));
  // A link leading out of the workspace is refused, and the outside file keeps its content.
  auto outside = tool.execute({{"path", "escape.txt"}, {"old_string", "one"}, {"new_string", "two"}}, ws.context());
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(TempWorkspace::read(ws.outside() / "secret.txt"), "one\n");
}

TEST(EditTool, MayEditTheRunsPlanDraft) {
  TempWorkspace ws;
  // ws.write creates the session directory and returns the file's path.
  fs::path draft = ws.write(ws.outside() / "session" / "plan.draft", "- step one\n");
  ToolContext context = ws.context();
  context.plan_draft = draft.string();
  auto out = EditTool().execute({{"path", draft.string()}, {"old_string", "one"}, {"new_string", "two"}}, context);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(TempWorkspace::read(draft), "- step two\n");
}

TEST(ApplyEdit, WorksOnAnAbsolutePathAndChecksArgumentsFirst) {
  TempWorkspace ws;
  auto file = ws.write("a.txt", "alpha\nbeta\n");
  // apply_edit takes the path, the old and new strings, and a size limit, and returns the report
  // text. With an absolute path it needs no ToolContext.
  auto result = apply_edit(file.string(), "beta", "gamma", 1000);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->starts_with("Edit(" + file.string() + ") [+1 -1 lines]\n--- a/" + file.string().substr(1)));
  EXPECT_EQ(TempWorkspace::read(file), "alpha\ngamma\n");
  // By now the file holds 12 bytes, which is over the limit of 10, yet the argument errors are
  // reported, so arguments are checked before size.
  EXPECT_EQ(apply_edit("", "a", "b", 10).error(), "Error: no path provided");
  EXPECT_EQ(apply_edit(file.string(), "", "b", 10).error(), "Error: empty old_string");
}

}  // namespace
}  // namespace tavo
