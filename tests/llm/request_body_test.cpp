/*
 * Checks build_request_body, which turns stored conversation messages and tool definitions into
 * the JSON body of a chat request. The parameterised cases pass stored messages, one JSON text per
 * entry, through wire_messages and compare the resulting "messages" array as compact JSON. The
 * other tests cover the top-level keys, the optional system message, tool conversion, a max_tokens
 * with its top bit set, and invalid UTF-8. Expected texts list object keys in sorted order, as the
 * dumped JSON does.
 */
#include "llm/request_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo {
namespace {

// Records a parse failure on the test but carries on, returning a default Json so the test reaches
// its own checks.
Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : Json();
}

std::vector<Json> parse_lines(const std::vector<std::string>& lines) {
  std::vector<Json> out;
  for (const auto& line : lines) out.push_back(parse(line));
  return out;
}

// The "messages" of the body built from `stored` without a system prompt, as compact JSON.
std::string wire_messages(const std::vector<std::string>& stored) {
  // Uses model "m", no tools, an empty system prompt and max_tokens 1. The body is parsed again
  // and only its messages are dumped, so key order follows dump_json.
  auto body = build_request_body("m", parse_lines(stored), {}, "", 1);
  EXPECT_TRUE(body.ok());
  return dump_json(parse(body.value())["messages"]);
}

struct ConversionCase {
  const char* name;
  std::vector<std::string> stored;
  std::string expected_messages;
};

class MessageConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(MessageConversion, ProducesTheWireMessages) {
  EXPECT_EQ(wire_messages(GetParam().stored), GetParam().expected_messages);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MessageConversion,
    ::testing::Values(
        ConversionCase{"ThinkingTextsAndOneAnsweredCall",
                       {R"({"role":"assistant","content":[{"type":"thinking","thinking":"a"},{"type":"text","text":"x"},)"
                        R"({"type":"thinking","thinking":"b"},{"type":"text","text":"y"},)"
                        R"({"type":"tool_use","id":"c1","name":"Read","input":{"path":"f","n":1}}]})",
                        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"ok"}]})"},
                       R"([{"content":"xy","reasoning_content":"ab","role":"assistant","tool_calls":[)"
                       R"({"function":{"arguments":"{\"n\":1,\"path\":\"f\"}","name":"Read"},"id":"c1","type":"function"}]},)"
                       R"({"content":"ok","role":"tool","tool_call_id":"c1"}])"},
        ConversionCase{"OnlyUnansweredCallKeepsEmptyTexts",
                       {R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"Bash","input":{}}]})"},
                       R"([{"content":"","reasoning_content":"","role":"assistant"}])"},
        ConversionCase{"OnlySecondOfTwoCallsAnswered",
                       {R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"A","input":{}},)"
                        R"({"type":"tool_use","id":"c2","name":"B","input":{}}]})",
                        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":"r"}]})"},
                       R"([{"content":"","reasoning_content":"","role":"assistant","tool_calls":[)"
                       R"({"function":{"arguments":"{}","name":"B"},"id":"c2","type":"function"}]},)"
                       R"({"content":"r","role":"tool","tool_call_id":"c2"}])"},
        ConversionCase{"AnswerBeforeTheCallDoesNotCount",
                       {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c9","content":"early"}]})",
                        R"({"role":"assistant","content":[{"type":"tool_use","id":"c9","name":"A"}]})"},
                       R"([{"content":"early","role":"tool","tool_call_id":"c9"},)"
                       R"({"content":"","reasoning_content":"","role":"assistant"}])"},
        // Ids repeat across answers: the second answer's call has no results after it.
        ConversionCase{"RepeatedIdAnsweredOnlyTheFirstTime",
                       {R"({"role":"assistant","content":[{"type":"tool_use","id":"s0","name":"A","input":{}}]})",
                        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"s0","content":"r"}]})",
                        R"({"role":"user","content":"next"})",
                        R"({"role":"assistant","content":[{"type":"text","text":"t"},{"type":"tool_use","id":"s0","name":"A"}]})",
                        R"({"role":"user","content":"again"})"},
                       R"([{"content":"","reasoning_content":"","role":"assistant","tool_calls":[)"
                       R"({"function":{"arguments":"{}","name":"A"},"id":"s0","type":"function"}]},)"
                       R"({"content":"r","role":"tool","tool_call_id":"s0"},{"content":"next","role":"user"},)"
                       R"({"content":"t","reasoning_content":"","role":"assistant"},{"content":"again","role":"user"}])"},
        // Only the run of results right after the call answers it; a later one does not.
        ConversionCase{"ResultAfterAnotherMessageDoesNotCount",
                       {R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"A","input":{}}]})",
                        R"({"role":"user","content":"note"})",
                        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"late"}]})"},
                       R"([{"content":"","reasoning_content":"","role":"assistant"},{"content":"note","role":"user"},)"
                       R"({"content":"late","role":"tool","tool_call_id":"c1"}])"},
        // Results in several messages and stored tool messages all belong to the run; one
        // answer serves one call of a repeated id.
        ConversionCase{"RunOfResultsAnswersEachCallOnce",
                       {R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"A","input":{}},)"
                        R"({"type":"tool_use","id":"a","name":"A","input":{}},{"type":"tool_use","id":"b","name":"B","input":{}},)"
                        R"({"type":"tool_use","id":"c","name":"C","input":{}}]})",
                        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"}]})",
                        R"({"role":"tool","tool_call_id":"c","content":"3"})"},
                       R"([{"content":"","reasoning_content":"","role":"assistant","tool_calls":[)"
                       R"({"function":{"arguments":"{}","name":"A"},"id":"a","type":"function"},)"
                       R"({"function":{"arguments":"{}","name":"C"},"id":"c","type":"function"}]},)"
                       R"({"content":"1","role":"tool","tool_call_id":"a"},{"content":"3","role":"tool","tool_call_id":"c"}])"},
        ConversionCase{"TwoResultsAndATextBlockLoseTheText",
                       {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"},)"
                        R"({"type":"text","text":"lost"},{"type":"tool_result","tool_use_id":"b","content":"2"}]})"},
                       R"([{"content":"1","role":"tool","tool_call_id":"a"},{"content":"2","role":"tool","tool_call_id":"b"}])"},
        ConversionCase{"ResultContentAsBlocksBecomesEmpty",
                       {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"t"}]}]})"},
                       R"([{"content":"","role":"tool","tool_call_id":"a"}])"},
        ConversionCase{"UserArrayWithoutResultsCopiedUnchanged",
                       {R"({"role":"user","content":[{"type":"text","text":"hi"}],"extra":1})"},
                       R"([{"content":[{"text":"hi","type":"text"}],"extra":1,"role":"user"}])"},
        ConversionCase{"PlainTextsCopiedUnchanged",
                       {R"({"role":"user","content":"hello"})", R"({"role":"assistant","content":"plain"})"},
                       R"([{"content":"hello","role":"user"},{"content":"plain","role":"assistant"}])"},
        ConversionCase{"NullInputAndMissingIdAndName",
                       {R"({"role":"assistant","content":[{"type":"tool_use","input":null},{"type":"other"},7,)"
                        R"({"type":"text","text":5}]})",
                        R"({"role":"user","content":[{"type":"tool_result","content":"r"}]})"},
                       R"([{"content":"","reasoning_content":"","role":"assistant","tool_calls":[)"
                       R"({"function":{"arguments":"null","name":""},"id":"","type":"function"}]},)"
                       R"({"content":"r","role":"tool","tool_call_id":""}])"},
        ConversionCase{"CopiedAssistantWithUnansweredCallsLosesThem",
                       {R"({"role":"assistant","content":"t","tool_calls":[{"id":"x"},{"id":"y"}]})",
                        R"({"role":"tool","tool_call_id":"y","content":"r"})",
                        R"({"role":"assistant","content":"t","tool_calls":[{"id":"z"}]})",
                        R"({"role":"assistant","content":"t","tool_calls":[]})"},
                       R"([{"content":"t","role":"assistant","tool_calls":[{"id":"y"}]},)"
                       R"({"content":"r","role":"tool","tool_call_id":"y"},)"
                       R"({"content":"t","role":"assistant"},{"content":"t","role":"assistant","tool_calls":[]}])"},
        ConversionCase{"OddShapesCopied",
                       {R"("just text")", R"({"content":[1,2]})", R"({"role":"system","content":[{"type":"tool_result"}]})"},
                       R"(["just text",{"content":[1,2]},{"content":[{"type":"tool_result"}],"role":"system"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

// The body's keys come out in sorted order and the system prompt is sent first as a "system"
// message. reasoning_effort "max" and stream true appear although neither is passed in.
TEST(RequestBody, KeysInOrderAndSystemMessageFirst) {
  auto body = build_request_body("deepseek-v4-flash", parse_lines({R"({"role":"user","content":"hi"})"}), {},
                                 "be brief", 81920);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body.value(),
            R"({"max_tokens":81920,"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],)"
            R"("model":"deepseek-v4-flash","reasoning_effort":"max","stream":true})");
}

