/*
 * Runs each HTTP request on its own thread, driving one libcurl easy handle through a multi
 * handle, and gives the caller a response as soon as the status and headers are in. The shared
 * Transfer carries state between the threads under its mutex and condition variable. The header
 * callback collects headers and signals readiness, the body callback queues chunks, and finish
 * marks the end together with any error. send waits for readiness or the end, then HttpResponse
 * pulls the chunks in order. Aborting sets a flag that all three callbacks test and wakes the
 * worker's poll.
 */
#include "llm/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "llm/curl_global.h"

namespace tavo {

namespace {

// Folds only ASCII A–Z, and every other byte compares as it is. For example, "Content-Type" equals
// "content-type".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Leading blanks go, and trailing CR and LF go as well, since libcurl hands over header lines with
// their line ending. For example, "  text/plain\r\n" becomes "text/plain".
std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Owns one request's header list. When libcurl fails an append, the list built so far is kept, so
// the destructor still frees it.
struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

// Held through shared_ptr by send, HttpResponse and anyone holding transfer(). The header and body
// state, finished, error and multi are touched only under mutex, while aborted is atomic so the
// callbacks can test it without the lock.
struct HttpResponse::Transfer {
  std::mutex mutex;
  std::condition_variable cv;

  // Header phase.
  bool headers_ready = false;
  // Holds only a final status (200 or above), and is set once.
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  // Body phase.
  std::deque<std::string> chunks;
  // Readers treat this as the end only after chunks has been drained.
  bool finished = false;
  std::string error;  // the transfer's failure, empty when it ended well or was aborted
  // Lets next_body_item return the ReadError once. Every later call returns End.
  bool error_reported = false;

  std::atomic<bool> aborted{false};
  CURLM* multi = nullptr;  // set while the transfer runs, for wake-ups from abort()
  std::thread worker;

  // The request's data must outlive the transfer.
  HttpRequest request;
  HttpClientSettings settings;

  void run();
  // While aborted, the failure is dropped, so an abort reaches the reader as End and not as the
  // callback error libcurl reports for it. The notify comes after the lock is released, so woken
  // waiters do not block on it.
  void finish(std::string failure) {
    {
      std::lock_guard lock(mutex);
      finished = true;
      if (!aborted.load()) error = std::move(failure);
    }
    cv.notify_all();
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  // Set by run so the callbacks can ask libcurl for the status. Only the worker thread uses it.
  CURL* easy = nullptr;
};

// libcurl calls this once per header line, including status lines and the blank line that closes
// each block. Returning 0 after an abort stops the transfer.
size_t HttpResponse::Transfer::on_header(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<Transfer*>(user);
  const size_t total = size * count;
  if (self->aborted.load()) return 0;
  std::string_view line(data, total);
  std::lock_guard lock(self->mutex);
  if (line.starts_with("HTTP/")) {
    // A new header block (an interim 1xx answer comes before the final one).
    self->headers.clear();
    return total;
  }
  // For a 100 block followed by a 200 block, the first blank line sees code 100 and is skipped.
  // The second blank line publishes 200 with the second block's headers, because the list was
  // cleared at its status line.
  if (trim_http_space(line).empty()) {
    long code = 0;
    curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !self->headers_ready) {
      self->status = code;
      self->headers_ready = true;
      self->cv.notify_all();
    }
    return total;
  }
  const auto colon = line.find(':');
  // Lines without a colon are dropped.
  if (colon != std::string_view::npos) {
    self->headers.emplace_back(std::string(trim_http_space(line.substr(0, colon))),
                               std::string(trim_http_space(line.substr(colon + 1))));
  }
  return total;
}

// When body bytes come before a final header block was noticed, the status is taken from libcurl
// here, so a waiting send still ends.
size_t HttpResponse::Transfer::on_body(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<Transfer*>(user);
  const size_t total = size * count;
  if (self->aborted.load()) return 0;  // anything but `total` stops the transfer
  {
    std::lock_guard lock(self->mutex);
    if (!self->headers_ready) {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      self->status = code;
      self->headers_ready = true;
    }
    // Each delivery from libcurl becomes one queued chunk, so chunk sizes follow libcurl and not
    // the message framing.
    self->chunks.emplace_back(data, total);
  }
  self->cv.notify_all();
  return total;
}

// libcurl calls this periodically even when no data flows, so an abort also takes effect on an
// idle connection. A nonzero return makes libcurl stop the transfer.
int HttpResponse::Transfer::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->aborted.load() ? 1 : 0;
}

void HttpResponse::Transfer::run() {
  // The buffer lives on the worker's stack until after the easy handle is cleaned up, so libcurl
  // never writes to it after it is gone.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    finish("failed to create an HTTP transfer");
    return;
  }
  easy = handle;
  CurlSlist header_list;
  bool headers_ok = true;
  // After the first failed append, the short circuit skips the remaining headers.
  for (const auto& [name, value] : request.headers) {
    headers_ok = headers_ok && header_list.append(name + ": " + value);
  }
  // An empty Expect header: large bodies are sent at once instead of waiting for 100-continue.
  headers_ok = headers_ok && header_list.append("Expect:");
  if (!headers_ok) {
    curl_easy_cleanup(handle);
    finish("failed to build the request headers");
    return;
  }

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time limits, which matters because transfers run off
  // the main thread.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
  // Redirects are not followed, so a 3xx reaches the caller as its status.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_USERAGENT, settings.user_agent.c_str());
  // The URL still decides the host name and TLS, and only the connection goes through the socket.
  if (!settings.unix_socket_path.empty()) {
    curl_easy_setopt(handle, CURLOPT_UNIX_SOCKET_PATH, settings.unix_socket_path.c_str());
  }
  // header_list is destroyed only when run returns, after the easy handle has been cleaned up.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.list);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  // Every method other than GET sends a body, an empty one when request.body is null. POSTFIELDS
  // does not copy the bytes: request.body is held by the Transfer and kNoBody is static, so both
  // outlive the transfer. A method such as PUT keeps the POST body setup but sends its own verb.
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLM* multi_handle = curl_multi_init();
  if (multi_handle == nullptr) {
    curl_easy_cleanup(handle);
    finish("failed to create an HTTP transfer");
    return;
  }
  // Published under the lock so that abort_transfer can wake the poll.
  curl_multi_add_handle(multi_handle, handle);
  {
    std::lock_guard lock(mutex);
    multi = multi_handle;
  }

