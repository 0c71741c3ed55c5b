#pragma once
// The model client: posts one chat request with a small retry policy and, once the
// service answers with a success status, streams the answer's events on a thread of
// its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "llm/http_client.h"
#include "llm/llm_provider.h"
#include "session/shutdown_signal.h"

namespace tavo {

class ProgressSink;

inline constexpr std::size_t kVerboseBodyPreviewChars = 200;
// The most of an error answer's body that is read; past it the request fails with the
// status and a note that the body was too large.
inline constexpr std::size_t kMaxErrorBodyBytes = 4u << 20;

// What one chat request needs from its run, taken from the RunContext by chat().
struct ChatRequestOptions {
  std::int32_t max_tokens = 81920;
  bool verbose = false;
  std::shared_ptr<ProgressSink> sink;  // may be empty: nothing is shown
  ShutdownSignal shutdown;
  std::shared_ptr<std::atomic<bool>> interrupt;  // may be empty
};

// Waits between attempts; returns false when the wait was cut short because the run is
// shutting down or the prompt was interrupted. The clock gives the retry window.
struct RetryTiming {
  std::function<bool(std::chrono::milliseconds wait, const ChatRequestOptions& options)> wait;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The real waits: sleeps that end early on the shutdown signal or the interrupt flag.
RetryTiming default_retry_timing();

class LlmClient final : public LlmProvider {
 public:
  LlmClient(std::string model_id, std::string endpoint, std::string api_key, std::shared_ptr<HttpClient> http_client);

  std::string model() const override { return model_id_; }
  const std::string& endpoint() const { return endpoint_; }

  Result<ChatStream> chat(const RunContext& context, const std::vector<Json>& messages, const std::vector<Json>& tools,
                          const std::string& system_prompt) override;

  // The body of chat(): build, post with retries, then hand the answer to the streaming
  // task and return its stream.
  Result<ChatStream> send_chat_request(const ChatRequestOptions& options, const std::vector<Json>& messages,
                                       const std::vector<Json>& tools, const std::string& system_prompt);

  // Tests replace the waits and the clock.
  void set_retry_timing(RetryTiming timing) { timing_ = std::move(timing); }

 private:
  std::string model_id_;
  std::string endpoint_;
  std::string api_key_;
  std::shared_ptr<HttpClient> http_client_;
  RetryTiming timing_;
};

// A client with an HTTP client of its own built with the model settings.
Result<std::shared_ptr<LlmClient>> new_llm_client(std::string_view model_id, std::string_view api_key,
                                                  std::string_view endpoint);

// The chat-completions URL for a base URL: every trailing '/' removed, then "/chat/completions".
std::string chat_endpoint(std::string_view base_url);

// The first `max_chars` characters (code points) of a text, invalid UTF-8 replaced.
std::string utf8_prefix_chars(std::string_view text, std::size_t max_chars);

}  // namespace tavo
