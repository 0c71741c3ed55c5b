/*
 * Tests SseDecoder, which takes raw body chunks, cuts them into lines, passes each line to the
 * stream parser and turns each way an answer can end into events. The decode helper drives it as a
 * transport would: it feeds chunks until feed returns false, then always calls finish. The
 * parameterized suites check that chunk sizes never change the events and how "[DONE]", bad lines,
 * read errors, interrupts, a gone receiver and over-long lines end the answer. The last two tests
 * cover LineSplitter on its own.
 */
#include "sse/sse_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_helpers.h"
#include "sse/line_splitter.h"

namespace tavo {
namespace {

using Events = std::vector<StreamEvent>;

// Each data line is followed by a blank line, the SSE event separator; Json::dump quotes and
// escapes the piece.
std::string content(const std::string& piece) {
  return data_line(R"({"choices":[{"delta":{"content":)" + Json(piece).dump() + "}}]}") + "\n";
}
// 9 prompt tokens less 3 cached give the usage_event(6, 4, 3) expected throughout this file.
const std::string kStop =
    data_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":3}}})") +
    "\n";
const std::string kDone = "data: [DONE]\n\n";
// A TodoWrite call whose arguments parse only after repair (a trailing comma) and then
// fail the tool's own check (two items in progress).
const std::string kTodoTwoInProgress =
    data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t1","type":"function","function":{"name":"TodoWrite","arguments":"{\"todos\":[{\"content\":\"a\",\"status\":\"in_progress\"},{\"content\":\"b\",\"status\":\"in_progress\"},]}"}}]}}]})") +
    "\n";
const std::string kToolCallsFinish = data_line(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") + "\n";
// The same counts as kStop with an empty choices list, so it sets usage without a finish reason.
const std::string kUsageOnly =
    data_line(R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":3}}})") +
    "\n";
const std::string kTodoError = "Error: todo_write allows at most one in_progress item";
const std::string kBad = "data: {oops\n";
// The message is taken from parse_json itself, so the expected failure follows whatever text
// parse_json produces for this line.
std::string bad_line_error() { return parse_json("{oops").error(); }

// Feeds the body in chunks of `size` bytes (0: all at once), then finishes.
Events decode(const std::string& body, std::size_t size) {
  EventCollector out;
  SseDecoder decoder(out.handler());
  // Size 0 becomes one more than the body length, so the loop runs once with the whole body.
  if (size == 0) size = body.size() + 1;
  for (std::size_t pos = 0; pos < body.size(); pos += size) {
    // A false return means the decoder takes no more input, so feeding stops there.
    if (!decoder.feed(std::string_view(body).substr(pos, size))) break;
  }
  // finish is called even after a refused feed; for bodies that end without a finish reason, the
  // failure comes from here.
  decoder.finish();
  return out.events;
}

class ChunkingTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChunkingTest, EventsDoNotDependOnChunkBoundaries) {
  // Chunk sizes 1 and 2 split the multi-byte characters, the comment line and the tool arguments,
  // which span two data lines.
  const std::string body = ": hello\n\n" + content("h\xC3\xA9llo ") + content("\xE4\xB8\xAD\xE6\x96\x87") +
                           data_line(R"({"choices":[{"delta":{"reasoning_content":"why"}}]})") +
                           data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"Read","arguments":"{\"path\":"}}]}}]})") +
                           data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a\"}"}}]}}]})") +
                           kStop + kDone;
  // The tool call is sent only once complete, after the text and thinking and before Usage and
  // Stop.
  const Events expected = {text_event("h\xC3\xA9llo "), text_event("\xE4\xB8\xAD\xE6\x96\x87"),
                           thinking_event("why"), tool_event("Read", "c", R"({"path":"a"})"),
                           usage_event(6, 4, 3), stop_event("stop")};
  EXPECT_EQ(decode(body, GetParam()), expected);
}

// 0 feeds the body whole; 16384 is larger than the body, so it also arrives in one feed.
INSTANTIATE_TEST_SUITE_P(Sizes, ChunkingTest, ::testing::Values(0, 1, 2, 7, 64, 16384));

struct DecodeCase {
  const char* label;
  std::string body;
  Events events;
};

// Prints only the label, so a failure names its case.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, EndsTheAnswerAsTheTransportRequires) {
  // Chunks of 5 bytes make every case cross chunk boundaries inside lines.
  EXPECT_EQ(decode(GetParam().body, 5), GetParam().events);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A body that ends without a finish reason gets "stream ended before finish_reason" from finish.