TEST(RequestBody, EmptySystemPromptSendsNoSystemMessage) {
  auto body = build_request_body("m", parse_lines({R"({"role":"user","content":"hi"})"}), {}, "", 5);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(parse(body.value())["messages"], parse(R"([{"content":"hi","role":"user"}])"));
}

// A definition with name, description and input_schema is wrapped as a function, and one already
// typed "function" is copied. parameters is used when input_schema is missing, and input_schema
// wins when both are present. A missing name or description becomes "" and a missing schema
// becomes {}, and type "other" is converted like an untyped definition.
TEST(RequestBody, ToolsConvertedOrCopied) {
  std::vector<Json> tools = parse_lines({
      R"({"name":"Read","description":"reads","input_schema":{"type":"object","properties":{}}})",
      R"({"type":"function","function":{"name":"Keep","whatever":true}})",
      R"({"name":"P","parameters":{"type":"object"}})",
      R"({"input_schema":{"a":1},"parameters":{"b":2}})",
      R"({"type":"other","name":"Q"})",
  });
  auto body = build_request_body("m", {}, tools, "", 1);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(dump_json(parse(body.value())["tools"]),
            R"([{"function":{"description":"reads","name":"Read","parameters":{"properties":{},"type":"object"}},"type":"function"},)"
            R"({"function":{"name":"Keep","whatever":true},"type":"function"},)"
            R"({"function":{"description":"","name":"P","parameters":{"type":"object"}},"type":"function"},)"
            R"({"function":{"description":"","name":"","parameters":{"a":1}},"type":"function"},)"
            R"({"function":{"description":"","name":"Q","parameters":{}},"type":"function"}])");
}

TEST(RequestBody, MaxTokensWithTopBitSetIsNegative) {
  // 3000000000 does not fit in int32; the cast gives 3000000000 − 4294967296 = −1294967296, and
  // the body writes that value as it is.
  const auto bits = static_cast<std::int32_t>(static_cast<std::uint32_t>(3000000000u));
  auto body = build_request_body("m", {}, {}, "", bits);
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(body.value().starts_with(R"({"max_tokens":-1294967296,"messages":[])")) << body.value();
}

TEST(RequestBody, InvalidUtf8BecomesReplacementCharacter) {
  Json message = {{"role", "user"}, {"content", std::string("a\xff" "b")}};
  auto body = build_request_body("m", {message}, {}, "", 1);
  ASSERT_TRUE(body.ok());
  // The invalid byte is replaced in the output instead of making the build fail.
  EXPECT_NE(body.value().find("a\xEF\xBF\xBD" "b"), std::string::npos);
}

}  // namespace
}  // namespace tavo
