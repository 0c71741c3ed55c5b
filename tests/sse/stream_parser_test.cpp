/*
 * Tests the stream parser without the decoder. read_sse_lines takes a whole body, sends events to
 * a handler and returns the first error. parse_sse_line feeds one line into a StreamParser whose
 * fields the tests then inspect, and finish_stream closes the body. The table covers text and
 * reasoning, tool call assembly and repair, usage arithmetic, endings, RETRY, API errors, ignored
 * line shapes, UTF-16 surrogates split across pieces and invalid input. Where an error is
 * returned, the events sent before it are kept.
 */
#include "sse/stream_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "event_helpers.h"

namespace tavo {
namespace {

using Events = std::vector<StreamEvent>;

std::string content(const std::string& piece) {
  // No blank line follows here; the parser acts on each data line by itself.
  return data_line(R"({"choices":[{"delta":{"content":)" + Json(piece).dump() + "}}]}");
}
std::string finish(const std::string& reason) {
  // reason is pasted in unescaped, so finish("null") sends the string "null", not JSON null.
  return data_line(R"({"choices":[{"delta":{},"finish_reason":")" + reason + R"("}]})");
}
// An empty id or name leaves that key out, as the later fragments of a call do; arguments is
// always present, even when empty.
std::string tool_fragment(int index, const std::string& id, const std::string& name,
                          const std::string& args) {
  Json call = {{"index", index}, {"function", Json::object()}};
  if (!id.empty()) call["id"] = id;
  if (!name.empty()) call["function"]["name"] = name;
  call["function"]["arguments"] = args;
  return data_line(Json{{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}.dump());
}
// Only one line feed; read_sse_lines needs no blank line after it.
const std::string kDone = "data: [DONE]\n";

// One table row: a body given to read_sse_lines in one piece, the events expected in order, and
// the error it must return, if any.
struct StreamCase {
  const char* label;
  std::string body;
  Events events;
  std::string error = {};  // exact; a trailing '*' makes it a prefix
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.label; }

class ReadSseLinesTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ReadSseLinesTest, ProducesEvents) {
  const StreamCase& c = GetParam();
  EventCollector out;
  // The whole body goes in at once, so chunking plays no part here.
  auto result = read_sse_lines(c.body, out.handler());
  // Events are compared even when an error is expected, which checks what was sent before it.
  EXPECT_EQ(out.events, c.events);
  if (c.error.empty()) {
    EXPECT_TRUE(result.ok()) << result.error();
  } else {
    ASSERT_FALSE(result.ok());
    // "parse tool call Bash input: parse tool input: *" matches any message starting with the text
    // before the '*'.
    if (c.error.back() == '*') {
      EXPECT_TRUE(result.error().starts_with(c.error.substr(0, c.error.size() - 1)))
          << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// Text: leading CR and LF are dropped until some text has been sent. So "\n\nHello" gives "Hello",
// and a first piece of only line breaks sends nothing, leaving "\r\nX" to give "X". A later "\n"
// is sent as is, and an empty piece never is. Reasoning keeps its line breaks. reasoning_content
// wins over reasoning, an empty one sends nothing, and a null reasoning_content keeps reasoning on
// that line from being sent.
INSTANTIATE_TEST_SUITE_P(
    Streams, ReadSseLinesTest,
    ::testing::Values(
        StreamCase{"plain_answer",
                   content("Hel") + content("lo") +
                       data_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}],)"
                                 R"("usage":{"prompt_tokens":10,"completion_tokens":2}})") +
                       kDone,
                   {text_event("Hel"), text_event("lo"), usage_event(10, 2, 0), stop_event("stop")}},
        StreamCase{"answer_never_starts_with_blank_lines",
                   content("\n\nHello") + content("\n") + content("") + content("x") + finish("stop") + kDone,
                   {text_event("Hello"), text_event("\n"), text_event("x"), usage_event(0, 0, 0),
                    stop_event("stop")}},
        StreamCase{"first_piece_only_line_break_sends_nothing",
                   content("\n") + content("\r\nX") + finish("stop") + kDone,
                   {text_event("X"), usage_event(0, 0, 0), stop_event("stop")}},
        StreamCase{"reasoning",
                   data_line(R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"hidden"}}]})") +
                       data_line(R"({"choices":[{"delta":{"reasoning":"\n\nvia reasoning"}}]})") +
                       data_line(R"({"choices":[{"delta":{"reasoning_content":"rc","reasoning":"no"}}]})") +
                       data_line(R"({"choices":[{"delta":{"reasoning_content":""}}]})") + finish("stop") + kDone,
                   {thinking_event("\n\nvia reasoning"), thinking_event("rc"), usage_event(0, 0, 0),
                    stop_event("stop")}},
        StreamCase{"tool_calls_assembled_by_index",
                   tool_fragment(0, "c0", "Read", R"({"pa)") +
                       tool_fragment(1, "c1", "Bash", R"({"command":)") +
                       tool_fragment(0, "", "", R"(th":"a.txt"})") +
                       tool_fragment(1, "", "", R"("ls"})") + finish("tool_calls") + kDone,
                   {tool_event("Read", "c0", R"({"path":"a.txt"})"),
                    tool_event("Bash", "c1", R"({"command":"ls"})"), usage_event(0, 0, 0),
                    stop_event("tool_calls")}},
        StreamCase{"tool_calls_sent_at_done_without_tool_calls_finish",
                   tool_fragment(1, "c1", "Bash", R"({"command":"ls"})") +
                       tool_fragment(0, "c0", "Read", R"({"path":"x"})") + kDone,
                   {tool_event("Read", "c0", R"({"path":"x"})"),
                    tool_event("Bash", "c1", R"({"command":"ls"})"), usage_event(0, 0, 0),
                    stop_event("done")}},
        StreamCase{"empty_arguments_never_sent",
                   tool_fragment(0, "c0", "Read", "") + finish("tool_calls") + kDone,
                   {usage_event(0, 0, 0), stop_event("tool_calls")}},
        StreamCase{"later_fragments_start_a_new_call",
                   tool_fragment(0, "c0", "Read", R"({"path":"a"})") + finish("tool_calls") +
                       tool_fragment(0, "", "", R"({"path":"b"})") + kDone,
                   {tool_event("Read", "c0", R"({"path":"a"})"),
                    tool_event("Read", "c0", R"({"path":"b"})"), usage_event(0, 0, 0),
                    stop_event("tool_calls")}},
        StreamCase{"odd_indexes_count_as_zero",
                   data_line(R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"Read","arguments":"{\"pa"}}]}}]})") +
                       data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":1.5,"function":{"arguments":"th\":"}}]}}]})") +
                       data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":99999999999999999999,"function":{"arguments":"\"z\"}"}}]}}]})") +
                       finish("tool_calls") + kDone,
                   {tool_event("Read", "a", R"({"path":"z"})"), usage_event(0, 0, 0),
                    stop_event("tool_calls")}},
        StreamCase{"broken_arguments_repaired",
                   tool_fragment(0, "c0", "Read", R"({"path": "a.txt",})") + finish("tool_calls") + kDone,
                   {tool_event("Read", "c0", R"({"path":"a.txt"})"), usage_event(0, 0, 0),
                    stop_event("tool_calls")}},
        StreamCase{"cut_off_arguments_marked",
                   tool_fragment(0, "c0", "Bash", R"({"command": "rm -rf /tm)") + kDone,
                   {tool_event("Bash", "c0", R"({"command":"rm -rf /tm"})", true),
                    usage_event(0, 0, 0), stop_event("done")}},
        StreamCase{"unrepairable_arguments",
                   content("a") + tool_fragment(0, "c0", "Bash", "]") + finish("tool_calls") + kDone,
                   {text_event("a")},
                   "parse tool call Bash input: parse tool input: *"},
        StreamCase{"arguments_not_an_object",
                   tool_fragment(0, "c0", "Bash", "[1]") + finish("tool_calls"), {},
                   "parse tool call Bash input: tool input must be object"},
        StreamCase{"invalid_todo_list",
                   tool_fragment(0, "c0", "TodoWrite", R"({"todos":[{"content":"a","status":"x"}]})") + kDone,
                   {}, "parse tool call TodoWrite input: Error: invalid todo status: x"},
        StreamCase{"usage_with_cached_tokens",
                   data_line(R"({"choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":50,)"
                             R"("prompt_tokens_details":{"cached_tokens":400}}})") + finish("stop") + kDone,
                   {usage_event(600, 50, 400), stop_event("stop")}},
        StreamCase{"top_level_cached_tokens_win",
                   data_line(R"({"usage":{"prompt_tokens":1000,"cached_tokens":100,)"
                             R"("prompt_tokens_details":{"cached_tokens":400}}})") + finish("stop") + kDone,
                   {usage_event(900, 0, 100), stop_event("stop")}},
        StreamCase{"usage_overwritten_not_added",
                   data_line(R"({"usage":{"prompt_tokens":10,"completion_tokens":1,"cached_tokens":2}})") +
                       data_line(R"({"usage":{"prompt_tokens":20,"completion_tokens":3}})") + finish("stop") + kDone,
                   {usage_event(18, 3, 2), stop_event("stop")}},
        StreamCase{"usage_never_wraps",
                   data_line(R"({"usage":{"prompt_tokens":100,"cached_tokens":400,"completion_tokens":-5}})") +
                       finish("stop") + kDone,
                   {usage_event(0, 0, 400), stop_event("stop")}},
        StreamCase{"usage_extremes",
                   data_line(R"({"usage":{"prompt_tokens":-9223372036854775808,"cached_tokens":9223372036854775807}})") +
                       data_line(R"({"usage":{"completion_tokens":7}})") +
                       data_line(R"({"usage":{"completion_tokens":18446744073709551615,"prompt_tokens":3.5}})") +
                       finish("stop") + kDone,
                   {usage_event(0, 7, 9223372036854775807ull), stop_event("stop")}},
        StreamCase{"negative_cached_counts_as_zero",
                   data_line(R"({"usage":{"prompt_tokens":9223372036854775807,"cached_tokens":-1}})") +
                       finish("stop") + kDone,
                   {usage_event(9223372036854775807ull, 0, 0), stop_event("stop")}},
        StreamCase{"finish_without_done",
                   content("hi") + finish("length"),
                   {text_event("hi"), usage_event(0, 0, 0), stop_event("length")}},
        StreamCase{"no_finish_no_done",
                   content("hi") + tool_fragment(0, "c0", "Read", R"({"path":"a"})"),
                   {text_event("hi")},
                   "stream ended before finish_reason"},
        StreamCase{"finish_reason_null_text_and_json_null_ignored",
                   finish("length") + finish("null") + finish("") +
                       data_line(R"({"choices":[{"delta":{},"finish_reason":null}]})") + kDone,
                   {usage_event(0, 0, 0), stop_event("length")}},
        StreamCase{"done_without_finish_reason",
                   content("x") + kDone,
                   {text_event("x"), usage_event(0, 0, 0), stop_event("done")}},
        StreamCase{"retry_forgets_everything",
                   content("\nA") + tool_fragment(0, "c0", "Read", R"({"path":"a"})") +
                       data_line(R"({"usage":{"prompt_tokens":10,"completion_tokens":4}})") + finish("length") +
                       "RETRY:\n" + content("\n\nB") + finish("stop") + kDone,
                   {text_event("A"), retry_event(), text_event("B"), usage_event(0, 0, 0),
                    stop_event("stop")}},
        StreamCase{"retry_with_carriage_return",
                   content("A") + "RETRY:\r\n" + finish("stop") + kDone,
                   {text_event("A"), retry_event(), usage_event(0, 0, 0), stop_event("stop")}},
        StreamCase{"api_error_skips_rest_of_line",
                   data_line(R"({"error":{"message":"overloaded"},"choices":[{"delta":{"content":"X"}}]})") +
                       data_line(R"({"error":"plain","choices":[{"delta":{"content":"Y"}}]})") +
                       data_line(R"({"error":{"code":1},"choices":[{"delta":{"content":"Z"}}]})") +
                       finish("stop") + kDone,
                   {api_error_event("overloaded"), text_event("Y"), text_event("Z"),
                    usage_event(0, 0, 0), stop_event("stop")}},
        StreamCase{"done_with_crlf_ends_reading",
                   content("a") + finish("stop") + "data: [DONE]\r\n" + content("after"),
                   {text_event("a"), usage_event(0, 0, 0), stop_event("stop")}},
        StreamCase{"done_with_trailing_blank_is_json",
                   content("a") + finish("stop") + "data: [DONE] \n",
                   {text_event("a")}, "parse error at line 1, column *"},
        StreamCase{"done_without_final_line_feed",
                   content("a") + finish("stop") + "data: [DONE]",
                   {text_event("a"), usage_event(0, 0, 0), stop_event("stop")}},
        StreamCase{"other_lines_ignored",
                   ": keep-alive\n" + std::string("event: message\n") + "\n" +
                       R"(data:{"choices":[{"delta":{"content":"no blank"}}]})" + "\n" + "data\n" +
                       "id: 5\n" + content("ok") + finish("stop") + kDone,
                   {text_event("ok"), usage_event(0, 0, 0), stop_event("stop")}},
        StreamCase{"only_first_choice_and_odd_shapes",
                   data_line(R"({"choices":[{"delta":{"content":"1"}},{"delta":{"content":"2"}}]})") +
                       data_line(R"({"choices":{"delta":{"content":"3"}}})") +
                       data_line(R"({"choices":[{"delta":"text"}]})") +
                       data_line(R"({"choices":[{"delta":{"content":5,"tool_calls":[]}}]})") +
                       data_line(R"([1,2])") + data_line("7") + finish("stop") + kDone,
                   {text_event("1"), usage_event(0, 0, 0), stop_event("stop")}},
        StreamCase{"malformed_line_stops_the_reader",
                   content("a") + data_line("{not json") + content("b") + finish("stop") + kDone,
                   {text_event("a")}, "parse error at line 1, column *"},
        StreamCase{"empty_payload_fails", "data: \n" + finish("stop"), {}, "parse error at line 1, column *"},
        StreamCase{"too_deep_is_an_error",
                   data_line(std::string(5000, '[') + std::string(5000, ']')) + finish("stop"), {},
                   "JSON nested deeper than 128 levels"},
        // A server that cuts text between the two UTF-16 halves of a character: the high
        // surrogate ending one piece joins the low one starting the next piece of the same
        // text; a surrogate left alone becomes U+FFFD; nothing around it is lost.
        StreamCase{"surrogate_pair_across_pieces",
                   data_line(R"({"choices":[{"delta":{"content":"abcd\ud83c"}}]})") +
                       data_line(R"({"choices":[{"delta":{"content":"\udf89efgh"}}]})") + finish("stop") + kDone,
                   {text_event("abcd"), text_event("\xF0\x9F\x8E\x89" "efgh"), usage_event(0, 0, 0),
                    stop_event("stop")}},
        StreamCase{"surrogate_alone_only_piece",
                   data_line(R"({"choices":[{"delta":{"content":"\uD83C"}}]})") +
                       data_line(R"({"choices":[{"delta":{"content":"\uDF89"}}]})") +
                       data_line(R"({"choices":[{"delta":{"content":"\ud83c"}}]})") + finish("stop") + kDone,
                   {text_event("\xF0\x9F\x8E\x89"), text_event("\xEF\xBF\xBD"), usage_event(0, 0, 0),
                    stop_event("stop")}},
        StreamCase{"surrogates_left_alone",
                   data_line(R"({"choices":[{"delta":{"content":"ab\ud83c"}}]})") + content("cd") +
                       data_line(R"({"choices":[{"delta":{"content":"\udf89x\ud83cy\udf89\ud83c\ud83c"}}]})") +
                       data_line(R"({"choices":[{"delta":{"content":"z"}}]})") + finish("stop") + kDone,
                   {text_event("ab"), text_event("\xEF\xBF\xBD" "cd"),
                    text_event("\xEF\xBF\xBDx\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD"),
                    text_event("\xEF\xBF\xBDz"), usage_event(0, 0, 0), stop_event("stop")}},
        StreamCase{"texts_kept_apart",
                   data_line(R"({"choices":[{"delta":{"reasoning_content":"r\ud83c","content":"a\ud83c"}}]})") +
                       data_line(R"({"choices":[{"delta":{"reasoning_content":"\udf89s"}}]})") +
                       data_line(R"({"choices":[{"delta":{"\u0063ontent":"\udf89b"}}]})") + finish("stop") + kDone,
                   {text_event("a"), thinking_event("r"), thinking_event("\xF0\x9F\x8E\x89s"),
                    text_event("\xF0\x9F\x8E\x89" "b"), usage_event(0, 0, 0), stop_event("stop")}},
        StreamCase{"escaped_backslash_is_no_surrogate",
                   data_line(R"({"choices":[{"delta":{"content":"x\\ud83c\udf89y\\"}}]})") +
                       data_line(R"({"choices":[{"delta":{"content":"\\udf89"}}]})") + finish("stop") + kDone,
                   {text_event("x\\ud83c\xEF\xBF\xBDy\\"), text_event("\\udf89"), usage_event(0, 0, 0),
                    stop_event("stop")}},
        StreamCase{"reasoning_high_left_at_the_end",
                   data_line(R"({"choices":[{"delta":{"reasoning":"why\ud83c"}}]})") + content("ok") + finish("stop") +
                       kDone,
                   {thinking_event("why"), text_event("ok"), thinking_event("\xEF\xBF\xBD"), usage_event(0, 0, 0),
                    stop_event("stop")}},
        StreamCase{"surrogate_pair_across_argument_fragments",
                   data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"Write","arguments":"{\"content\":\"x\ud83c"}}]}}]})") +
                       data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"d","function":{"name":"Write","arguments":"{\"content\":\"\udf89"}}]}}]})") +
                       data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\udf89y\"}"}}]}}]})") +
                       data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"\ud83c"}}]}}]})") +
                       data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"\"}"}}]}}]})") +
                       finish("tool_calls") + kDone,
                   {tool_event("Write", "c", "{\"content\":\"x\xF0\x9F\x8E\x89y\"}"),
                    tool_event("Write", "d", "{\"content\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"), usage_event(0, 0, 0),
                    stop_event("tool_calls")}},
        StreamCase{"surrogate_with_a_broken_line_still_an_error",
                   data_line(R"({"choices":[{"delta":{"content":"a\ud83c"}}])") + finish("stop"), {},
                   "parse error at line 1, column *"},
        StreamCase{"invalid_utf8_refused",
                   content("a") + "data: {\"x\":\"\xff\"}\n", {text_event("a")},
                   "stream did not contain valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ParseSseLine, ReportsEndOnlyForDoneLine) {
  StreamParser parser;
  EventCollector out;
  // Any line other than "[DONE]" returns false.
  auto r1 = parse_sse_line(parser, content("a"), out.handler());
  ASSERT_TRUE(r1.ok());
  EXPECT_FALSE(r1.value());
  // The "\r\n\n" after "[DONE]" still counts as its line ending.
  auto r2 = parse_sse_line(parser, "data: [DONE]\r\n\n", out.handler());
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(r2.value());
  EXPECT_TRUE(parser.done);
  EXPECT_TRUE(parser.usage_ready);
  // parse_sse_line has only recorded the ending; the Usage and Stop wait in the parser and are not
  // sent to out, as the final check shows.
  EXPECT_EQ(parser.pending_stop, std::optional<std::string>("done"));
  // Flushed already: the end of the body changes nothing and sends nothing.
  ASSERT_TRUE(finish_stream(parser, out.handler()).ok());
  EXPECT_EQ(out.events, (Events{text_event("a")}));
}

