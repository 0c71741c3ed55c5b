/*
 * Tests check_repeated_call, which keeps a window of the last six calls, each identified by tool
 * name and exact argument text, and suppresses a call that would be the third identical one in
 * that window. Suppressed calls are still recorded. A mutating call empties the window before
 * recording itself. count_identical_calls reads the window directly.
 */
#include "agent/repeat_detector.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavo {
namespace {

// One call to check; mutating stays false unless a case sets it.
struct Call {
  std::string tool;
  std::string args;
  bool mutating = false;
};

// Runs the calls through one detector; returns the answer for each.
std::vector<std::optional<std::string>> check_all(RepeatDetector& detector, const std::vector<Call>& calls) {
  std::vector<std::optional<std::string>> answers;
  for (const Call& call : calls) answers.push_back(check_repeated_call(detector, call.tool, call.args, call.mutating));
  return answers;
}

const std::string kReadA = R"({"path":"a.txt"})";

TEST(RepeatDetectorTest, ThirdIdenticalCallIsSuppressedAndStaysRecorded) {
  RepeatDetector detector;
  // The count includes the current call: the third Read counts 3, and because the suppressed third
  // call stays in the window, the fourth counts 4.
  const auto answers = check_all(detector, {{"Read", kReadA}, {"Read", kReadA}, {"Read", kReadA}, {"Read", kReadA}});
  EXPECT_EQ(answers[0], std::nullopt);
  EXPECT_EQ(answers[1], std::nullopt);
  EXPECT_EQ(answers[2], "Tool call suppressed: Read repeated 3 times in window of 6. Rephrase or try different approach.");
  EXPECT_EQ(answers[3], "Tool call suppressed: Read repeated 4 times in window of 6. Rephrase or try different approach.");
}

TEST(RepeatDetectorTest, MutatingCallEmptiesTheWindow) {
  RepeatDetector detector;
  const auto answers =
      check_all(detector, {{"Read", kReadA}, {"Read", kReadA}, {"Bash", R"({"command":"ls"})", true}, {"Read", kReadA}});
  EXPECT_EQ(answers[3], std::nullopt);
  // After the Bash call cleared the window, it holds only Bash and the last Read, so that Read
  // counts 1.
  EXPECT_EQ(detector.window.size(), 2u);
  // A mutating call always counts only itself.
  RepeatDetector bash;
  for (const auto& answer : check_all(bash, std::vector<Call>(5, Call{"Bash", R"({"command":"ls"})", true}))) {
    EXPECT_EQ(answer, std::nullopt);
  }
}

TEST(RepeatDetectorTest, OldCallsLeaveTheWindowOfSix) {
  RepeatDetector detector;
  std::vector<Call> calls = {{"Read", kReadA}};
  // Six distinct Glob calls push the first Read out of the six-slot window, so the two later Reads
  // count only 1 and 2.
  for (int i = 0; i < 6; ++i) calls.push_back({"Glob", R"({"pattern":")" + std::to_string(i) + R"("})"});
  calls.push_back({"Read", kReadA});
  calls.push_back({"Read", kReadA});
  const auto answers = check_all(detector, calls);
  EXPECT_EQ(answers.back(), std::nullopt);
  EXPECT_EQ(detector.window.size(), 6u);
  EXPECT_EQ(count_identical_calls(detector.window, "Read", kReadA), 2u);
}

TEST(RepeatDetectorTest, IdentityIsToolAndExactArgumentText) {
  RepeatDetector detector;
  const auto answers = check_all(detector, {{"Read", kReadA},
                                            {"Read", R"({"limit":5,"path":"a.txt"})"},
                                            {"Grep", kReadA},
                                            {"Read", kReadA}});
  for (const auto& answer : answers) EXPECT_EQ(answer, std::nullopt);
  // Only the two exact matches count: extra fields, another tool, a trailing space or a lower-case
  // tool name are each a different call.
  EXPECT_EQ(count_identical_calls(detector.window, "Read", kReadA), 2u);
  EXPECT_EQ(count_identical_calls(detector.window, "Read", R"({"path":"a.txt"} )"), 0u);
  EXPECT_EQ(count_identical_calls(detector.window, "read", kReadA), 0u);
}

}  // namespace
}  // namespace tavo
