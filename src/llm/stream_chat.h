#pragma once
// The streaming side of one chat answer: body items into the stream decoder, events over
// the answer's channel, with the shutdown signal and the reader's departure watched.
#include <atomic>
#include <chrono>
#include <memory>

#include "base/channel.h"
#include "llm/http_client.h"
#include "session/shutdown_signal.h"
#include "sse/stream_event.h"

namespace tavo {

// How often the task looks at the shutdown signal while no body data arrives.
inline constexpr std::chrono::milliseconds kStreamPollInterval{20};

// Set when the reader of the answer has gone away; the task then stops at once.
using ReceiverGoneFlag = std::shared_ptr<std::atomic<bool>>;

// Reads `body` to its end (or to "[DONE]", a fatal error, the shutdown signal, or the
// reader's departure) and sends the answer's events; whatever is left of the transfer is
// then aborted. The channel is closed on return, which ends the stream. Never throws.
void stream_chat(BodyStream& body, const std::shared_ptr<Channel<StreamEvent>>& channel,
                 const ShutdownSignal& shutdown, const ReceiverGoneFlag& receiver_gone);

}  // namespace tavo
