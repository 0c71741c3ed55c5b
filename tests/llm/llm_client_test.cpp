/*
 * Runs LlmClient against a scripted fake server process to check the request it posts, its retry
 * rules, how a streamed answer becomes events, and how interrupts, shutdown and a dropped reader
 * end a transfer. Each test gives FakeServerProcess a list of answers, one per incoming request,
 * built with the helpers below. Harness connects the client to a RecordingSink and to a fake
 * clock, whose waits are recorded and return at once. drain reads a ChatStream until it closes and
 * turns each event into a short string, so a whole answer compares as one vector. The server's
 * request log and wait_finished show what was sent and whether the client hung up.
 */
#include "llm/llm_client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "fake_server_process.h"
#include "llm/http_client.h"
#include "llm/request_body.h"
#include "ui/progress_sink.h"

namespace tavo {
namespace {

using testing::FakeServerProcess;
using namespace std::chrono_literals;

// ---- scripted answers -------------------------------------------------------------

Json chunk_json(Json delta, Json finish = nullptr) {
  // Builds one streamed chunk whose single choice carries `delta`; its finish_reason stays null
  // unless one is given.
  return {{"choices", Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}
// Wraps a JSON value as a scripted chunk under "json". text, reasoning and finish each wrap a
// single delta, so each gives at most one event.
Json data(Json value) { return {{"json", std::move(value)}}; }
Json text(std::string piece) { return data(chunk_json({{"content", std::move(piece)}})); }
Json reasoning(std::string piece) { return data(chunk_json({{"reasoning_content", std::move(piece)}})); }
Json finish(std::string reason) { return data(chunk_json(Json::object(), std::move(reason))); }
// A chunk with an empty choices array that carries only the token counts.
Json usage(int prompt, int completion, int cached) {
  return data({{"choices", Json::array()},
               {"usage", {{"prompt_tokens", prompt},
                          {"completion_tokens", completion},
                          {"prompt_tokens_details", {{"cached_tokens", cached}}}}}});
}
// A chunk given as literal bytes, for lines the other helpers cannot build: split lines, bare
// carriage returns, comments, or a missing final line feed. The delay is in seconds, as
// slow_answer's 0.1 per chunk over ten seconds shows.
Json raw(std::string bytes, double delay = 0) { return {{"data", std::move(bytes)}, {"delay", delay}}; }
const Json kDone = raw("data: [DONE]\n\n");

// `cut` ends the answer after these chunks. If no finish_reason has come by then, the client
// reports a Failure event.
Json stream(std::vector<Json> chunks, bool cut = false) { return {{"chunks", chunks}, {"cut", cut}}; }
// A non-streamed reply with the given status, body and headers, used by the error and Retry-After
// tests.
Json status(int code, std::string body, Json headers = Json::object()) {
  return {{"status", code}, {"body", std::move(body)}, {"headers", std::move(headers)}};
}
// The usual good answer: two text pieces, a stop, usage and the end marker.
Json hello_answer() { return stream({text("Hello"), text(" world"), finish("stop"), usage(1000, 50, 400), kDone}); }

// ---- observing the client ----------------------------------------------------------

class RecordingSink : public ProgressSink {
 public:
  // Keeps only info and error messages and ignores every other sink call. Readers get a copy taken
  // under the mutex, so they never see a vector in the middle of an append.
  std::vector<std::string> infos() const {
    std::lock_guard lock(mutex_);
    return infos_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  void show_info(std::string_view message) override {
    std::lock_guard lock(mutex_);
    infos_.emplace_back(message);
  }
  void show_error(std::string_view message) override {
    std::lock_guard lock(mutex_);
    errors_.emplace_back(message);
  }
  void show_thinking(std::string_view) override {}
  void show_text(std::string_view) override {}
  void show_tool_call(std::string_view, std::string_view) override {}
  void show_tool_output(std::string_view, std::string_view) override {}
  void show_tool_result(const ToolResultView&) override {}
  void show_turn_end() override {}
  void show_retry() override {}
  void show_status(std::string_view, const StatusSnapshot&) override {}
  void show_sub_agent_status(std::string_view, std::string_view, std::uint64_t, std::uint64_t) override {}
  void show_sub_agent_report(std::string_view, std::string_view, std::string_view, std::string_view, std::uint64_t,
                             std::uint64_t) override {}
  void show_prompt() override {}
  void clear_prompt_line() override {}

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> infos_;
  std::vector<std::string> errors_;
};

// Turns any StreamEvent into "Kind:fields". Usage lists input, output, cache-read and
// cache-creation tokens in that order. Any type not named above falls to the last branch and is
// shown as Failure.
std::string describe(const StreamEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, stream_event::Text>) return "Text:" + e.text;
        else if constexpr (std::is_same_v<T, stream_event::Thinking>) return "Thinking:" + e.text;
        else if constexpr (std::is_same_v<T, ToolUse>) return "ToolUse:" + e.id + ":" + e.name + ":" + dump_json(e.input);
        else if constexpr (std::is_same_v<T, stream_event::Usage>)
          return fmt::format("Usage:{},{},{},{}", e.input_tokens, e.output_tokens, e.cache_read_input_tokens,
                             e.cache_creation_input_tokens);
        else if constexpr (std::is_same_v<T, stream_event::Stop>) return "Stop:" + e.reason;
        else if constexpr (std::is_same_v<T, stream_event::ApiError>) return "ApiError:" + e.message;
        else if constexpr (std::is_same_v<T, stream_event::Retry>) return "Retry";
        else return "Failure:" + e.message;
      },
      event);
}

// Every event until the stream ends (bounded, so a hang fails instead of blocking).
std::vector<std::string> drain(ChatStream& stream) {
  // recv_for waits at most 100 ms, so when no event has come it returns with `event` empty and the
  // loop tries again; only Closed ends the loop. If the 30 s deadline passes, "<timeout>" is
  // appended so the comparison fails with visible output.
  std::vector<std::string> events;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<StreamEvent> event;
    auto got = stream.recv_for(event, 100ms);
    if (got == ChatStream::RecvStatus::Closed) return events;
    if (event) events.push_back(describe(*event));
  }
  events.push_back("<timeout>");
  return events;
}

const std::vector<Json> kMessages = {Json{{"role", "user"}, {"content", "hi"}}};
constexpr std::string_view kKey = "sk-test-0123456789";

// A client whose waits are recorded instead of slept, on a clock the test can move.
struct Harness {
  // The model name and the max_tokens of 81920 match what the tests pass to build_request_body
  // when they compare bodies byte for byte.
  explicit Harness(const std::string& endpoint)
      : client(std::make_shared<LlmClient>("deepseek-v4-flash", endpoint, std::string(kKey),
                                           HttpClient::create().value())),
        sink(std::make_shared<RecordingSink>()) {
    options.sink = sink;
    options.max_tokens = 81920;
    RetryTiming timing;
    // Records the wait, moves the fake clock forward by that amount and returns true so the retry
    // goes ahead; nothing actually sleeps.
    timing.wait = [this](std::chrono::milliseconds wait, const ChatRequestOptions&) {
      waits.push_back(wait);
      clock += wait;
      return true;
    };
    // A zero time point plus all waits so far plus clock_jump(), so a test can move time without
    // any wait.
    timing.now = [this] { return std::chrono::steady_clock::time_point{} + clock + clock_jump(); };
    client->set_retry_timing(timing);
  }