  CURLcode result = CURLE_OK;
  bool done = false;
  // Each pass performs work, drains the completion messages, then polls for up to 1000 ms. A
  // wakeup from abort_transfer cuts the poll short, and the aborted check then leaves the loop.
  while (!done) {
    if (aborted.load()) break;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_handle, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      std::snprintf(error_buffer, sizeof error_buffer, "%s", curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_handle, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    // running at 0 without a DONE message also ends the loop, with result still CURLE_OK.
    if (done || running == 0) break;
    curl_multi_poll(multi_handle, nullptr, 0, 1000, nullptr);
  }

  {
    // Cleared under the lock before cleanup, so abort_transfer never wakes a freed multi handle.
    std::lock_guard lock(mutex);
    multi = nullptr;
  }
  curl_multi_remove_handle(multi_handle, handle);
  curl_multi_cleanup(multi_handle);
  curl_easy_cleanup(handle);
  easy = nullptr;

  std::string failure;
  if (result != CURLE_OK) {
    // libcurl's detailed message is preferred when it wrote one, and otherwise the generic text
    // for the code is used.
    failure = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(result);
  }
  finish(std::move(failure));
}

HttpResponse::HttpResponse(std::shared_ptr<Transfer> transfer, long status,
                           std::vector<std::pair<std::string, std::string>> headers)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

// Aborting first makes the worker leave its loop soon instead of reading the body to its end. The
// join is needed because a joinable std::thread must not be destroyed.
HttpResponse::~HttpResponse() {
  if (!transfer_) return;
  abort_transfer(transfer_);
  if (transfer_->worker.joinable()) transfer_->worker.join();
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<BodyItem> HttpResponse::next_body_item(std::chrono::milliseconds timeout) {
  Transfer& t = *transfer_;
  std::unique_lock lock(t.mutex);
  // A time-out returns nothing. Queued chunks come before any error or End even after finished is
  // set, so no received data is lost.
  if (!t.cv.wait_for(lock, timeout, [&] { return !t.chunks.empty() || t.finished; })) {
    return std::nullopt;
  }
  if (!t.chunks.empty()) {
    BodyItem item = body_item::Chunk{std::move(t.chunks.front())};
    t.chunks.pop_front();
    return item;
  }
  if (!t.error.empty() && !t.error_reported) {
    t.error_reported = true;
    return BodyItem{body_item::ReadError{t.error}};
  }
  return BodyItem{body_item::End{}};
}

// Without `cancelled`, each wait lasts up to an hour and simply repeats.
Result<std::string> HttpResponse::read_body(std::size_t max_bytes, const std::function<bool()>& cancelled) {
  std::string text;
  while (true) {
    if (cancelled && cancelled()) {
      abort();
      return make_error(std::string(kReadCancelled));
    }
    const std::chrono::milliseconds wait = cancelled ? kSendCancelPoll : std::chrono::hours(1);
    std::optional<BodyItem> next = next_body_item(wait);
    if (!next) continue;
    BodyItem item = std::move(*next);
    if (auto* chunk = std::get_if<body_item::Chunk>(&item)) {
      // This cannot underflow, because text never exceeds max_bytes. For example, with max 10 and
      // 8 bytes held, a 3-byte chunk gives 3 > 2 and the read fails.
      if (chunk->bytes.size() > max_bytes - text.size()) {
        abort();
        return make_error(fmt::format(fmt::runtime(kBodyTooLarge), max_bytes));
      }
      text += chunk->bytes;
    } else if (auto* error = std::get_if<body_item::ReadError>(&item)) {
      return make_error(error->message);
    } else {
      return text;
    }
  }
}

void HttpResponse::abort() { abort_transfer(transfer_); }

// Static, so a holder of the Transfer alone can abort. The flag is set before the lock is taken so
// the callbacks see it at once. The wakeup happens under the lock so multi cannot be freed
// meanwhile, and the notify lets waiters recheck.
void HttpResponse::abort_transfer(const std::shared_ptr<Transfer>& transfer) {
  if (!transfer) return;
  transfer->aborted.store(true);
  {
    std::lock_guard lock(transfer->mutex);
    if (transfer->multi != nullptr) curl_multi_wakeup(transfer->multi);
  }
  transfer->cv.notify_all();
}

std::string model_socket_from_environment() {
  const char* path = std::getenv(kModelSocketVariable);
  return path == nullptr ? std::string() : std::string(path);
}

HttpClient::HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientSettings settings) {
  return std::make_shared<HttpClient>(std::move(settings));
}

Result<std::unique_ptr<HttpResponse>> HttpClient::send(const HttpRequest& request,
                                                        const std::function<bool()>& cancelled) const {
  ensure_curl_initialized();
  auto transfer = std::make_shared<HttpResponse::Transfer>();
  transfer->request = request;
  transfer->settings = settings_;
  // The thread captures a raw pointer. The Transfer stays alive because the worker is joined
  // before its last owner goes: send joins on its failure paths, and HttpResponse's destructor
  // joins otherwise.
  HttpResponse::Transfer* raw = transfer.get();
  try {
    transfer->worker = std::thread([raw] {
      try {
        raw->run();
      } catch (const std::exception& e) {
        raw->finish(e.what());
      } catch (...) {
        raw->finish("HTTP transfer failed");
      }
    });
  } catch (const std::exception& e) {
    return make_error(std::string("failed to start the HTTP transfer: ") + e.what());
  }

  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string failure;
  {
    std::unique_lock lock(transfer->mutex);
    const auto answered = [&] { return transfer->headers_ready || transfer->finished; };
    if (cancelled) {
      // `cancelled` runs with the lock released, so the worker's callbacks are not held up by it.
      // answered is checked again after relocking, and headers that arrived meanwhile win over the
      // cancellation.
      while (!transfer->cv.wait_for(lock, kSendCancelPoll, answered)) {
        lock.unlock();
        const bool give_up = cancelled();
        lock.lock();
        if (give_up && !answered()) {
          lock.unlock();
          HttpResponse::abort_transfer(transfer);
          // This join must happen before returning, because this function's shared_ptr, and with
          // it the joinable thread, would otherwise go away.
          transfer->worker.join();
          return make_error(std::string(kSendCancelled));
        }
      }
    } else {
      transfer->cv.wait(lock, answered);
    }
    // Status and headers are copied under the lock, so the response keeps its own snapshot.
    if (transfer->headers_ready) {
      status = transfer->status;
      headers = transfer->headers;
    } else {
      failure = transfer->error.empty() ? "HTTP transfer ended without a response" : transfer->error;
    }
  }
  if (!failure.empty()) {
    // The worker has already called finish here, so the join returns promptly.
    transfer->worker.join();
    return make_error(std::move(failure));
  }
  return std::make_unique<HttpResponse>(std::move(transfer), status, std::move(headers));
}

}  // namespace tavo