// An unterminated last data line is never parsed, yet an unterminated "[DONE]" still ends the
// answer. Five bad lines pass and the sixth fails the answer, counted across good lines in between
// (3 + 3), so "never" is not sent. A tool input error fails the answer at once, and a failure
// after a finish reason drops that reason's usage and stop.
INSTANTIATE_TEST_SUITE_P(
    Streams, DecodeTest,
    ::testing::Values(
        DecodeCase{"done_without_line_feed_after_finish", content("a") + kStop + "data: [DONE]",
                   {text_event("a"), usage_event(6, 4, 3), stop_event("stop")}},
        DecodeCase{"done_without_line_feed_and_no_finish", content("a") + "data: [DONE]",
                   {text_event("a"), failure_event("stream ended before finish_reason")}},
        DecodeCase{"partial_last_line_never_parsed", content("a") + "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}",
                   {text_event("a"), failure_event("stream ended before finish_reason")}},
        DecodeCase{"body_ends_early", content("a"),
                   {text_event("a"), failure_event("stream ended before finish_reason")}},
        DecodeCase{"five_bad_lines_tolerated", repeat(kBad, 5) + content("a") + kStop + kDone,
                   {text_event("a"), usage_event(6, 4, 3), stop_event("stop")}},
        DecodeCase{"sixth_bad_line_fails", content("a") + repeat(kBad, 3) + content("b") + repeat(kBad, 3) +
                                               content("never") + kStop + kDone,
                   {text_event("a"), text_event("b"),
                    failure_event(bad_line_error())}},
        DecodeCase{"tool_input_error_fails_at_once",
                   data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"Bash","arguments":"[1]"}}]},"finish_reason":"tool_calls"}]})") +
                       content("never") + kDone,
                   {failure_event("parse tool call Bash input: tool input must be object")}},
        DecodeCase{"failure_after_finish_still_closes", kStop + repeat(kBad, 6) + kDone,
                   {failure_event(bad_line_error())}},
        // "[DONE]" ends the answer whatever happened on that line: a call that fails there
        // ends it with its own error, after the usage that arrived.
        DecodeCase{"done_ends_the_answer_with_the_call_error",
                   kTodoTwoInProgress + kToolCallsFinish + kUsageOnly + kDone + content("late") + kStop + kDone,
                   {usage_event(6, 4, 3), failure_event(kTodoError)}},
        DecodeCase{"done_ends_the_answer_with_the_call_error_without_finish",
                   content("a") + kTodoTwoInProgress + kUsageOnly + kDone + content("late") + repeat(kBad, 9),
                   {text_event("a"), usage_event(6, 4, 3), failure_event(kTodoError)}},
        DecodeCase{"nothing_read_after_done", content("a") + kStop + kDone + content("late") + repeat(kBad, 9),
                   {text_event("a"), usage_event(6, 4, 3), stop_event("stop")}},
        DecodeCase{"lines_trimmed_of_white_space",
                   "  data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\xC2\xA0\xE3\x80\x80\r\n\r\n \t\n" + kStop +
                       "  data: [DONE]  \r\n",
                   {text_event("x"), usage_event(6, 4, 3), stop_event("stop")}},
        DecodeCase{"invalid_utf8_replaced", "data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF\"}}]}\n" + kStop + kDone,
                   {text_event("a\xEF\xBF\xBD"), usage_event(6, 4, 3), stop_event("stop")}},
        DecodeCase{"retry_line", content("a") + "RETRY:\n" + content("b") + kStop + kDone,
                   {text_event("a"), retry_event(), text_event("b"), usage_event(6, 4, 3), stop_event("stop")}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SseDecoder, FailureBeforeFlushSendsNoUsageOrStop) {
  // A finish reason alone does not make the counts final; only a flush does.
  EventCollector out;
  SseDecoder decoder(out.handler());
  // kStop has a finish reason and usage, yet feeding it sends nothing yet.
  EXPECT_TRUE(decoder.feed(kStop));
  // Five bad lines are accepted; the sixth makes feed return false.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(decoder.feed(kBad));
  EXPECT_FALSE(decoder.feed(kBad));
  decoder.finish();
  // Only the Failure arrives; the usage and stop held since kStop are dropped.
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<stream_event::Failure>(out.events[0]));
}

TEST(SseDecoder, ReadErrorsShareTheCountWithBadLines) {
  EventCollector out;
  SseDecoder decoder(out.handler());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(decoder.feed(kBad));
  EXPECT_TRUE(decoder.read_error("reset"));
  EXPECT_TRUE(decoder.read_error("reset"));
  // Three bad lines and two read errors make five, the most allowed. The sixth error, a read
  // error, ends the answer, and its text follows "stream: " in the failure.
  EXPECT_EQ(decoder.error_count(), 5u);
  EXPECT_FALSE(decoder.read_error("connection reset"));
  decoder.finish();
  EXPECT_EQ(out.events, (Events{failure_event("stream: connection reset")}));
}

TEST(SseDecoder, InterruptSendsStopAndOnlyFinalUsage) {
  {
    EventCollector out;
    SseDecoder decoder(out.handler());
    decoder.feed(content("a") + kStop);
    // An interrupt after a finish reason but before "[DONE]" sends Stop("interrupted") and drops
    // the usage that was not yet final.
    decoder.interrupt();
    EXPECT_FALSE(decoder.feed(content("b")));
    decoder.finish();
    EXPECT_EQ(out.events, (Events{text_event("a"), stop_event("interrupted")}));
  }
  {
    // Already ended by "[DONE]": the interrupt changes nothing.
    EventCollector out;
    SseDecoder decoder(out.handler());
    decoder.feed(kStop + kDone);
    decoder.interrupt();
    decoder.finish();
    EXPECT_EQ(out.events, (Events{usage_event(6, 4, 3), stop_event("stop")}));
  }
}