  Result<ChatStream> chat() { return client->send_chat_request(options, kMessages, {}, "system text"); }

  std::shared_ptr<LlmClient> client;
  std::shared_ptr<RecordingSink> sink;
  ChatRequestOptions options;
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::milliseconds clock{0};
  // No jump by default; tests replace this to push the clock past the retry window.
  std::function<std::chrono::milliseconds()> clock_jump = [] { return 0ms; };
};

// ---- tests ---------------------------------------------------------------------------

TEST(LlmClient, PostsTheBodyWithItsHeaders) {
  FakeServerProcess server(Json::array({hello_answer()}));
  // chat_endpoint drops the trailing slashes before adding the path, so the server sees exactly
  // "/chat/completions".
  Harness h(chat_endpoint(server.base_url() + "//"));
  auto stream = h.chat();
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ(drain(stream.value()),
            (std::vector<std::string>{"Text:Hello", "Text: world", "Usage:600,50,400,0", "Stop:stop"}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json& request = requests[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/chat/completions");
  EXPECT_EQ(request["headers"]["content-type"], "application/json");
  EXPECT_EQ(request["headers"]["authorization"], std::string("Bearer ") + std::string(kKey));
  EXPECT_EQ(request["headers"]["user-agent"], "tavo/3.0");
  EXPECT_FALSE(request["headers"].contains("expect"));
  // Uses the same model, system text and max_tokens as Harness, so the raw body must equal the
  // builder's output exactly.
  auto expected = build_request_body("deepseek-v4-flash", kMessages, {}, "system text", 81920);
  EXPECT_EQ(request["raw"], expected.value());
  EXPECT_TRUE(h.sink->infos().empty());
  EXPECT_TRUE(h.sink->errors().empty());
}

TEST(LlmClient, LargeBodyIsSentWithoutWaitingForContinue) {
  FakeServerProcess server(Json::array({hello_answer()}));
  Harness h(server.endpoint());
  // 3 << 20 is 3145728 characters of content; the last check shows that all of it arrived.
  const std::vector<Json> big = {Json{{"role", "user"}, {"content", std::string(3 << 20, 'x')}}};
  auto stream = h.client->send_chat_request(h.options, big, {}, "");
  ASSERT_TRUE(stream.ok()) << stream.error();
  drain(stream.value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0]["headers"].contains("expect"));
  EXPECT_EQ(requests[0]["body"]["messages"][0]["content"].get<std::string>().size(), std::size_t{3} << 20);
}

TEST(LlmClient, RetriesServiceErrorsWithGrowingWaits) {
  // Two 503 replies, then success. The waits grow from 1 s to 2 s, each retry is announced as
  // "Retrying (n/2)...", and the third request repeats the first body unchanged.
  FakeServerProcess server(Json::array({status(503, "busy"), status(503, "busy"), hello_answer()}));
  Harness h(server.endpoint());
  auto stream = h.chat();
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ(drain(stream.value()).front(), "Text:Hello");
  EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{1s, 2s}));
  EXPECT_EQ(h.sink->infos(), (std::vector<std::string>{"Retrying (1/2)...", "Retrying (2/2)..."}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["raw"], requests[2]["raw"]);
}

TEST(LlmClient, GivesUpAfterThreeFailuresWithTheTrimmedBody) {
  // Three 500 replies use up every try, one first try plus two retries, so the fourth scripted
  // answer is never requested. The error is the status plus the last body with whitespace trimmed
  // from both ends, and the sink shows it once.
  FakeServerProcess server(
      Json::array({status(500, "boom"), status(500, "boom"), status(500, "  \n boom {\"x\":1}\n "), hello_answer()}));
  Harness h(server.endpoint());
  auto stream = h.chat();
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), "HTTP 500: boom {\"x\":1}");
  EXPECT_EQ(h.sink->errors(), (std::vector<std::string>{"HTTP 500: boom {\"x\":1}"}));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(LlmClient, StatusesThatAreNotRetried) {
  // Each of these codes fails on the first try: no wait is recorded, only one request is made, and
  // the body loses its newline.
  for (int code : {400, 401, 404, 501}) {
    SCOPED_TRACE(code);
    FakeServerProcess server(Json::array({status(code, "nope\n"), hello_answer()}));
    Harness h(server.endpoint());
    auto stream = h.chat();
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error(), fmt::format("HTTP {}: nope", code));
    EXPECT_TRUE(h.waits.empty());
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(LlmClient, RetryAfterDecidesTheWaitOfA429) {
  struct Case {
    std::optional<std::string> header;
    std::chrono::milliseconds wait;
  };
  // A whole number of seconds, with or without a plus sign, is used as given. A date, a negative
  // number or a missing header gives 2 s, and 100 s is capped at 60 s.
  const std::vector<Case> cases = {
      {"7", 7s}, {"+3", 3s}, {"Wed, 21 Oct 2015 07:28:00 GMT", 2s}, {"-1", 2s}, {std::nullopt, 2s}, {"100", 60s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    Json headers = Json::object();
    if (c.header) headers["Retry-After"] = *c.header;
    FakeServerProcess server(Json::array({status(429, "slow down", headers), hello_answer()}));
    Harness h(server.endpoint());
    auto stream = h.chat();
    ASSERT_TRUE(stream.ok()) << stream.error();
    EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{c.wait}));
  }
}

TEST(LlmClient, NoRetryOnceTheWindowHasPassed) {
  FakeServerProcess server(Json::array({status(503, "busy"), hello_answer()}));
  Harness h(server.endpoint());
  int calls = 0;
  // The first clock reading has no jump and every later one is 20001 ms ahead. So when the 503
  // arrives, more than 20 s have passed since that first reading and the client gives up without
  // waiting.
  h.clock_jump = [&calls] { return calls++ == 0 ? 0ms : std::chrono::milliseconds(20001); };
  auto stream = h.chat();
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), "HTTP 503: busy");
  EXPECT_TRUE(h.waits.empty());
}

