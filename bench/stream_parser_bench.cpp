// Streamed answers through the line splitter and parser, in chunks of various sizes.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "sse/sse_decoder.h"

namespace {

using tavo::Json;
using tavo::Result;
using tavo::SseDecoder;
using tavo::StreamEvent;

// A typical answer: many short content deltas, then the finish and "[DONE]".
std::string small_lines_body(int lines) {
  // Every SSE event is one "data:" line ended by a blank line and carries one short content delta.
  std::string body;
  for (int i = 0; i < lines; ++i) {
    body += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
            "\"delta\":{\"content\":\"word " +
            std::to_string(i) + " \"},\"finish_reason\":null}]}\n\n";
  }
  // The final event carries the finish reason and usage. It is followed by the "[DONE]" terminator
  // line.
  body += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":10,"
          "\"completion_tokens\":5}}\n\ndata: [DONE]\n\n";
  return body;
}

// The body is fed in pieces of at most `chunk` bytes. For example, a 1000-byte body with chunk 64
// gives 15 full feeds and a last one of 40 bytes. A failed feed ends the loop, but finish still
// runs.
std::size_t decode(const std::string& body, std::size_t chunk) {
  std::size_t events = 0;
  // The callback only counts and always succeeds, so nothing downstream of the decoder is timed.
  SseDecoder decoder([&events](StreamEvent) -> Result<void> {
    ++events;
    return {};
  });
  std::string_view rest(body);
  while (!rest.empty()) {
    const std::size_t n = std::min(chunk, rest.size());
    if (!decoder.feed(rest.substr(0, n))) break;
    rest.remove_prefix(n);
  }
  decoder.finish();
  return events;
}

void BM_SmallDataLines(benchmark::State& state) {
  // Chunk 1 splits every line across many feeds, and 16384 puts many whole lines in each feed.
  const int lines = 10000;
  const std::string body = small_lines_body(lines);
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(decode(body, chunk));
  // Items are data lines, not decoded events.
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_SmallDataLines)->Arg(1)->Arg(64)->Arg(16384)->Unit(benchmark::kMillisecond);

// One data line of the given size arriving byte by byte.
void BM_LongDataLineByteChunks(benchmark::State& state) {
  // The whole event is one line of up to 1 MiB that arrives one byte per feed, so the decoder
  // holds a partial line for the entire run. The oN fit shows whether time grows with line length
  // alone.
  const std::string piece(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string body = "data: {\"choices\":[{\"delta\":{\"content\":\"" + piece +
                           "\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  for (auto _ : state) benchmark::DoNotOptimize(decode(body, 1));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LongDataLineByteChunks)
    ->RangeMultiplier(2)
    ->Range(128 << 10, 1 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// Tool-call arguments arriving as many small fragments.
void BM_ToolCallFragments(benchmark::State& state) {
  std::string body;
  // The first fragment opens tool call 0 and starts its arguments object up to the open "content"
  // string. The quotes are escaped once for C++ and once for the JSON string that carries the
  // arguments.
  body += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":"
          "{\"name\":\"Write\",\"arguments\":\"{\\\"path\\\":\\\"a.txt\\\",\\\"content\\\":\\\"\"}}]}}]}\n\n";
  const int fragments = 5000;
  for (int i = 0; i < fragments; ++i) {
    // Each fragment adds "line of text" plus a backslash-n escape to the arguments.
    body += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
            "\"line of text\\\\n\"}}]}}]}\n\n";
  }
  // The last fragment closes the string and the object and sets finish_reason.
  body += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
          "\"\\\"}\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\ndata: [DONE]\n\n";
  for (auto _ : state) benchmark::DoNotOptimize(decode(body, 64));
  // Items are argument fragments, which leaves out the opening and closing events.
  state.SetItemsProcessed(state.iterations() * fragments);
}
BENCHMARK(BM_ToolCallFragments)->Unit(benchmark::kMillisecond);

}  // namespace
