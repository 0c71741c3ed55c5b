#pragma once
// One streamed answer from raw body bytes to StreamEvents: lines cut from chunks of any
// size, cleaned and parsed, errors counted, and the closing Usage and Stop sent.
// The transport pushes what it reads; events leave through the handler.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sse/line_splitter.h"
#include "sse/stream_parser.h"

namespace tavo {

// Bad lines and body read errors tolerated in one answer; one more ends it.
inline constexpr std::uint32_t STREAM_ERROR_LIMIT = 5;

// The longest line of the stream, its line feed included. A line that grows past it ends
// the answer, so a server that never ends a line cannot make memory grow without end.
inline constexpr std::size_t STREAM_LINE_MAX_BYTES = 8 * 1024 * 1024;

class SseDecoder {
 public:
  // A handler error means nobody receives the events any more: the decoder stops at once
  // and sends nothing further, so the transport can abort the transfer.
  explicit SseDecoder(StreamEventHandler handler);
  SseDecoder(const SseDecoder&) = delete;
  SseDecoder& operator=(const SseDecoder&) = delete;

  // Body bytes in any chunking. Returns false once the answer has ended ("[DONE]", a
  // failure, or the receiver gone): read no more of the body.
  bool feed(std::string_view chunk);

  // A read error of the body; counted like a bad line. Returns false once ended.
  bool read_error(std::string_view message);

  // Shutdown: sends Stop "interrupted" and ends the answer.
  void interrupt();

  // Reading has stopped (end of body, or after the answer ended): when no end was seen,
  // the body ended early (finish_stream; its error becomes Failure); then the final
  // Usage and Stop when the parser has them.
  void finish();

  bool ended() const { return ended_; }
  bool receiver_gone() const { return receiver_gone_; }
  std::uint32_t error_count() const { return error_count_; }
  const StreamParser& parser() const { return parser_; }

 private:
  bool handle_line(std::string_view raw);
  void line_too_long();
  void fail(std::string message);
  Result<void> send(StreamEvent event);

  StreamEventHandler handler_;
  StreamEventHandler forward_;  // handler_ behind the receiver-gone check
  LineSplitter splitter_;
  StreamParser parser_;
  std::uint32_t error_count_ = 0;
  bool ended_ = false;
  bool receiver_gone_ = false;
  bool finished_ = false;
};

}  // namespace tavo
