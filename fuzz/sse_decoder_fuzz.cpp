// A streamed answer body through the line splitter and the decoder. The same bytes are
// fed whole and in chunks of varying sizes: both must give the same lines and events.
// Input: a byte that seeds the chunk sizes, then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "sse/line_splitter.h"
#include "sse/sse_decoder.h"

namespace {

std::vector<tavo::StreamEvent> decode(std::string_view body, std::uint8_t seed, bool chunked) {
  std::vector<tavo::StreamEvent> events;
  tavo::SseDecoder decoder([&](tavo::StreamEvent event) -> tavo::Result<void> {
    events.push_back(std::move(event));
    return {};
  });
  tavo::fuzz::ChunkSizes sizes(seed, 64);
  while (!body.empty()) {
    const std::size_t n = chunked ? std::min(sizes.next(), body.size()) : body.size();
    if (!decoder.feed(body.substr(0, n))) break;
    body.remove_prefix(n);
  }
  decoder.finish();
  return events;
}

std::vector<std::string> split(std::string_view body, std::uint8_t seed, bool chunked) {
  std::vector<std::string> lines;
  tavo::LineSplitter splitter;
  tavo::fuzz::ChunkSizes sizes(seed, 64);
  while (!body.empty()) {
    const std::size_t n = chunked ? std::min(sizes.next(), body.size()) : body.size();
    splitter.feed(body.substr(0, n), [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    });
    body.remove_prefix(n);
  }
  lines.emplace_back(splitter.pending());
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavo::fuzz::FuzzInput in(data, size);
  const std::uint8_t seed = in.byte();
  const std::string_view body = in.rest();
  if (split(body, seed, false) != split(body, seed, true)) tavo::fuzz::fail("lines depend on chunking");
  if (decode(body, seed, false) != decode(body, seed, true)) tavo::fuzz::fail("events depend on chunking");
  return 0;
}
