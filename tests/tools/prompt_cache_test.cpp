/*
 * Tests prompt_and_tools, which returns the system prompt and tool definitions for a RunContext
 * and stores them in run.prompt_cache.entry with a fingerprint from prompt_fingerprint. An entry
 * whose fingerprint still matches its contents is returned without calling the builder. Emptying
 * the slot or altering the stored prompt forces a rebuild. Builder errors are returned and leave
 * the slot empty. The last two tests use the default builder on a temporary workspace, showing
 * that plan edits stay invisible until the slot is emptied.
 */
#include "tools/prompt_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "re2/re2.h"
#include "temp_workspace.h"
#include "session/run_context.h"
#include "tools/tool_definitions.h"

namespace tavo {
namespace {

TEST(SipHash, ReferenceVectorsOfTheTwoFourVariant) {
  // Key 00 01 .. 0f; messages 00 01 .. of growing length.
  std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string message;
  // The trailing 2 and 4 are the round counts that select the variant named in the test.
  EXPECT_EQ(siphash(message, k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
  message.push_back('\0');
  EXPECT_EQ(siphash(message, k0, k1, 2, 4), 0x74f839c593dc67fdULL);
  // Grows the message to 15 bytes, 00 through 0e, so lengths 0, 1 and 15 are all checked.
  for (int i = 1; i < 15; ++i) message.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(message, k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(PromptFingerprint, LowercaseHexWithoutLeadingZerosThatFollowsBothParts) {
  std::vector<Json> tools = parse_tool_definitions();
  std::string base = prompt_fingerprint("prompt", tools);
  // At most 16 hex digits with a nonzero first digit: a 64-bit value printed without padding.
  EXPECT_TRUE(RE2::FullMatch(base, "[1-9a-f][0-9a-f]{0,15}")) << base;
  EXPECT_EQ(base, prompt_fingerprint("prompt", tools));
  EXPECT_NE(base, prompt_fingerprint("prompt2", tools));
  tools.pop_back();
  // Dropping a tool changes the fingerprint just as changing the prompt does.
  EXPECT_NE(base, prompt_fingerprint("prompt", tools));
  // The separator keeps prompt and tool text apart.
  EXPECT_NE(prompt_fingerprint("a", {Json("b")}), prompt_fingerprint("a\xff", {Json("b")}));
}

class PromptCacheTest : public ::testing::Test {
 protected:
  // Each build increments builds_ and embeds the plan path and call count. This lets tests tell a
  // cached prompt from a rebuilt one, and fail_ makes every build return an error.
  SystemPromptBuilder counting_builder() {
    return [this](const RunContext& run) -> Result<std::string> {
      ++builds_;
      if (fail_) return make_error("skill not found: nope");
      return "prompt for " + run.plan.string() + " #" + std::to_string(builds_);
    };
  }
  RunContext run_;
  int builds_ = 0;
  bool fail_ = false;
};

TEST_F(PromptCacheTest, SecondCallIsServedFromTheSlot) {
  run_.plan = "/s/plan.md";
  auto first = prompt_and_tools(run_, counting_builder());
  auto second = prompt_and_tools(run_, counting_builder());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  // One build for two calls shows the second came from the slot.
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(first->system_prompt, "prompt for /s/plan.md #1");
  EXPECT_EQ(second->system_prompt, first->system_prompt);
  EXPECT_EQ(second->tools, first->tools);
  // Fourteen tools with nothing disabled; disabling web and python below leaves eleven.
  EXPECT_EQ(first->tools.size(), 14u);
  ASSERT_TRUE(run_.prompt_cache.entry.has_value());
  // The stored fingerprint covers the prompt and tools held in the entry.
  EXPECT_EQ(run_.prompt_cache.entry->fingerprint, prompt_fingerprint(first->system_prompt, first->tools));
}

TEST_F(PromptCacheTest, AnEmptiedSlotIsRebuilt) {
  ASSERT_TRUE(prompt_and_tools(run_, counting_builder()).ok());
  run_.prompt_cache.entry.reset();
  auto again = prompt_and_tools(run_, counting_builder());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(builds_, 2);
  // The plan path is empty here, hence the double space, and #2 shows a second build.
  EXPECT_EQ(again->system_prompt, "prompt for  #2");
}

TEST_F(PromptCacheTest, AnEntryWhoseFingerprintNoLongerMatchesIsRebuilt) {
  ASSERT_TRUE(prompt_and_tools(run_, counting_builder()).ok());
  // Changing the prompt without its fingerprint makes the entry fail the check on the next call.
  run_.prompt_cache.entry->system_prompt = "tampered";
  auto again = prompt_and_tools(run_, counting_builder());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(builds_, 2);
  EXPECT_EQ(again->system_prompt, "prompt for  #2");
}

TEST_F(PromptCacheTest, BuilderErrorsAreReturnedAndNothingIsCached) {
  fail_ = true;
  auto first = prompt_and_tools(run_, counting_builder());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "skill not found: nope");
  EXPECT_FALSE(run_.prompt_cache.entry.has_value());
  // A failed build stores nothing, so the next call calls the builder again, giving two builds.
  EXPECT_FALSE(prompt_and_tools(run_, counting_builder()).ok());
  EXPECT_EQ(builds_, 2);
}

TEST_F(PromptCacheTest, DisabledToolsAreLeftOut) {
  run_.disable_web = true;
  run_.disable_python = true;
  auto result = prompt_and_tools(run_, counting_builder());
  ASSERT_TRUE(result.ok());
  std::vector<std::string> names;
  for (const auto& tool : result->tools) names.push_back(tool.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"Read", "Glob", "Grep", "Write", "Edit", "Bash", "TodoWrite",
                                             "PlanConfirm", "PlanClear", "Skill", "SubAgent"}));
}

TEST(PromptCacheWithTheSystemPromptBuilder, PlanEditsShowOnlyAfterTheSlotIsEmptied) {
  testing_support::TempWorkspace ws;
  RunContext run;
  run.root = ws.root();
  run.home = ws.outside();
  // The plan file lives outside the workspace root, under the separate home directory.
  run.plan = ws.write(ws.outside() / "plan.md", "first plan step\n");
  run.plan_draft = ws.outside() / "plan.draft";
  run.summary = ws.outside() / "summary.txt";
  auto first = prompt_and_tools(run);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_NE(first->system_prompt.find("first plan step"), std::string::npos);

  ws.write(ws.outside() / "plan.md", "second plan step\n");
  auto cached = prompt_and_tools(run);
  ASSERT_TRUE(cached.ok());
  // The plan file changed on disk, yet the slot still serves the first prompt.
  EXPECT_EQ(cached->system_prompt, first->system_prompt);

  run.prompt_cache.entry.reset();
  auto rebuilt = prompt_and_tools(run);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_NE(rebuilt->system_prompt.find("second plan step"), std::string::npos);
  EXPECT_EQ(rebuilt->tools, first->tools);
}

TEST(PromptCacheWithTheSystemPromptBuilder, UnknownSelectedSkillFailsEveryCall) {
  testing_support::TempWorkspace ws;
  RunContext run;
  run.root = ws.root();
  run.home = ws.outside();
  run.config.skills = {"no-such-skill"};
  for (int call = 0; call < 2; ++call) {
    auto result = prompt_and_tools(run);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("skill not found: no-such-skill"), std::string::npos) << result.error();
    EXPECT_FALSE(run.prompt_cache.entry.has_value());
  }
}

}  // namespace
}  // namespace tavo
