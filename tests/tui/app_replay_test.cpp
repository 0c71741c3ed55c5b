/*
 * Checks replay_transcript, which turns a JSONL event log into transcript entries. Each test
 * writes lines to events.jsonl in its own temporary directory and compares the text and kind of
 * every entry produced. SetUp creates the directory and TearDown removes it, so each test starts
 * from an empty location.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tui/replay.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;

struct Shown {
  std::string text;
  EntryKind kind;
  bool operator==(const Shown&) const = default;
};

class TuiReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavo-tui-replay-XXXXXX";
    // mkdtemp rewrites the XXXXXX suffix of the buffer in place and returns it; dir_ copies the
    // path before tmpl goes out of scope.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<Shown> replay(const std::vector<std::string>& lines) {
    const auto path = dir_ / "events.jsonl";
    std::ofstream out(path);
    for (const auto& l : lines) out << l << "\n";
    // Closing flushes the file before replay_transcript opens it.
    out.close();
    std::vector<Shown> shown;
    for (const auto& e : replay_transcript(path)) shown.push_back({e.entry_text, e.kind});
    return shown;
  }
  static std::string user(const std::string& text) {
    // The text is inserted raw, so callers write JSON escapes such as \\n themselves.
    return R"({"type":"user_input","content":")" + text + R"("})";
  }

  fs::path dir_;
};

TEST_F(TuiReplayTest, EventsBecomeEntries) {
  const auto shown = replay({
      R"({"type":"session_start","session_id":"x"})",
      user("first\\nsecond line"),
      R"({"type":"thinking","content":"let me "})",
      R"({"type":"thinking","content":"see"})",
      R"({"type":"text","content":"Answer"})",
      "not json",
      R"({"type":"tool_call","name":"Bash","input":{"command":"ls"}})",
      R"({"type":"text","content":"after call"})",
      R"({"type":"tool_result","name":"Bash","content":"out"})",
      R"({"type":"text","content":"after result"})",
      R"({"type":"error","message":"bad"})",
      R"({"type":"usage","input":1})",
      R"({"type":"user_message","content":"older form"})",
      R"({"type":"text","content":"tail"})",
  });
  // Nine entries result: session_start, usage, tool_result and the non-JSON line add none, and the
  // two thinking pieces join into one.
  ASSERT_EQ(shown.size(), 9u);
  // Only the prompt's first line is kept, prefixed with "> ".
  EXPECT_EQ(shown[0], (Shown{"> first", EntryKind::UserInput}));
  EXPECT_EQ(shown[1], (Shown{"let me see", EntryKind::Thinking}));
  EXPECT_EQ(shown[2], (Shown{"Answer", EntryKind::Assistant}));
  EXPECT_EQ(shown[3].kind, EntryKind::ToolCall);
  EXPECT_EQ(shown[3].text.rfind("[tool] ", 0), 0u);
  EXPECT_NE(shown[3].text.find("ls"), std::string::npos);
  EXPECT_EQ(shown[4], (Shown{"after call", EntryKind::Assistant}));
  EXPECT_EQ(shown[5], (Shown{"after result", EntryKind::Assistant}));
  EXPECT_EQ(shown[6], (Shown{"Error: bad", EntryKind::Error}));
  EXPECT_EQ(shown[7], (Shown{"> older form", EntryKind::UserInput}));
  EXPECT_EQ(shown[8], (Shown{"tail", EntryKind::Assistant}));
}

TEST_F(TuiReplayTest, StartsAtTheTenthLastPromptAndCutsLongLines) {
  std::vector<std::string> lines;
  // With twelve prompts, replay starts at the tenth from last, p3, leaving ten entries.
  for (int i = 1; i <= 12; ++i) lines.push_back(user("p" + std::to_string(i)));
  auto shown = replay(lines);
  ASSERT_EQ(shown.size(), 10u);
  EXPECT_EQ(shown.front().text, "> p3");

  const std::string long_line(80, 'x');
  shown = replay({user(long_line), user("")});
  ASSERT_EQ(shown.size(), 1u);
  // An 80-character prompt is cut to 77 characters plus "...", and the empty prompt adds no entry.
  EXPECT_EQ(shown[0].text, "> " + std::string(77, 'x') + "...");
}

TEST_F(TuiReplayTest, NothingToReplay) {
  EXPECT_TRUE(replay({R"({"type":"text","content":"no prompt"})"}).empty());
  EXPECT_TRUE(replay_transcript(dir_ / "missing.jsonl").empty());
  // A valid prompt followed by invalid UTF-8 bytes yields an empty result, not a partial one.
  std::ofstream(dir_ / "bad.jsonl") << user("a") << "\n\xff\xfe\n";
  EXPECT_TRUE(replay_transcript(dir_ / "bad.jsonl").empty());
}

}  // namespace
}  // namespace tavo