TEST(LlmClient, TwentySecondsExactlyStillRetries) {
  FakeServerProcess server(Json::array({status(503, "busy"), hello_answer()}));
  Harness h(server.endpoint());
  int calls = 0;
  // Same setup with exactly 20000 ms: the window includes its end, so one retry happens after 1 s.
  h.clock_jump = [&calls] { return calls++ == 0 ? 0ms : std::chrono::milliseconds(20000); };
  auto stream = h.chat();
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{1s}));
}

TEST(LlmClient, RefusedConnectionIsRetriedThenReported) {
  // A port that was just free: nothing listens there.
  int port;
  {
    // The probe server is destroyed at the end of the block, leaving a port that was just in use
    // and now has no listener.
    FakeServerProcess probe(Json::array());
    port = probe.port();
  }
  Harness h(fmt::format("http://127.0.0.1:{}/chat/completions", port));
  auto stream = h.chat();
  ASSERT_FALSE(stream.ok());
  // Matching only "onnect" accepts both "Connect" and "connect" in the transport's message.
  EXPECT_NE(stream.error().find("onnect"), std::string::npos) << stream.error();
  // Transport failures wait 1 s every time instead of growing, and the final error appears once on
  // the sink.
  EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{1s, 1s}));
  EXPECT_EQ(h.sink->infos(), (std::vector<std::string>{"Retrying (1/2)...", "Retrying (2/2)..."}));
  EXPECT_EQ(h.sink->errors(), (std::vector<std::string>{stream.error()}));
}