TEST(ParseSseLine, HandlerErrorStopsTheLine) {
  StreamParser parser;
  EventCollector out;
  // Refuses the first event, the text "a", so the reasoning on the same line is never offered and
  // the handler's error is returned as is.
  out.fail_at = 0;
  auto r = parse_sse_line(
      parser, data_line(R"({"choices":[{"delta":{"content":"a","reasoning_content":"r"}}]})"),
      out.handler());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "receiver closed");
  EXPECT_TRUE(out.events.empty());
}

TEST(ParseSseLine, HandlerErrorWhileEmittingKeepsTheCall) {
  StreamParser parser;
  EventCollector out;
  // The fragment line sends nothing, so the first event offered is the tool call at the finish
  // reason.
  out.fail_at = 0;
  ASSERT_TRUE(parse_sse_line(parser, tool_fragment(0, "c0", "Read", R"({"path":"a"})"), out.handler()).ok());
  auto r = parse_sse_line(parser, finish("tool_calls"), out.handler());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "receiver closed");
  // The refused call stays in partial_tool_calls with its full arguments.
  EXPECT_EQ(parser.partial_tool_calls.at(0).arguments, R"({"path":"a"})");
}

TEST(ParseSseLine, RetryRestoresNewState) {
  StreamParser parser;
  EventCollector out;
  // A complete answer up to "[DONE]", with a call at index 3, so the reset has every field set to
  // clear.
  for (const std::string& line :
       {content("a"), tool_fragment(3, "c", "Read", "{"),
        data_line(R"({"usage":{"prompt_tokens":5,"completion_tokens":1,"cached_tokens":1}})"),
        finish("stop"), kDone}) {
    ASSERT_TRUE(parse_sse_line(parser, line, out.handler()).ok());
  }
  // "RETRY:" with no line ending is still recognised.
  ASSERT_TRUE(parse_sse_line(parser, "RETRY:", out.handler()).ok());
  EXPECT_FALSE(parser.usage_ready);
  EXPECT_FALSE(parser.done);
  EXPECT_FALSE(parser.text_started);
  EXPECT_FALSE(parser.pending_stop.has_value());
  EXPECT_TRUE(parser.finish_reason.empty());
  EXPECT_TRUE(parser.partial_tool_calls.empty());
  EXPECT_EQ(parser.input_count, 0);
  EXPECT_EQ(parser.output_count, 0);
  EXPECT_EQ(parser.cached_count, 0);
  EXPECT_EQ(out.events.back(), retry_event());
}

TEST(ReadSseLines, HandlerErrorOnClosingEventsIsReturned) {
  EventCollector out;
  out.fail_at = 1;  // the Usage after the text
  auto r = read_sse_lines(content("a") + finish("stop") + kDone, out.handler());
  // The handler's error on the Usage sent at "[DONE]" is returned as is, and Stop is never sent.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "receiver closed");
  EXPECT_EQ(out.events, (Events{text_event("a")}));
}

}  // namespace
}  // namespace tavo
