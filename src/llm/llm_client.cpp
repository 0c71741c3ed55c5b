#include "llm/llm_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "base/utf8.h"
#include "llm/request_body.h"
#include "llm/retry_policy.h"
#include "llm/stream_chat.h"
#include "session/event_log.h"
#include "session/run_context.h"
#include "base/unicode_space.h"
#include "ui/progress_sink.h"

namespace tavo {

namespace {

constexpr std::string_view kRequestBodyInfo = "Request body ({}KB): {}...";
constexpr std::string_view kRetryingInfo = "Retrying ({}/{})...";
constexpr std::string_view kHttpError = "HTTP {}: {}";
constexpr std::string_view kContentTypeHeader = "Content-Type";
constexpr std::string_view kJsonContentType = "application/json";
constexpr std::string_view kAuthorizationHeader = "Authorization";
constexpr std::string_view kBearer = "Bearer {}";
constexpr std::string_view kRetryAfterHeader = "retry-after";
constexpr std::string_view kChatPath = "/chat/completions";
constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kNoHttpClient = "the model client has no HTTP client";
constexpr std::chrono::milliseconds kWaitSlice{25};
// Shorter keys are too likely to occur in ordinary text to be blanked out.
constexpr std::size_t kMinRedactedKeyLength = 8;

void show_info(const ChatRequestOptions& options, std::string_view message) {
  if (options.sink) options.sink->show_info(message);
}

bool interrupted(const ChatRequestOptions& options) {
  return options.shutdown.is_set() || (options.interrupt && options.interrupt->load());
}

// The answer of a request given up before the service answered: it ends at once, as
// interrupted, so the prompt ends the way an interrupted answer does.
ChatStream interrupted_stream() {
  auto [sender, stream] = make_chat_stream();
  sender.send(stream_event::Stop{std::string(kStopReasonInterrupted)});
  return std::move(stream);
}

}  // namespace

RetryTiming default_retry_timing() {
  RetryTiming timing;
  timing.wait = [](std::chrono::milliseconds wait, const ChatRequestOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (interrupted(options)) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return true;
      // The shutdown signal wakes the wait at once; the interrupt flag is looked at per slice.
      const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kWaitSlice);
      if (options.shutdown.wait_for(slice)) return false;
    }
  };
  timing.now = [] { return std::chrono::steady_clock::now(); };
  return timing;
}

LlmClient::LlmClient(std::string model_id, std::string endpoint, std::string api_key,
                     std::shared_ptr<HttpClient> http_client)
    : model_id_(std::move(model_id)),
      endpoint_(std::move(endpoint)),
      api_key_(std::move(api_key)),
      http_client_(std::move(http_client)),
      timing_(default_retry_timing()) {}

Result<ChatStream> LlmClient::chat(const RunContext& context, const std::vector<Json>& messages,
                                   const std::vector<Json>& tools, const std::string& system_prompt) {
  ChatRequestOptions options;
  options.max_tokens = context.config.max_tokens;
  options.verbose = context.config.verbose;
  options.sink = context.sink;
  options.shutdown = context.shutdown;
  options.interrupt = context.interrupt;
  return send_chat_request(options, messages, tools, system_prompt);
}