TEST(LlmClient, DroppedConnectionIsATransportFailureAndRetried) {
  // The first scripted answer is {"drop": true}; the client treats it as a transport failure and
  // retries after 1 s.
  FakeServerProcess server(Json::array({Json{{"drop", true}}, hello_answer()}));
  Harness h(server.endpoint());
  auto stream = h.chat();
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{1s}));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(LlmClient, TheKeyNeverAppearsInAnError) {
  // The 401 body echoes the key, and the client replaces it with "[redacted]" both in the returned
  // error and on the sink.
  FakeServerProcess server(Json::array({status(401, std::string("bad key ") + std::string(kKey))}));
  Harness h(server.endpoint());
  auto stream = h.chat();
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), "HTTP 401: bad key [redacted]");
  EXPECT_EQ(h.sink->errors(), (std::vector<std::string>{"HTTP 401: bad key [redacted]"}));
}

TEST(LlmClient, VerboseShowsTheSizeAndStartOfTheBody) {
  FakeServerProcess server(Json::array({hello_answer()}));
  Harness h(server.endpoint());
  h.options.verbose = true;
  // A body of exactly 5000 bytes.
  const auto overhead = build_request_body("deepseek-v4-flash", {Json{{"role", "user"}, {"content", ""}}}, {}, "", 81920)
                            .value()
                            .size();
  const std::vector<Json> messages = {Json{{"role", "user"}, {"content", std::string(5000 - overhead, 'y')}}};
  auto stream = h.client->send_chat_request(h.options, messages, {}, "");
  ASSERT_TRUE(stream.ok()) << stream.error();
  auto body = build_request_body("deepseek-v4-flash", messages, {}, "", 81920).value();
  ASSERT_EQ(body.size(), 5000u);
  ASSERT_EQ(h.sink->infos().size(), 1u);
  // With verbose on, one info line shows the size in whole KB (5000 / 1024 = 4), then the first
  // 200 bytes of the body and "...".
  EXPECT_EQ(h.sink->infos()[0], fmt::format("Request body ({}KB): {}...", body.size() / 1024, body.substr(0, 200)));
  EXPECT_TRUE(h.sink->infos()[0].starts_with("Request body (4KB): {\"max_tokens\":81920,")) << h.sink->infos()[0];
}

// The name becomes the test's name through the lambda at the end of the instantiation, and events
// is the full list that drain returns.
struct StreamCase {
  const char* name;
  Json answer;
  std::vector<std::string> events;
};

