#include "agent/turn_loop.h"

#include <utility>

namespace tavo {

AnswerStream::AnswerStream(ChatStream stream)
    : stream_(std::move(stream)), rng_(std::random_device{}()) {}

StreamWaitResult next_stream_event_or_tick(AnswerStream& answer, std::chrono::milliseconds tick) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + tick;
  for (;;) {
    if (!answer.pending_ && !answer.ended_) {
      const auto now = Clock::now();
      const auto remaining = deadline > now
                                 ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                 : std::chrono::milliseconds{0};
      std::optional<StreamEvent> out;
      switch (answer.stream_.recv_for(out, remaining)) {
        case ChatStream::RecvStatus::Value: answer.pending_ = std::move(out); break;
        case ChatStream::RecvStatus::Closed: answer.ended_ = true; break;
        case ChatStream::RecvStatus::Timeout: break;
      }
    }
    const bool stream_ready = answer.pending_.has_value() || answer.ended_;
    const bool timer_ready = Clock::now() >= deadline;
    if (!stream_ready && !timer_ready) continue;
    const bool stream_first = (answer.rng_() & 1u) != 0;
    if (stream_ready && (stream_first || !timer_ready)) {
      if (answer.pending_) {
        StreamEvent event = std::move(*answer.pending_);
        answer.pending_.reset();
        return stream_wait::Event{std::move(event)};
      }
      return stream_wait::End{};
    }
    return stream_wait::Tick{};
  }
}

}  // namespace tavo
