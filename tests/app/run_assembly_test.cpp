/*
 * Tests two parts of run assembly: apply_json_rpc_request, which takes the prompt from a request
 * text and writes its options into a Config, and the session choice made by find_latest_session
 * and choose_session. The LatestSession fixture builds a home under a fresh temporary directory
 * and places session directories under session_root(home) / encode_project_dir(work). It then sets
 * their modification times with utimensat, so each test decides which session is newest without
 * relying on how fast the files were written.
 */
#include "app/run_assembly.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "session/session_paths.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;

// Out-of-range values are raised to a floor: max_turns 0 becomes 1 and tool_timeout 1 becomes 5,
// while max_tokens -1 is kept as given. The string "yes" is not a boolean, so disable_python stays
// false.
TEST(JsonRpcRequest, OptionsAreClampedAndCut) {
  Config config = default_config();
  auto prompt = apply_json_rpc_request(
      R"({"prompt":"hi","options":{"max_turns":0,"tool_timeout":1,"max_tokens":-1,"sub_agent_timeout":7,
          "disable_bash":true,"disable_web":false,"disable_python":"yes","model":"pro","verbose":true}})",
      config);
  ASSERT_TRUE(prompt.ok());
  EXPECT_EQ(*prompt, "hi");
  EXPECT_EQ(config.max_turns, 1);
  EXPECT_EQ(config.tool_timeout, 5);
  EXPECT_EQ(config.max_tokens, -1);
  EXPECT_EQ(config.sub_agent_timeout, 7);
  EXPECT_TRUE(config.max_tokens_set && config.max_turns_set && config.tool_timeout_set && config.model_set);
  EXPECT_TRUE(config.disable_bash);
  EXPECT_FALSE(config.disable_web);
  EXPECT_FALSE(config.disable_python);
  EXPECT_EQ(config.model, "pro");
  EXPECT_TRUE(config.verbose);
}

// 4294967297 is 2^32 + 1, so keeping only the low 32 bits gives 1. The fractional 2.5 is skipped
// entirely: max_turns keeps its default of 40 and is not marked as set.
TEST(JsonRpcRequest, NumbersKeepTheirLowBitsAndFractionsAreIgnored) {
  Config config = default_config();
  ASSERT_TRUE(apply_json_rpc_request(R"({"options":{"max_tokens":4294967297,"max_turns":2.5,"verbose":false}})",
                                     config)
                  .ok());
  EXPECT_EQ(config.max_tokens, 1);
  EXPECT_EQ(config.max_turns, 40);
  EXPECT_FALSE(config.max_turns_set);
}

// Text that is not a JSON object, or an object without "prompt", becomes the prompt word for word.
// A top-level session_id wins over options.session_id, even when it is empty.
TEST(JsonRpcRequest, PromptAndSessionChoice) {
  struct Case {
    const char* input;
    const char* prompt;
    const char* session;
  } cases[] = {
      {"plain text, not json", "plain text, not json", ""},
      {R"({"options":{}})", R"({"options":{}})", ""},
      {R"({"prompt":"","session_id":"s1"})", "", "s1"},
      {R"({"prompt":"p","session_id":"","options":{"session_id":"inner"}})", "p", ""},
      {R"({"prompt":"p","options":{"session_id":"inner"}})", "p", "inner"},
      {R"([1,2])", "[1,2]", ""},
  };
  for (const auto& c : cases) {
    Config config = default_config();
    auto prompt = apply_json_rpc_request(c.input, config);
    ASSERT_TRUE(prompt.ok()) << c.input;
    EXPECT_EQ(*prompt, c.prompt) << c.input;
    EXPECT_EQ(config.session, c.session) << c.input;
  }
}

// Each of these names would point outside the project directory. The call fails with an error that
// starts with "invalid session name: ".
TEST(JsonRpcRequest, RefusesSessionNamesThatLeaveTheProject) {
  for (const char* input : {R"({"session_id":".."})", R"({"session_id":"a/b"})",
                            R"({"options":{"session_id":"."}})"}) {
    Config config = default_config();
    auto prompt = apply_json_rpc_request(input, config);
    ASSERT_FALSE(prompt.ok()) << input;
    EXPECT_EQ(prompt.error().rfind("invalid session name: ", 0), 0u) << prompt.error();
  }
}

class LatestSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavo-latest-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    work_ = "/some/project";
    project_ = session_root(home_) / encode_project_dir(work_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // With with_events set, the time goes on the session's events.jsonl; otherwise it goes on the
  // bare directory. Both the access and the modification time are set to the whole second given.
  void make(const std::string& name, bool with_events, long mtime) {
    fs::create_directories(project_ / name);
    const fs::path target = with_events ? project_ / name / "events.jsonl" : project_ / name;
    if (with_events) std::ofstream(target) << "{}\n";
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, target.c_str(), times, 0);
  }

  fs::path home_, work_, project_;
};

// Each session is timed by its events.jsonl when it has one and by its directory otherwise. So b
// at 3000 beats c, whose log is at 2000. A plain file in the project directory is never a
// candidate.
TEST_F(LatestSession, NewestEventLogWinsAndDirectoriesCompete) {
  EXPECT_EQ(find_latest_session(home_, work_), std::nullopt);
  make("a", true, 1000);
  make("b", true, 3000);
  make("c", true, 2000);
  // c's directory is newest, but b's event log changed last
  struct timespec newer[2] = {{9000, 0}, {9000, 0}};
  ::utimensat(AT_FDCWD, (project_ / "c").c_str(), newer, 0);
  EXPECT_EQ(find_latest_session(home_, work_), "b");
  make("d", false, 4000);
  EXPECT_EQ(find_latest_session(home_, work_), "d");
  std::ofstream(project_ / "plain-file") << "x";
  EXPECT_EQ(find_latest_session(home_, work_), "d");
}

// Only names shaped like generated sub-agent ids are skipped, including one whose date part is
// missing. "sub_task" does not have that shape and wins at 7000.
TEST_F(LatestSession, SubAgentSessionsNeverCompete) {
  make("20240101-000000-abcd", true, 1000);
  // Newer than the user's session: what a run killed while a sub-agent streamed leaves.
  make("sub_20240101-000001-00ff", true, 5000);
  make("sub_-0a0b", false, 6000);  // an id made when the date could not be formatted
  EXPECT_EQ(find_latest_session(home_, work_), "20240101-000000-abcd");
  // A session the user named "sub_..." is the user's own and competes.
  make("sub_task", true, 7000);
  EXPECT_EQ(find_latest_session(home_, work_), "sub_task");
}

// When only sub-agent sessions exist, continue_session cannot reuse one and a new name is chosen
// instead.
TEST_F(LatestSession, OnlySubAgentSessionsGiveANewSession) {
  make("sub_20240101-000001-00ff", true, 5000);
  EXPECT_EQ(find_latest_session(home_, work_), std::nullopt);
  Config config = default_config();
  config.continue_session = true;
  EXPECT_NE(choose_session(config, home_, work_), "sub_20240101-000001-00ff");
}

// An explicit name beats continue_session, continue_session picks the latest session, and with
// neither set a new name is made.
TEST_F(LatestSession, ChoiceOrder) {
  make("old", true, 1000);
  Config config = default_config();
  config.session = "named";
  config.continue_session = true;
  EXPECT_EQ(choose_session(config, home_, work_), "named");
  config.session.clear();
  EXPECT_EQ(choose_session(config, home_, work_), "old");
  config.continue_session = false;
  EXPECT_NE(choose_session(config, home_, work_), "old");
}

}  // namespace
}  // namespace tavo
