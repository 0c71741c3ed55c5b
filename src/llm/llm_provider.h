#pragma once
// The interface through which the agent engine talks to the model, and the stream of
// events one answer produces.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/result.h"
#include "sse/stream_event.h"

namespace tavo {

struct RunContext;

// The receiving end of one answer's unbounded event channel, owned by the caller.
// The channel ends once the producer has finished and released its sending end.
// Dropping (or closing) the stream tells the producer that nobody reads any more, so it
// can stop the transfer at once.
class ChatStream {
 public:
  using RecvStatus = Channel<StreamEvent>::RecvStatus;

  // `on_close` runs once, when the stream is closed or destroyed.
  explicit ChatStream(std::shared_ptr<Channel<StreamEvent>> channel,
                      std::function<void()> on_close = {});
  ~ChatStream();
  ChatStream(ChatStream&& other) noexcept;
  ChatStream& operator=(ChatStream&& other) noexcept;
  ChatStream(const ChatStream&) = delete;
  ChatStream& operator=(const ChatStream&) = delete;

  // Blocks for the next event; nothing once the stream has ended.
  std::optional<StreamEvent> recv();
  // Waits at most `timeout`; `out` is set only when an event came.
  RecvStatus recv_for(std::optional<StreamEvent>& out, std::chrono::milliseconds timeout);
  std::optional<StreamEvent> try_recv();

  // Gives up the stream: the producer is told at once; later receives see the end.
  void close();

 private:
  std::shared_ptr<Channel<StreamEvent>> channel_;
  std::function<void()> on_close_;
  bool closed_ = false;
};

// Makes a channel and its stream; the sender closes the channel when its last copy drops.
// Fakes of LlmProvider use it to script answers.
std::pair<Sender<StreamEvent>, ChatStream> make_chat_stream(std::function<void()> on_close = {});

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  // The model id sent in every request.
  virtual std::string model() const = 0;

  // Starts one streamed request. Returns once the service has answered with a success
  // status (or after the last failure); the answer then arrives through the stream.
  virtual Result<ChatStream> chat(const RunContext& context, const std::vector<Json>& messages,
                                  const std::vector<Json>& tools,
                                  const std::string& system_prompt) = 0;
};

}  // namespace tavo