class StreamedAnswers : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamedAnswers, BecomeEvents) {
  FakeServerProcess server(Json::array({GetParam().answer}));
  Harness h(server.endpoint());
  auto stream = h.chat();
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ(drain(stream.value()), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Client, StreamedAnswers,
    ::testing::Values(
        StreamCase{"ReasoningAndToolCallFromFragments",
                   stream({reasoning("think"),
                           data(chunk_json({{"tool_calls", Json::array({{{"index", 0}, {"id", "c1"},
                                                                         {"function", {{"name", "Read"}, {"arguments", "{\"pa"}}}}})}})),
                           raw("data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":"
                               "{\"arguments\":\"th\\\":\\\"a\\\"}\"}}]}}]}\n\n"),
                           finish("tool_calls"), usage(10, 5, 0), kDone}),
                   {"Thinking:think", "ToolUse:c1:Read:{\"path\":\"a\"}", "Usage:10,5,0,0", "Stop:tool_calls"}},
        StreamCase{"ErrorInsideTheStream",
                   stream({data({{"error", {{"message", "overloaded"}}}}), text("after"), finish("stop"), kDone}),
                   {"ApiError:overloaded", "Text:after", "Usage:0,0,0,0", "Stop:stop"}},
        StreamCase{"CutMidAnswer", stream({text("partial")}, true),
                   {"Text:partial", "Failure:stream ended before finish_reason"}},
        StreamCase{"CutAfterTheFinishReason", stream({text("all"), finish("stop"), usage(3, 2, 1)}, true),
                   {"Text:all", "Usage:2,2,1,0", "Stop:stop"}},
        StreamCase{"RetryLineVoidsThePartialAnswer",
                   stream({text("first"), raw("RETRY:\n"), text("\n\nsecond"), finish("stop"), kDone}),
                   {"Text:first", "Retry", "Text:second", "Usage:0,0,0,0", "Stop:stop"}},
        StreamCase{"DoneWithoutLineFeedAfterAFinishReason",
                   stream({text("x"), finish("length"), raw("data: [DONE]")}),
                   {"Text:x", "Usage:0,0,0,0", "Stop:length"}},
        StreamCase{"DoneWithoutLineFeedAndNoFinishReason", stream({text("x"), raw("data: [DONE]")}),
                   {"Text:x", "Failure:stream ended before finish_reason"}},
        StreamCase{"LinesSplitAcrossChunksAndCarriageReturns",
                   stream({raw("data: {\"choices\":[{\"delta\":{\"content\":\"ab"), raw("c\"}}]}\r"),
                           raw("\n\r\n: comment\nevent: x\n"), finish("stop"), raw("data: [DONE]\r\n")}),
                   {"Text:abc", "Usage:0,0,0,0", "Stop:stop"}},
        StreamCase{"FiveBadLinesAreTolerated",
                   stream({raw("data: {bad\ndata: {bad\ndata: {bad\ndata: {bad\ndata: {bad\n"), text("ok"), finish("stop"),
                           kDone}),
                   {"Text:ok", "Usage:0,0,0,0", "Stop:stop"}},
        StreamCase{"NothingAfterDoneIsRead", stream({finish("stop"), kDone, text("late")}),
                   {"Usage:0,0,0,0", "Stop:stop"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LlmClient, SixthBadLineEndsTheAnswer) {
  // The sixth bad line, "data: [nope", ends the answer with a single Failure event, and the good
  // chunks after it produce nothing.
  FakeServerProcess server(Json::array({stream({raw("data: {bad\ndata: {bad\ndata: {bad\ndata: {bad\ndata: {bad\n"),
                                                raw("data: [nope\n"), text("never"), finish("stop"), kDone})}));
  Harness h(server.endpoint());
  auto stream = h.chat();
  ASSERT_TRUE(stream.ok());
  auto events = drain(stream.value());
  ASSERT_EQ(events.size(), 1u) << events.front();
  EXPECT_TRUE(events[0].starts_with("Failure:")) << events[0];
}

// A long answer whose chunks come slowly; its reader gives up after the first event.
Json slow_answer() {
  // 100 chunks of "." with a 0.1 s delay each make the answer last about ten seconds after its
  // first piece.
  std::vector<Json> chunks = {text("first")};
  for (int i = 0; i < 100; ++i) {
    chunks.push_back({{"json", chunk_json({{"content", "."}})}, {"delay", 0.1}});
  }
  chunks.push_back(finish("stop"));
  chunks.push_back(kDone);
  return stream(chunks);
}

TEST(LlmClient, DroppingTheStreamAbortsTheTransfer) {
  FakeServerProcess server(Json::array({slow_answer()}));
  Harness h(server.endpoint());
  {
    auto stream = h.chat();
    ASSERT_TRUE(stream.ok());
    // recv blocks until one event arrives; the stream is destroyed when the block ends.
    auto first = stream.value().recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(describe(*first), "Text:first");
  }  // the reader is gone
  // The server learns of it at its next writes, long before its ten seconds of answer end.
  auto finished = server.wait_finished(0, 5s);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ((*finished)["client_gone"], true);
}

TEST(LlmClient, ShutdownStopsAStreamingAnswer) {
  FakeServerProcess server(Json::array({slow_answer()}));
  Harness h(server.endpoint());
  auto stream = h.chat();
  ASSERT_TRUE(stream.ok());
  auto first = stream.value().recv();
  ASSERT_TRUE(first.has_value());
  // Fired after the first event: drain sees only Stop:interrupted, none of the dots still on their
  // way, and the server sees the client leave.
  h.options.shutdown.fire();
  EXPECT_EQ(drain(stream.value()), (std::vector<std::string>{"Stop:interrupted"}));
  auto finished = server.wait_finished(0, 5s);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ((*finished)["client_gone"], true);
}

TEST(LlmClient, WaitsEndEarlyOnShutdownOrInterrupt) {
  // Runs once with the interrupt flag and once with shutdown. Both use the client's own retry
  // timing rather than the Harness, so the 50 s Retry-After would really be waited out if nothing
  // ended it.
  for (bool use_interrupt : {false, true}) {
    SCOPED_TRACE(use_interrupt ? "interrupt" : "shutdown");
    FakeServerProcess server(Json::array({status(429, "later", {{"Retry-After", "50"}}), hello_answer()}));
    auto client = std::make_shared<LlmClient>("m", server.endpoint(), "k", HttpClient::create().value());
    auto sink = std::make_shared<RecordingSink>();
    ChatRequestOptions options;
    options.sink = sink;
    options.interrupt = std::make_shared<std::atomic<bool>>(false);
    // The flag comes while the client waits out the first answer's Retry-After.
    std::thread trigger([&] {
      (void)server.wait_finished(0, 10s);
      if (use_interrupt) {
        options.interrupt->store(true);
      } else {
        options.shutdown.fire();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = client->send_chat_request(options, kMessages, {}, "");
    const auto took = std::chrono::steady_clock::now() - start;
    trigger.join();
    // The prompt was given up: the answer ends as interrupted, with no error shown.
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(drain(result.value()), (std::vector<std::string>{"Stop:interrupted"}));
    EXPECT_TRUE(sink->errors().empty());
    EXPECT_LT(took, 20s);  // far below the 50 s the server asked for
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(ChatEndpoint, RemovesEveryTrailingSlash) {
  EXPECT_EQ(chat_endpoint("https://api.example.test/v1///"), "https://api.example.test/v1/chat/completions");
  EXPECT_EQ(chat_endpoint("http://h:1"), "http://h:1/chat/completions");
}

TEST(Utf8PrefixChars, CountsCharactersNotBytes) {
  // Takes n characters, not bytes, and returns a shorter string whole. An invalid byte counts as
  // one character and comes back as the bytes expected in the last check.
  EXPECT_EQ(utf8_prefix_chars("héllo", 2), "hé");
  EXPECT_EQ(utf8_prefix_chars("中文字", 2), "中文");
  EXPECT_EQ(utf8_prefix_chars("ab", 5), "ab");
  EXPECT_EQ(utf8_prefix_chars("a\xff" "bc", 2), "a\xEF\xBF\xBD");
}

// Waits (bounded) until the server has seen `count` requests.
bool wait_for_requests(const FakeServerProcess& server, std::size_t count) {
  // Polls the request log every 5 ms for up to 10 s; false means the count was never reached.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (server.requests().size() >= count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(LlmClient, AnUnansweredRequestEndsAsInterruptedOnTheFlagOrTheShutdown) {
  for (const bool by_shutdown : {false, true}) {
    SCOPED_TRACE(by_shutdown ? "shutdown" : "interrupt flag");
    // The server takes the request and never answers.
    FakeServerProcess server(Json::array({Json{{"hang", 20}}}));
    Harness h(server.endpoint());
    h.options.interrupt = std::make_shared<std::atomic<bool>>(false);
    ShutdownSignal shutdown = h.options.shutdown;
    auto flag = h.options.interrupt;
    // The stopper holds its own copies of shutdown and flag. It fires one of them only after the
    // request has reached the server, and does nothing if the request never arrives.
    std::thread stopper([&server, by_shutdown, shutdown, flag]() mutable {
      if (!wait_for_requests(server, 1)) return;
      if (by_shutdown) {
        shutdown.fire();
      } else {
        flag->store(true);
      }
    });
    auto stream = h.chat();
    stopper.join();
    ASSERT_TRUE(stream.ok()) << stream.error();
    EXPECT_EQ(drain(stream.value()), (std::vector<std::string>{"Stop:interrupted"}));
    EXPECT_TRUE(h.sink->errors().empty());
    EXPECT_EQ(server.requests().size(), 1u);
    // The connection is given up, not left open.
    auto finished = server.wait_finished(0, 10s);
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ((*finished)["client_gone"], true);
  }
}

TEST(LlmClient, AnInterruptDuringTheRetryWaitEndsAsInterrupted) {
  struct Case {
    const char* name;
    Json first;
  };
  // One case fails by status and the other by a dropped connection, so both retry paths are
  // covered.
  const Case cases[] = {{"status", status(503, "busy")}, {"transport", Json{{"drop", true}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerProcess server(Json::array({c.first, hello_answer()}));
    Harness h(server.endpoint());
    h.options.interrupt = std::make_shared<std::atomic<bool>>(false);
    RetryTiming timing = default_retry_timing();
    auto flag = h.options.interrupt;
    // Acts as if Ctrl+C came during the wait: it sets the flag and returns false, so the retry is
    // abandoned and the second request is never sent.
    timing.wait = [flag](std::chrono::milliseconds, const ChatRequestOptions&) {
      flag->store(true);  // Ctrl+C while the client waits to try again
      return false;
    };
    h.client->set_retry_timing(timing);
    auto stream = h.chat();
    ASSERT_TRUE(stream.ok()) << stream.error();
    EXPECT_EQ(drain(stream.value()), (std::vector<std::string>{"Stop:interrupted"}));
    EXPECT_TRUE(h.sink->errors().empty());
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(LlmClient, NothingIsSentOnceThePromptWasInterrupted) {
  FakeServerProcess server(Json::array({hello_answer()}));
  Harness h(server.endpoint());
  // The flag is set before any call, so each of the ten chats must end as interrupted without
  // sending anything.
  h.options.interrupt = std::make_shared<std::atomic<bool>>(true);
  // Several tries: a request that did go out may still be cut off before the server
  // has it, so one try alone could miss the fault.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto stream = h.chat();
    ASSERT_TRUE(stream.ok()) << stream.error();
    EXPECT_EQ(drain(stream.value()), (std::vector<std::string>{"Stop:interrupted"}));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpResponse, ACancelledReadOfAStalledBodyEndsAtOnce) {
  // The status and the first piece arrive; the rest comes slowly, for ten seconds.
  FakeServerProcess server(Json::array({slow_answer()}));
  // Uses HttpClient directly: send returns once the status is in, and the body is read in a
  // separate call.
  auto client = HttpClient::create().value();
  HttpRequest request;
  request.url = server.endpoint();
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::make_shared<const std::string>("{}");
  auto response = client->send(request);
  ASSERT_TRUE(response.ok()) << response.error();
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelled = true;
  });
  const auto start = std::chrono::steady_clock::now();
  // read_body is limited to 1 << 20 bytes and polls the predicate. The predicate turns true after
  // 200 ms, and the read must then end with kReadCancelled well within 5 s, even though the server
  // would keep sending for ten.
  auto body = response.value()->read_body(1 << 20, [&] { return cancelled.load(); });
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), kReadCancelled);
  // The transfer is given up: the server learns of it at its next writes.
  auto finished = server.wait_finished(0, 5s);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ((*finished)["client_gone"], true);
}

}  // namespace
}  // namespace tavo
