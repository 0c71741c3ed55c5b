#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "prompt/skills.h"
#include "temp_workspace.h"
#include "tools/plan_tools.h"
#include "tools/skill_tool.h"
#include "tools/sub_agent_tool.h"
#include "tools/todo_tool.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using testing_support::TempWorkspace;

Json todos(std::initializer_list<std::pair<const char*, const char*>> items) {
  Json list = Json::array();
  for (const auto& [content, status] : items) list.push_back({{"content", content}, {"status", status}});
  return Json{{"todos", list}};
}

// The error cases also pin the order of checks. An empty content is reported before a bad status
// on the same item. An empty content on item two wins over a bad status on item three. A bad
// status wins over a second in_progress item, so statuses are checked before the in_progress
// count. Status names are matched case-sensitively, so "Pending" is refused.
TEST(TodoWriteTool, RendersOrRefusesTheChecklist) {
  struct Case {
    Json arguments;
    bool ok;
    std::string text;  // the output, or the error
  };
  std::vector<Case> cases = {
      {todos({{"a", "completed"}, {"b", "in_progress"}, {"c", "pending"}}), true, "- [x] a\n- [ ] b\n- [ ] c"},
      {todos({}), true, ""},
      {todos({{"only", "pending"}}), true, "- [ ] only"},
      {todos({{"a", "in_progress"}, {"b", "in_progress"}}), false,
       "Error: todo_write allows at most one in_progress item"},
      {todos({{"a", "done"}}), false, "Error: invalid todo status: done"},
      {todos({{"a", "Pending"}}), false, "Error: invalid todo status: Pending"},
      {todos({{"", "bogus"}}), false, "Error: todo item content is required"},
      {todos({{"a", "pending"}, {"", "pending"}, {"c", "bogus"}}), false, "Error: todo item content is required"},
      {todos({{"a", "bogus"}, {"b", "in_progress"}, {"c", "in_progress"}}), false, "Error: invalid todo status: bogus"},
      {Json::object(), false, "missing field `todos`"},
      {Json{{"todos", "a"}}, false, "invalid type: string \"a\", expected a sequence"},
      {Json{{"todos", Json::array({{{"content", "a"}}})}}, false, "missing field `status`"},
      {Json{{"todos", Json::array({{{"status", "pending"}}})}}, false, "missing field `content`"},
      {Json{{"todos", Json::array({{{"content", 1}, {"status", "pending"}}})}}, false,
       "invalid type: integer `1`, expected a string"},
      {Json{{"todos", Json::array({"a"})}}, false, "invalid type: string \"a\", expected struct TodoArg"},
  };
  // One tool object serves every case; the empty list expecting "" right after a three-item list
  // shows that nothing carries from one call into the next.
  TodoWriteTool tool;
  for (const auto& c : cases) {
    auto out = tool.execute(c.arguments, ToolContext{});
    // Asserting on ok() first means out-> or out.error() is read only on the side the result
    // actually holds; dump() names the failing case.
    ASSERT_EQ(out.ok(), c.ok) << c.arguments.dump();
    EXPECT_EQ(c.ok ? out->output : out.error(), c.text) << c.arguments.dump();
  }
}

// The draft path lies outside the workspace root, and the final check confirms that neither tool
// creates it, even with arguments it does not expect.
TEST(PlanTools, AnswerEmptyAndTouchNothing) {
  TempWorkspace ws;
  ToolContext context = ws.context();
  context.plan_draft = (ws.outside() / "plan.draft").string();
  PlanConfirmTool confirm;
  PlanClearTool clear;
  // The casts give the initializer list one element type, so both tools are called through the
  // Tool base interface.
  for (const Tool* tool : {static_cast<const Tool*>(&confirm), static_cast<const Tool*>(&clear)}) {
    auto out = tool->execute(Json{{"anything", 1}}, context);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->output, "");
    EXPECT_EQ(out->display, "");
    EXPECT_FALSE(out->exit_code.has_value());
  }
  EXPECT_FALSE(fs::exists(context.plan_draft));
}

// Each test gets a fresh TempWorkspace, so skill files written by one test are never seen by
// another.
class SkillToolTest : public ::testing::Test {
 protected:
  TempWorkspace ws_;
  SkillTool tool_;
};

