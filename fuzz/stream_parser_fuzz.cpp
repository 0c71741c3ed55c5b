// Server-sent lines of one answer through the stream parser, with a receiver that may
// stop taking events part way.
// Input: a byte giving after how many events the receiver fails (0: never), then the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "sse/stream_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavo::fuzz::FuzzInput in(data, size);
  const std::uint8_t fail_after = in.byte();
  std::size_t received = 0;
  const tavo::StreamEventHandler handler = [&](tavo::StreamEvent) -> tavo::Result<void> {
    if (fail_after != 0 && ++received >= fail_after) return tavo::make_error(std::string("receiver gone"));
    return {};
  };
  (void)tavo::read_sse_lines(in.rest(), handler);

  // The same lines one by one, then the end of the body.
  received = 0;
  tavo::StreamParser parser;
  std::string_view rest = in.rest();
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    auto done = tavo::parse_sse_line(parser, line, handler);
    if (!done.ok() || done.value()) break;
  }
  if (tavo::finish_stream(parser, handler).ok()) (void)tavo::emit_final_events(parser, handler);
  return 0;
}
