#pragma once
// Turns the server-sent lines of one streamed chat answer into StreamEvents.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sse/stream_event.h"

namespace tavo {

// Receives every event; an error stops the current operation and is returned unchanged.
using StreamEventHandler = std::function<Result<void>(StreamEvent)>;

struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // fragments appended in arrival order
  // A high surrogate that ended the last fragment, waiting for the low one that may
  // start the next.
  std::optional<std::uint16_t> pending_high;
};

// The state of one answer from its first line to its end.
struct StreamParser {
  bool usage_ready = false;
  std::uint64_t final_input = 0;
  std::uint64_t final_output = 0;
  std::uint64_t final_cache_read = 0;
  std::uint64_t final_cache_creation = 0;
  std::string finish_reason;               // empty while none has been seen
  std::optional<std::string> pending_stop;  // the stop reason the reader must still send
  std::int64_t input_count = 0;            // latest prompt tokens minus cached tokens
  std::int64_t output_count = 0;
  std::int64_t cached_count = 0;
  std::map<std::int64_t, PartialToolCall> partial_tool_calls;
  bool text_started = false;
  bool done = false;  // the "[DONE]" line was seen
  // High surrogates that ended the last answer or reasoning piece (see chunk_json.h).
  std::optional<std::uint16_t> pending_text_high;
  std::optional<std::uint16_t> pending_reasoning_high;
};

// Handles one line (trailing line feeds and carriage returns allowed). Returns true only
// after the "[DONE]" line.
Result<bool> parse_sse_line(StreamParser& parser, std::string_view line,
                            const StreamEventHandler& handler);

// The body has ended: flushes when a finish reason was seen, else fails with
// "stream ended before finish_reason". Nothing happens once flushed or done.
Result<void> finish_stream(StreamParser& parser, const StreamEventHandler& handler);

// Ends the answer: emits the tool calls, makes the usage final, sets the pending stop.
Result<void> flush_stream(StreamParser& parser, const StreamEventHandler& handler);

// Sends every partial tool call that has arguments, in ascending index order.
Result<void> emit_tool_calls(StreamParser& parser, const StreamEventHandler& handler);

// The usage counts as they stand, made non-negative (what a flush would make final).
stream_event::Usage current_usage(const StreamParser& parser);

// The reader's closing events: Usage when the counts are final, then the pending Stop.
Result<void> emit_final_events(const StreamParser& parser, const StreamEventHandler& handler);

// Blocking reader over a complete response body: every line through parse_sse_line, then
// finish_stream and the closing events. Stops at the first error.
Result<void> read_sse_lines(std::string_view body, const StreamEventHandler& handler);

}  // namespace tavo