// The name is trimmed before lookup. Built-in output is a two-line header naming the skill and
// "<built-in>", a blank line, then the stored content unchanged.
TEST_F(SkillToolTest, BuiltInSkillWithSurroundingSpaces) {
  auto out = tool_.execute(Json{{"name", "  tdd "}}, ws_.context());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->output.starts_with("Skill: tdd\nBase directory: <built-in>\n\n---\nname: tdd")) << out->output;
  EXPECT_EQ(out->output, "Skill: tdd\nBase directory: <built-in>\n\n" + find_builtin_skill("tdd")->content);
}

// ${TAVO_SKILL_DIR} is replaced by the skill's own directory, which also fills the Base directory
// line; the front matter stays in the output.
TEST_F(SkillToolTest, FileSkillWithItsDirectoryFilledIn) {
  ws_.write(".claude/skills/deploy/SKILL.md", "---\nname: deploy\n---\nrun ${TAVO_SKILL_DIR}/go.sh\n");
  auto out = tool_.execute(Json{{"name", "deploy"}}, ws_.context());
  ASSERT_TRUE(out.ok()) << out.error();
  std::string dir = ws_.root().string() + "/.claude/skills/deploy";
  EXPECT_EQ(out->output, "Skill: deploy\nBase directory: " + dir + "\n\n---\nname: deploy\n---\nrun " + dir + "/go.sh\n");
}

// The home copy is used only while no workspace copy exists. Once skills/notes/SKILL.md appears
// under the root, the same call returns it instead. The workspace file sits under "skills/" rather
// than ".claude/skills/", so that location is searched as well.
TEST_F(SkillToolTest, HomeSkillIsFoundAfterTheWorkspace) {
  ToolContext context = ws_.context();
  ws_.write(fs::path(context.home) / ".claude/skills/notes/SKILL.md", "home notes\n");
  auto out = tool_.execute(Json{{"name", "notes"}}, context);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->output.ends_with("\n\nhome notes\n"));
  ws_.write("skills/notes/SKILL.md", "workspace notes\n");
  auto again = tool_.execute(Json{{"name", "notes"}}, context);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->output.ends_with("\n\nworkspace notes\n"));
}

TEST_F(SkillToolTest, BuiltInSkillWinsOverAFileSkillOfTheSameName) {
  ws_.write(".claude/skills/tdd/SKILL.md", "my own tdd\n");
  auto out = tool_.execute(Json{{"name", "tdd"}}, ws_.context());
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->output.starts_with("Skill: tdd\nBase directory: <built-in>\n\n"));
  EXPECT_EQ(out->output.find("my own tdd"), std::string::npos);
}

// A whitespace-only name has its own message, and other misses quote the trimmed name. Lookup is
// case-sensitive, and a path-like name is reported as not found.
TEST_F(SkillToolTest, Errors) {
  struct Case {
    Json arguments;
    std::string error;
  };
  std::vector<Case> cases = {
      {Json{{"name", "   "}}, "Error: no skill name provided"},
      {Json{{"name", " nowhere "}}, "Error: skill not found: nowhere"},
      {Json{{"name", "TDD"}}, "Error: skill not found: TDD"},
      {Json{{"name", "../../etc"}}, "Error: skill not found: ../../etc"},
      {Json::object(), "missing field `name`"},
  };
  for (const auto& c : cases) {
    auto out = tool_.execute(c.arguments, ws_.context());
    ASSERT_FALSE(out.ok()) << c.arguments.dump();
    EXPECT_EQ(out.error(), c.error);
  }
}

TEST(SubAgentTool, ChecksTheCallAndLeavesTheAnswerToTheSubAgent) {
  SubAgentTool tool;
  ToolContext context;
  auto valid = tool.execute(Json{{"prompt", "summarise the repo"}}, context);
  ASSERT_TRUE(valid.ok());
  EXPECT_EQ(valid->output, "");
  EXPECT_EQ(valid->display, "");
  EXPECT_FALSE(valid->exit_code.has_value());

  auto blank = tool.execute(Json{{"prompt", " \t\n"}}, context);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "Error: sub-agent prompt is required");
  auto missing = tool.execute(Json{{"description", "d"}}, context);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `prompt`");

  // The disabled switch is honoured even with empty arguments, and it returns a successful result
  // with the refusal as output rather than an error, so it is checked before the prompt is
  // decoded.
  context.disable_sub_agent = true;
  auto disabled = tool.execute(Json::object(), context);
  ASSERT_TRUE(disabled.ok());
  EXPECT_EQ(disabled->output, "Error: SubAgent is disabled by configuration.");
}

}  // namespace
}  // namespace tavo
