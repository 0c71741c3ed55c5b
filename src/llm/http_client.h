#pragma once
// The shared HTTP client of a run: its settings, and requests whose status and headers
// are awaited first while the body is read afterwards, chunk by chunk, as it arrives.
// Every request runs on one libcurl easy handle on a thread of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tavo {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{30};
// Runs from the start of an attempt to the end of the body, so it also bounds a stream.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{600};
inline constexpr std::string_view kUserAgent = "tavo/3.0";
// How often a send waiting for the response headers asks whether it is still wanted.
inline constexpr std::chrono::milliseconds kSendCancelPoll{5};
inline constexpr std::string_view kSendCancelled = "the request was cancelled before it was answered";
inline constexpr std::string_view kBodyTooLarge = "the answer's body is larger than {} bytes";
inline constexpr std::string_view kReadCancelled = "the request was cancelled while its answer was read";

// Set in a sandbox without network: the UNIX socket through which the model endpoint
// is reached. Requests keep their URL, so TLS still runs end to end.
inline constexpr const char* kModelSocketVariable = "TAVO_MODEL_SOCKET";

// The value of kModelSocketVariable; empty when it is unset.
std::string model_socket_from_environment();

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
  std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
  std::string user_agent{kUserAgent};
  std::string unix_socket_path = model_socket_from_environment();  // empty: connect directly
};

struct HttpRequest {
  std::string method = "POST";  // "POST" or "GET"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  // Shared so that a retry sends the very same bytes without copying them.
  std::shared_ptr<const std::string> body;
};

// One item of a response body as the reader sees it.
namespace body_item {
struct Chunk {
  std::string bytes;
};
struct ReadError {
  std::string message;
};
struct End {};
}  // namespace body_item
using BodyItem = std::variant<body_item::Chunk, body_item::ReadError, body_item::End>;

// A source of body items; the HTTP response is one, tests provide others.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Waits at most `timeout` for the next item; nothing when none came in time.
  // Once End has been returned, every later call returns End again.
  virtual std::optional<BodyItem> next_body_item(std::chrono::milliseconds timeout) = 0;
  // Stops the transfer at once; the reader then sees the end of the body.
  virtual void abort() = 0;
};

// A response whose status and headers have arrived; the body follows.
// Destroying it aborts whatever is left of the transfer and joins its thread.
class HttpResponse final : public BodyStream {
 public:
  struct Transfer;  // shared with the transfer thread
  HttpResponse(std::shared_ptr<Transfer> transfer, long status,
               std::vector<std::pair<std::string, std::string>> headers);
  ~HttpResponse() override;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  long status() const { return status_; }
  // The first value of the header `name` (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;

  std::optional<BodyItem> next_body_item(std::chrono::milliseconds timeout) override;
  // Reads the rest of the body (a read error fails with its message) but keeps at most
  // `max_bytes`: past them the transfer is stopped and the read fails with kBodyTooLarge.
  // When `cancelled` is given it is asked every kSendCancelPoll; once it says yes the
  // transfer is stopped and the read fails with kReadCancelled.
  Result<std::string> read_body(std::size_t max_bytes, const std::function<bool()>& cancelled = {});
  void abort() override;
  // A handle that can abort this transfer from another thread while the response lives
  // elsewhere (e.g. when the reader of a stream goes away).
  std::shared_ptr<Transfer> transfer() const { return transfer_; }
  static void abort_transfer(const std::shared_ptr<Transfer>& transfer);

 private:
  std::shared_ptr<Transfer> transfer_;
  long status_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings);

  // Builds a client; libcurl itself is initialised only by the first request.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientSettings settings = {});

  const HttpClientSettings& settings() const { return settings_; }

  // Starts the request and blocks until its status and headers have arrived. Fails with
  // libcurl's message when the transfer ends before a status is known (connection,
  // TLS, name lookup, time limit). Any status counts as an answer here. When
  // `cancelled` is given it is asked every kSendCancelPoll while the wait lasts; once
  // it says yes the transfer is stopped and the send fails with kSendCancelled.
  Result<std::unique_ptr<HttpResponse>> send(const HttpRequest& request,
                                             const std::function<bool()>& cancelled = {}) const;

 private:
  HttpClientSettings settings_;
};

}  // namespace tavo
