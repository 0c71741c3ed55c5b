#include "llm/tool_use.h"

#include <gtest/gtest.h>

#include <optional>

#include <string>
#include <vector>

namespace tavo {
namespace {

using Args = std::map<std::string, std::string>;

// One successful case: the raw argument text, the expected sorted key list and the expected text
// rendering of each top-level argument.
struct InputCase {
  const char* label;
  std::string arguments;
  std::vector<std::string> keys;
  Args string_args;
};

class ToolInputTest : public ::testing::TestWithParam<InputCase> {};

// Every case in this suite parses and must never be marked as cut off.
TEST_P(ToolInputTest, RendersEveryTopLevelArgumentAsText) {
  const InputCase& c = GetParam();
  auto use = parse_tool_input("Read", "call_1", c.arguments);
  ASSERT_TRUE(use.ok()) << use.error();
  EXPECT_EQ(use->id, "call_1");
  EXPECT_EQ(use->name, "Read");
  EXPECT_TRUE(use->input.is_object());
  EXPECT_EQ(use->argument_keys, c.keys);
  EXPECT_EQ(use->string_args, c.string_args);
  EXPECT_FALSE(use->arguments_cut_off);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolInputTest,
    ::testing::Values(
        InputCase{"blank", " \t\n ", {}, {}},
        InputCase{"empty", "", {}, {}},
        InputCase{"unicode_blanks", "\xE3\x80\x80{}\xC2\xA0", {}, {}},
        InputCase{"scalars",
                  R"({"n": 3, "b": false, "z": null, "o": {"y": [1, "x"], "a": 1.5}, "s": "hi\nthere"})",
                  {"b", "n", "o", "s", "z"},
                  {{"b", "false"},
                   {"n", "3"},
                   {"o", R"({"a":1.5,"y":[1,"x"]})"},
                   {"s", "hi\nthere"},
                   {"z", "null"}}},
        InputCase{"keys_sorted", R"({"path": "a", "limit": 10, "offset": -2})",
                  {"limit", "offset", "path"},
                  {{"limit", "10"}, {"offset", "-2"}, {"path", "a"}}},
        InputCase{"text_array", R"({"list": ["a", "b"], "t": true})", {"list", "t"},
                  {{"list", R"(["a","b"])"}, {"t", "true"}}}),
    [](const auto& info) { return std::string(info.param.label); });

struct ErrorCase {
  const char* label;
  std::string name;
  std::string arguments;
  std::string error;  // exact, or a prefix when it ends with '*'
};

class ToolInputErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// A trailing '*' switches to a prefix match. The actual message must then be longer than the
// pattern, so the JSON reader's explanation has to follow the prefix.
TEST_P(ToolInputErrorTest, RefusesWithItsMessage) {
  const ErrorCase& c = GetParam();
  auto use = parse_tool_input(c.name, "id", c.arguments);
  ASSERT_FALSE(use.ok());
  if (!c.error.empty() && c.error.back() == '*') {
    EXPECT_TRUE(use.error().starts_with(c.error.substr(0, c.error.size() - 1))) << use.error();
    EXPECT_GT(use.error().size(), c.error.size()) << "the reader's message follows";
  } else {
    EXPECT_EQ(use.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolInputErrorTest,
    ::testing::Values(
        ErrorCase{"array", "Read", "[1, 2]", "tool input must be object"},
        ErrorCase{"number", "Bash", "42", "tool input must be object"},
        ErrorCase{"string", "Bash", R"("ls")", "tool input must be object"},
        ErrorCase{"not_json", "Bash", R"({"command": )", "parse tool input: *"},
        ErrorCase{"too_deep", "Bash", std::string(200, '[') + std::string(200, ']'),
                  "parse tool input: *"},
        ErrorCase{"todo_not_object", "TodoWrite", "[]", "invalid TodoWrite input: missing todos"},
        ErrorCase{"todo_missing_list", "TodoWrite", "{}", "invalid TodoWrite input: missing todos"},
        ErrorCase{"todo_list_not_array", "TodoWrite", R"({"todos": {"content": "a"}})",
                  "invalid TodoWrite input: missing todos"},
        ErrorCase{"todo_capital_status", "TodoWrite",
                  R"({"todos": [{"content": "a", "status": "PENDING"}]})",
                  "Error: invalid todo status: PENDING"},
        ErrorCase{"todo_no_status", "TodoWrite", R"({"todos": [{"content": "a"}]})",
                  "Error: invalid todo status: "},
        ErrorCase{"todo_no_content", "TodoWrite",
                  R"({"todos": [{"content": "", "status": "pending"}]})",
                  "Error: todo item content is required"},
        ErrorCase{"todo_content_not_text", "TodoWrite",
                  R"({"todos": [{"content": 5, "status": "pending"}]})",
                  "Error: todo item content is required"},
        ErrorCase{"todo_first_bad_item_decides", "TodoWrite",
                  R"({"todos": [{"content": "a", "status": "odd"}, {"status": "pending"}]})",
                  "Error: invalid todo status: odd"},
        ErrorCase{"todo_two_in_progress", "TodoWrite",
                  R"({"todos": [{"content": "a", "status": "in_progress"},
                                {"content": "b", "status": "in_progress"}]})",
                  "Error: todo_write allows at most one in_progress item"}),
    [](const auto& info) { return std::string(info.param.label); });

// Only completed items get [x]. The summary counts completed items over all items, here 1/3. The
// unrelated "extra" key is not rendered, yet the stored input is the whole parsed object
// unchanged.
TEST(TodoWriteInput, RendersChecklistAndSummaryInsteadOfArguments) {
  const std::string text = R"({"todos": [
      {"content": "read code", "status": "completed"},
      {"content": "fix bug", "status": "in_progress"},
      {"content": "test", "status": "pending"}], "extra": 1})";
  auto use = parse_tool_input("TodoWrite", "t1", text);
  ASSERT_TRUE(use.ok()) << use.error();
  EXPECT_EQ(use->argument_keys, (std::vector<std::string>{"checklist", "summary"}));
  EXPECT_EQ(use->string_args,
            (Args{{"checklist", "- [x] read code\n- [ ] fix bug\n- [ ] test"}, {"summary", "1/3"}}));
  EXPECT_EQ(use->input, Json::parse(text)) << "the input stays exactly as parsed";
}