// The handler refuses its second event, text "b", which ends decoding. Text "c", usage and stop
// are never offered, the later feed is refused, and interrupt and finish send nothing, so calls
// stays 2.
TEST(SseDecoder, GoneReceiverStopsEverything) {
  int calls = 0;
  SseDecoder decoder([&calls](StreamEvent) -> Result<void> {
    ++calls;
    if (calls == 2) return make_error("receiver gone");
    return {};
  });
  EXPECT_FALSE(decoder.feed(content("a") + content("b") + content("c") + kStop));
  EXPECT_TRUE(decoder.receiver_gone());
  EXPECT_TRUE(decoder.ended());
  EXPECT_EQ(decoder.error_count(), 0u) << "a gone receiver is not a bad line";
  EXPECT_FALSE(decoder.feed(content("d")));
  decoder.interrupt();
  decoder.finish();
  EXPECT_EQ(calls, 2);
}

TEST(SseDecoder, LongLineInSingleBytes) {
  // Fed one byte at a time, this 300000-byte line must still come out as one text event; it is
  // expected to decode, so it is within STREAM_LINE_MAX_BYTES.
  const std::string piece(300000, 'x');
  const std::string body = content(piece) + kStop + kDone;
  EXPECT_EQ(decode(body, 1), (Events{text_event(piece), usage_event(6, 4, 3), stop_event("stop")}));
}

std::string line_too_long() {
  return "stream line longer than " + std::to_string(STREAM_LINE_MAX_BYTES) + " bytes";
}

// A line that never ends is fed 64 KiB at a time; feed must refuse it once it grows past
// STREAM_LINE_MAX_BYTES.
TEST(SseDecoder, EndlessLineEndsTheAnswer) {
  EventCollector out;
  SseDecoder decoder(out.handler());
  EXPECT_TRUE(decoder.feed(content("a")));
  EXPECT_TRUE(decoder.feed(R"(data: {"choices":[{"delta":{"content":")"));
  const std::string block(64 * 1024, 'a');
  std::size_t fed = 0;
  while (decoder.feed(block)) {
    fed += block.size();
    // This bound keeps the loop finite if feed never refuses.
    ASSERT_LE(fed, 2 * STREAM_LINE_MAX_BYTES) << "the line is never refused";
  }
  // The refused block, added to what was fed before it, reaches at least the bound.
  EXPECT_GE(fed + block.size(), STREAM_LINE_MAX_BYTES);
  decoder.finish();
  EXPECT_EQ(out.events, (Events{text_event("a"), failure_event(line_too_long())}));
}

TEST(SseDecoder, LineBoundCountsTheWholeLine) {
  // A line of exactly the bound (its line feed included) is read; one byte more is refused,
  // also when it arrives whole in one chunk.
  const std::string head = R"(data: {"choices":[{"delta":{"content":")";
  const std::string tail = "\"}}]}\n";
  // The filler is sized so that head, filler and tail, line feed included, add up to exactly
  // STREAM_LINE_MAX_BYTES.
  const std::string fits = head + std::string(STREAM_LINE_MAX_BYTES - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), STREAM_LINE_MAX_BYTES);
  const std::string piece = fits.substr(head.size(), fits.size() - head.size() - tail.size());
  // 0 delivers each line whole; 65536 delivers the body in 64 KiB feeds.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{65536}}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(decode(fits + kStop + kDone, chunk),
              (Events{text_event(piece), usage_event(6, 4, 3), stop_event("stop")}));
    // One extra byte after the head makes the line one byte over the bound; since it ends the
    // answer, kStop and kDone after it send nothing.
    const std::string over = head + "y" + fits.substr(head.size());
    EXPECT_EQ(decode(content("a") + over + kStop + kDone, chunk),
              (Events{text_event("a"), failure_event(line_too_long())}));
  }
}

// Each line is passed with its line ending, "\r\n" included, and a blank line arrives as "\n".
// Bytes after the last line feed wait in pending until the next feed completes them.
TEST(LineSplitter, CutsLinesAcrossChunks) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto take = [&lines](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  EXPECT_TRUE(splitter.feed("ab", take));
  EXPECT_TRUE(splitter.feed("c\nde\n\nf", take));
  EXPECT_EQ(splitter.pending(), "f");
  EXPECT_TRUE(splitter.feed("g\r\n", take));
  EXPECT_EQ(lines, (std::vector<std::string>{"abc\n", "de\n", "\n", "fg\r\n"}));
  EXPECT_TRUE(splitter.pending().empty());
}

// A callback returning false makes feed return false and drops the unread lines and the
// unterminated tail, leaving pending empty.
TEST(LineSplitter, StopDropsTheRest) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto take_one = [&lines](std::string_view line) {
    lines.emplace_back(line);
    return false;
  };
  EXPECT_FALSE(splitter.feed("a\nb\nc", take_one));
  EXPECT_EQ(lines, (std::vector<std::string>{"a\n"}));
  EXPECT_TRUE(splitter.pending().empty());
}

}  // namespace
}  // namespace tavo
