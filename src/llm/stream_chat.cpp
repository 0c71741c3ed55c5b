/*
 * Drives one streamed chat answer: body items go into an SseDecoder, whose callback forwards each
 * decoded event to the answer's channel. stream_chat wraps the read loop so that the channel is
 * closed on every exit and any exception becomes a Failure event. The loop stops when the decoder
 * ends, at the shutdown signal, at the end of the body, or once the shared receiver-gone flag is
 * set.
 */
#include "llm/stream_chat.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "sse/sse_decoder.h"

namespace tavo {

namespace {

constexpr std::string_view kReceiverGone = "stream receiver gone";
constexpr std::string_view kUnexpectedFailure = "stream: unexpected failure: ";

// A null flag cannot signal departure, so the reader counts as present.
bool gone(const ReceiverGoneFlag& flag) { return flag && flag->load(); }

void read_answer(BodyStream& body, Channel<StreamEvent>& channel, const ShutdownSignal& shutdown,
                 const ReceiverGoneFlag& receiver_gone) {
  SseDecoder decoder([&](StreamEvent event) -> Result<void> {
    // Once the reader is gone, the event is refused and the decoder gets an error instead of the
    // channel getting more events.
    if (gone(receiver_gone)) return make_error(std::string(kReceiverGone));
    channel.send(std::move(event));
    return {};
  });
  while (!decoder.ended() && !gone(receiver_gone)) {
    if (shutdown.is_set()) {
      decoder.interrupt();
      break;
    }
    // Waits at most one poll interval. A timeout yields nothing, and the loop goes back to check
    // shutdown.
    std::optional<BodyItem> item = body.next_body_item(kStreamPollInterval);
    // continue returns to the loop condition, which ends the loop once the reader is gone.
    if (!item || gone(receiver_gone)) continue;
    if (auto* chunk = std::get_if<body_item::Chunk>(&*item)) {
      decoder.feed(chunk->bytes);
    } else if (auto* error = std::get_if<body_item::ReadError>(&*item)) {
      decoder.read_error(error->message);
    } else {
      break;  // the end of the body; a partial line left over is never parsed
    }
  }
  // Nobody wants the rest: stop the transfer before the closing events.
  body.abort();
  // The decoder's closing events are produced only while a reader remains to take them.
  if (!gone(receiver_gone)) decoder.finish();
}

}  // namespace

void stream_chat(BodyStream& body, const std::shared_ptr<Channel<StreamEvent>>& channel,
                 const ShutdownSignal& shutdown, const ReceiverGoneFlag& receiver_gone) {
  // Declared before the try, so its destructor closes the channel only after a catch block has
  // sent its Failure event.
  struct CloseOnReturn {
    Channel<StreamEvent>& channel;
    ~CloseOnReturn() { channel.close(); }
  } closer{*channel};
  try {
    read_answer(body, *channel, shutdown, receiver_gone);
  } catch (const std::exception& e) {
    body.abort();
    channel->send(stream_event::Failure{std::string(kUnexpectedFailure) + e.what()});
  } catch (...) {
    body.abort();
    channel->send(stream_event::Failure{std::string(kUnexpectedFailure) + "unknown"});
  }
}

}  // namespace tavo