// An empty list is valid and yields an empty checklist and a 0/0 summary.
TEST(TodoWriteInput, EmptyListGivesEmptyChecklist) {
  auto use = parse_tool_input("TodoWrite", "t1", R"({"todos": []})");
  ASSERT_TRUE(use.ok()) << use.error();
  EXPECT_EQ(use->string_args, (Args{{"checklist", ""}, {"summary", "0/0"}}));
}

TEST(TodoWriteInput, NameIsMatchedExactly) {
  // Another spelling is an ordinary tool: no list checks, arguments rendered as usual.
  auto use = parse_tool_input("todowrite", "t1", R"({"todos": 3})");
  ASSERT_TRUE(use.ok()) << use.error();
  EXPECT_EQ(use->string_args, (Args{{"todos", "3"}}));
}

// The parsed input keeps only the last of a repeated key, so the call records the repeat
// for the runner; the parse itself succeeds, for TodoWrite too.
TEST(ToolInput, RecordsTheFirstKeyGivenTwice) {
  struct Case {
    std::string name;
    std::string arguments;
    std::optional<std::string> duplicate;
  };
  const Case cases[] = {
      {"Write", R"({"path":"x.txt","content":"a","path":"y.txt"})", "path"},
      {"Bash", R"(  {"command":"true","timeout":5,"timeout":9}  )", "timeout"},
      {"TodoWrite", R"({"todos":[{"content":"a","status":"pending","content":"b"}]})", "content"},
      {"TodoWrite", R"({"todos":[{"content":"a","status":"pending"},{"content":"b","status":"pending"}]})",
       std::nullopt},
      {"Read", R"({"path":"x.txt"})", std::nullopt},
      {"Read", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto use = parse_tool_input(c.name, "id", c.arguments);
    ASSERT_TRUE(use.ok()) << c.arguments << ": " << use.error();
    EXPECT_EQ(use->duplicate_key, c.duplicate) << c.arguments;
  }
  // The rendered value follows the last occurrence, "y.txt", while duplicate_key still names the
  // key.
  auto write = parse_tool_input("Write", "id", R"({"path":"x.txt","content":"a","path":"y.txt"})");
  EXPECT_EQ(write->string_args.at("path"), "y.txt");
}

// The message keeps the reader's line, column and reason after the fixed prefix, but the
// "json.exception" identifier must not appear in it.
TEST(ToolInput, ParseErrorKeepsPositionAndReasonWithoutTheReadersId) {
  auto use = parse_tool_input("Write", "id", R"({"path":"x.txt", 12 "y"})");
  ASSERT_FALSE(use.ok());
  EXPECT_TRUE(use.error().starts_with("parse tool input: parse error at line 1, column 19: ")) << use.error();
  EXPECT_NE(use.error().find("expected string literal"), std::string::npos) << use.error();
  EXPECT_EQ(use.error().find("json.exception"), std::string::npos) << use.error();
}

}  // namespace
}  // namespace tavo