Result<ChatStream> LlmClient::send_chat_request(const ChatRequestOptions& options, const std::vector<Json>& messages,
                                                const std::vector<Json>& tools, const std::string& system_prompt) {
  if (!http_client_) return make_error(std::string(kNoHttpClient));
  auto built = build_request_body(model_id_, messages, tools, system_prompt, options.max_tokens);
  if (!built.ok()) return make_error(built.error());
  auto body = std::make_shared<const std::string>(std::move(built.value()));

  if (options.verbose) {
    show_info(options, fmt::format(fmt::runtime(kRequestBodyInfo), body->size() / 1024,
                                   utf8_prefix_chars(*body, kVerboseBodyPreviewChars)));
  }

  HttpRequest request;
  request.method = "POST";
  request.url = endpoint_;
  request.headers = {{std::string(kContentTypeHeader), std::string(kJsonContentType)},
                     {std::string(kAuthorizationHeader), fmt::format(fmt::runtime(kBearer), api_key_)}};
  request.body = body;

  // Whatever the server or the transport says is shown as it is, but never the key.
  auto final_failure = [&](std::string message) -> Result<ChatStream> {
    if (api_key_.size() >= kMinRedactedKeyLength) {
      for (std::size_t at = message.find(api_key_); at != std::string::npos;
           at = message.find(api_key_, at + kRedacted.size())) {
        message.replace(at, api_key_.size(), kRedacted);
      }
    }
    if (options.sink) options.sink->show_error(message);
    return make_error(std::move(message));
  };

  const auto start = timing_.now();
  std::uint32_t retries = 0;
  const std::function<bool()> cancelled = [&options] { return interrupted(options); };
  // Nothing goes out for a prompt that was interrupted before its request (during a
  // compaction, say): a quick answer would be taken before the first look at the flag.
  if (interrupted(options)) return interrupted_stream();
  while (true) {
    auto sent = http_client_->send(request, cancelled);
    if (!sent.ok()) {
      if (interrupted(options)) return interrupted_stream();
      if (may_retry(retries, timing_.now() - start) && timing_.wait(kTransportRetryWait, options)) {
        ++retries;
        show_info(options, fmt::format(fmt::runtime(kRetryingInfo), retries, MAX_RETRIES));
        continue;
      }
      if (interrupted(options)) return interrupted_stream();
      return final_failure(sent.error());
    }
    std::unique_ptr<HttpResponse> response = std::move(sent.value());
    const long status = response->status();
    if (status >= 400) {
      if (is_retryable_status(status) && may_retry(retries, timing_.now() - start)) {
        const auto retry_after = response->header(kRetryAfterHeader);
        const auto wait = status_retry_wait(status, retries,
                                            retry_after ? std::optional<std::string_view>(*retry_after) : std::nullopt);
        if (timing_.wait(wait, options)) {
          response.reset();
          ++retries;
          show_info(options, fmt::format(fmt::runtime(kRetryingInfo), retries, MAX_RETRIES));
          continue;
        }
        if (interrupted(options)) return interrupted_stream();
      }
      // A refusal explains itself in a few words; an endless body must not fill memory.
      auto text = response->read_body(kMaxErrorBodyBytes);
      const std::string too_large = fmt::format(fmt::runtime(kBodyTooLarge), kMaxErrorBodyBytes);
      std::string decoded;
      if (text.ok()) {
        decoded = sanitize_utf8(text.value());
      } else if (text.error() == too_large) {
        decoded = too_large;  // a read failure otherwise leaves the text empty
      }
      return final_failure(fmt::format(fmt::runtime(kHttpError), status, trim_unicode_whitespace(decoded)));
    }

    // Success: the answer streams on a thread of its own. Giving up the stream stops the
    // transfer at once.
    auto receiver_gone = std::make_shared<std::atomic<bool>>(false);
    auto transfer = response->transfer();
    auto channel = std::make_shared<Channel<StreamEvent>>();
    ChatStream stream(channel, [receiver_gone, transfer] {
      receiver_gone->store(true);
      HttpResponse::abort_transfer(transfer);
    });
    try {
      std::thread([response = std::move(response), channel, shutdown = options.shutdown, receiver_gone]() mutable {
        try {
          stream_chat(*response, channel, shutdown, receiver_gone);
          response.reset();
        } catch (...) {
          channel->close();  // stream_chat reports its own failures; nothing may leave the thread
        }
      }).detach();
    } catch (const std::exception& e) {
      return final_failure(std::string("failed to start the answer stream: ") + e.what());
    }
    return stream;
  }
}

Result<std::shared_ptr<LlmClient>> new_llm_client(std::string_view model_id, std::string_view api_key,
                                                  std::string_view endpoint) {
  auto http = HttpClient::create(HttpClientSettings{});
  if (!http.ok()) return make_error(http.error());
  return std::make_shared<LlmClient>(std::string(model_id), std::string(endpoint), std::string(api_key),
                                     std::move(http.value()));
}

std::string chat_endpoint(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(kChatPath);
}

std::string utf8_prefix_chars(std::string_view text, std::size_t max_chars) {
  // No character takes more than four bytes, so the prefix never needs more input.
  const std::string clean = sanitize_utf8(text.substr(0, std::min(text.size(), max_chars * 4)));
  std::size_t chars = 0;
  std::size_t end = 0;
  for (; end < clean.size(); ++end) {
    const bool starts_char = (static_cast<unsigned char>(clean[end]) & 0xC0) != 0x80;
    if (starts_char && chars++ == max_chars) break;
  }
  return clean.substr(0, end);
}

}  // namespace tavo
