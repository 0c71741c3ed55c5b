/*
 * Tests replay_session, which reads an events.jsonl log and echoes it: user prompts (green) and
 * errors (red) go to the err stream, and assistant text, reasoning and tool activity go to the out
 * stream. The fixture writes each test's lines into a fresh temporary directory and runs the
 * replay into two in-memory streams. It keeps their contents in out_ and err_ for exact
 * comparison. The cases cover where the replay starts, skipped lines, line breaks, truncation, the
 * older message format and a missing file.
 */
#include "ui/replay.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavo {
namespace {

namespace fs = std::filesystem;

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavo-replay-XXXXXX";
    // mkdtemp fills in the X characters of tmpl in place, so the resulting path is copied into
    // dir_ before tmpl goes out of scope.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the lines as events.jsonl, replays it, and keeps both streams.
  void replay(const std::vector<std::string>& lines) {
    const auto path = dir_ / "events.jsonl";
    std::ofstream(path) << [&] {
      std::string all;
      for (const auto& l : lines) all += l + "\n";
      return all;
    }();
    char* out_buf = nullptr;
    char* err_buf = nullptr;
    std::size_t out_len = 0, err_len = 0;
    std::FILE* out = open_memstream(&out_buf, &out_len);
    std::FILE* err = open_memstream(&err_buf, &err_len);
    replay_session(path, out, err);
    // The memstream buffers and lengths are only final after fclose, so both streams are closed
    // before their contents are copied.
    std::fclose(out);
    std::fclose(err);
    out_.assign(out_buf, out_len);
    err_.assign(err_buf, err_len);
    // open_memstream allocates its buffers with malloc, so they are released with free once copied
    // into the strings.
    std::free(out_buf);
    std::free(err_buf);
  }

  // The text is spliced into the JSON unescaped, so it must not contain quotes or backslashes.
  static std::string user(const std::string& text) {
    return R"({"type":"user_input","content":")" + text + R"("})";
  }

  fs::path dir_;
  std::string out_, err_;
};

TEST_F(ReplayTest, StartsAtTheTenthLastPrompt) {
  // The text event before the first prompt is not echoed, and only the three prompts reach err.
  std::vector<std::string> three = {R"({"type":"text","content":"before"})", user("p1"), user("p2"), user("p3")};
  replay(three);
  EXPECT_EQ(err_, "\x1b[32m> p1\x1b[0m\n\x1b[32m> p2\x1b[0m\n\x1b[32m> p3\x1b[0m\n");
  EXPECT_EQ(out_, "\n");

  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back(user("p" + std::to_string(i)));
  replay(twelve);
  // rfind with position 0 tests for a prefix: with twelve prompts the output must begin at p3, the
  // tenth from last.
  EXPECT_EQ(err_.rfind("\x1b[32m> p3\x1b[0m\n", 0), 0u) << err_;
  EXPECT_EQ(err_.find("p2\x1b"), std::string::npos);
}

TEST_F(ReplayTest, NothingWithoutPromptsAndBadLinesSkipped) {
  replay({R"({"type":"text","content":"x"})", R"({"type":"usage"})"});
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "");

  // Malformed and empty lines and the usage, retry and stop events produce no output, so only the
  // prompt and the answer text survive.
  replay({user("hi"), "not json", "", R"({"type":"usage","input_tokens":5})", R"({"type":"retry"})",
          R"({"type":"stop","reason":"end_turn"})", R"({"type":"text","content":"answer"})"});
  EXPECT_EQ(out_, "answer\n");
  EXPECT_EQ(err_, "\x1b[32m> hi\x1b[0m\n");
}

TEST_F(ReplayTest, LineBreaksFollowReasoningOnly) {
  replay({user("go"), R"({"type":"thinking","content":"hmm"})",
          R"({"type":"tool_call","name":"Bash","input":{"command":"ls"}})",
          R"({"type":"text","content":"partial"})", R"({"type":"tool_call","name":"Read","input":{"path":"a"}})"});
  // Reasoning and tool calls end their line, plain text does not, and one final newline closes the
  // replay.
  EXPECT_EQ(out_,
            "\x1b[90mhmm\x1b[0m\n\x1b[33m[tool] Bash(ls)\x1b[0m\npartial\x1b[33m[tool] Read(a)\x1b[0m\n\n");
}

TEST_F(ReplayTest, ToolResultsAndLongPrompts) {
  const std::string long_output(300, 'x');
  const std::string long_prompt(100, 'p');
  replay({user(long_prompt), R"({"type":"tool_result","name":"Bash","content":")" + long_output + R"("})",
          R"({"type":"tool_result","name":"Read","content":"first\nsecond"})",
          R"({"type":"tool_result","name":"Grep","content":""})",
          R"({"type":"error","message":"bad thing"})"});
  // The 300-character Bash result is cut to 200 characters plus "...". The multi-line Read result
  // keeps only its first line, and the empty Grep result prints nothing. The 100-character prompt
  // becomes 77 characters plus "...".
  EXPECT_EQ(out_, std::string(200, 'x') + "...\nfirst\n\n");
  EXPECT_EQ(err_, "\x1b[32m> " + std::string(77, 'p') + "...\x1b[0m\n\x1b[31mError: bad thing\x1b[0m\n");
}

TEST_F(ReplayTest, OlderAssistantMessageEvents) {
  replay({R"({"type":"user_message","content":"old"})",
          R"({"type":"assistant_message","text":"said","tool_calls":[{"name":"Glob","input":{"pattern":"*.h"}}]})"});
  EXPECT_EQ(err_, "\x1b[32m> old\x1b[0m\n");
  // Tool calls listed inside an assistant_message print directly after its text.
  EXPECT_EQ(out_, "said\x1b[33m[tool] Glob(*.h)\x1b[0m\n\n");
}

TEST_F(ReplayTest, MissingFilePrintsNothing) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  // The same stream serves as both out and err, so a length of zero shows that nothing reached
  // either.
  replay_session(dir_ / "absent.jsonl", out, out);
  std::fclose(out);
  EXPECT_EQ(len, 0u);
  std::free(buf);
}

}  // namespace
}  // namespace tavo
