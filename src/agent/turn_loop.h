#pragma once
// One user prompt from its arrival to its end: model requests one after another, the
// streamed answers, the tool batches, compaction checks and the decision to go on.
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/llm_provider.h"
#include "sse/stream_event.h"

namespace tavo {

// How long the turn loop waits for the next stream event before it looks at the
// shutdown and interrupt flags again.
inline constexpr std::chrono::milliseconds STREAM_TICK{25};

// What one wait on an answer stream yielded.
namespace stream_wait {
struct Event {
  StreamEvent event;
};
struct End {};
struct Tick {};
}  // namespace stream_wait
using StreamWaitResult = std::variant<stream_wait::Event, stream_wait::End, stream_wait::Tick>;

// An answer stream with room for one event that was received while the timer won the
// fair choice; it is handed out by the next wait.
class AnswerStream {
 public:
  explicit AnswerStream(ChatStream stream);

  ChatStream& stream() { return stream_; }

 private:
  friend StreamWaitResult next_stream_event_or_tick(AnswerStream& answer,
                                                    std::chrono::milliseconds tick);
  ChatStream stream_;
  std::optional<StreamEvent> pending_;
  bool ended_ = false;
  std::minstd_rand rng_;
};

// Waits for whichever comes first: the next event (or the end) of the stream, or the
// expiry of `tick`. When both are ready the order in which they are looked at is chosen
// at random on every wake-up, so neither side can starve the other.
StreamWaitResult next_stream_event_or_tick(AnswerStream& answer, std::chrono::milliseconds tick);

}  // namespace tavo
