/*
 * ChatStream is the receiving side of a shared event channel, plus a close callback that runs at
 * most once. The closed_ flag gates every receive. Moves hand over the channel and the callback
 * and mark the source closed, so only one object can ever run the callback. make_chat_stream
 * builds a channel and pairs a Sender with a ChatStream on it.
 */
#include "llm/llm_provider.h"

#include <utility>

namespace tavo {

ChatStream::ChatStream(std::shared_ptr<Channel<StreamEvent>> channel, std::function<void()> on_close)
    : channel_(std::move(channel)), on_close_(std::move(on_close)) {}

ChatStream::~ChatStream() { close(); }

ChatStream::ChatStream(ChatStream&& other) noexcept
    : channel_(std::move(other.channel_)),
      on_close_(std::move(other.on_close_)),
      closed_(std::exchange(other.closed_, true)) {
  // The moved-from callback is cleared explicitly and the source is marked closed, so the source's
  // destructor calls nothing.
  other.on_close_ = nullptr;
}

ChatStream& ChatStream::operator=(ChatStream&& other) noexcept {
  if (this != &other) {
    // The stream being replaced is closed first, so its own callback runs before it is
    // overwritten.
    close();
    channel_ = std::move(other.channel_);
    on_close_ = std::move(other.on_close_);
    other.on_close_ = nullptr;
    closed_ = std::exchange(other.closed_, true);
  }
  return *this;
}

std::optional<StreamEvent> ChatStream::recv() {
  // Once closed, receives return nothing, even if events are still queued in the channel.
  if (closed_ || !channel_) return std::nullopt;
  return channel_->recv();
}

ChatStream::RecvStatus ChatStream::recv_for(std::optional<StreamEvent>& out,
                                            std::chrono::milliseconds timeout) {
  if (closed_ || !channel_) return RecvStatus::Closed;
  return channel_->recv_for(out, timeout);
}

std::optional<StreamEvent> ChatStream::try_recv() {
  if (closed_ || !channel_) return std::nullopt;
  return channel_->try_recv();
}

void ChatStream::close() {
  if (closed_) return;
  closed_ = true;
  if (on_close_) {
    // The callback is moved out and the member cleared before the call, so a second close, even
    // one made from inside the callback, cannot run it again.
    auto callback = std::move(on_close_);
    on_close_ = nullptr;
    callback();
  }
}

std::pair<Sender<StreamEvent>, ChatStream> make_chat_stream(std::function<void()> on_close) {
  auto channel = std::make_shared<Channel<StreamEvent>>();
  Sender<StreamEvent> sender(channel);
  return {std::move(sender), ChatStream(std::move(channel), std::move(on_close))};
}

}  // namespace tavo
