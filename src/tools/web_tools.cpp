/*
 * Runs the WebFetch and WebSearch tools. Each call checks settings and arguments, then builds one
 * GET URL by appending a form-encoded query pair to a reader or search endpoint. It sends that URL
 * with libcurl on a separate thread and returns the body as the tool output. execute_web_tool is
 * the shared path, driven by a WebToolSpec that holds everything the two tools differ in.
 * send_web_request caps the body through the append_body write callback and decodes it into UTF-8
 * using the charset parameter of the response's Content-Type.
 */
#include "tools/web_tools.h"

#include <curl/curl.h>
#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "llm/curl_global.h"
#include "sandbox/sandbox.h"
#include "tools/tool_args.h"

namespace tavo {

namespace {

constexpr std::string_view kClientBuildFailed = "failed to build the HTTP client";
constexpr std::string_view kRequestFailed = "error sending request for url ({}): {}";
constexpr std::string_view kApiKeyNotHeaderSafe = "invalid JINA_API_KEY: it contains control characters";
constexpr std::string_view kAuthorizationHeader = "Authorization: Bearer {}";
// Cap on the redirects libcurl follows; a longer chain makes the request fail.
constexpr long kMaxRedirects = 10;

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
// Owns a heap-allocated iconv_t, because unique_ptr needs a pointer type; this lets the descriptor
// be closed on every return path.
struct IconvCloser {
  void operator()(iconv_t* cd) const {
    iconv_close(*cd);
    delete cd;
  }
};

// The body received so far; receiving stops once it would pass the bound.
struct BodySink {
  std::string bytes;
  bool cut = false;
};

// libcurl write callback that keeps bytes only up to WEB_BODY_MAX_BYTES. When a chunk would pass
// the bound, only the part that fits is kept: with 4194000 of the 4194304 bytes held and 1000
// arriving, 304 are appended. Returning a count other than the chunk length makes libcurl abort
// with CURLE_WRITE_ERROR, which send_web_request tells apart from a real failure through `cut`.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto* sink = static_cast<BodySink*>(target);
  const std::size_t length = size * count;
  if (sink->bytes.size() + length > WEB_BODY_MAX_BYTES) {
    sink->bytes.append(data, WEB_BODY_MAX_BYTES - sink->bytes.size());
    sink->cut = true;
    return 0;  // ends the transfer
  }
  sink->bytes.append(data, length);
  return length;
}

// Works on ASCII only, so lowering never changes multi-byte UTF-8 sequences and never depends on
// the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The charset parameter of a Content-Type value, lowercased; empty when none.
std::string declared_charset(std::string_view content_type) {
  // The whole value is lowered so parameter names match case-insensitively. For example,
  // text/html; Charset="ISO-8859-1" yields iso-8859-1 with the quotes stripped.
  const std::string lowered = lowercase(content_type);
  std::size_t pos = 0;
  while ((pos = lowered.find(';', pos)) != std::string::npos) {
    ++pos;
    while (pos < lowered.size() && (lowered[pos] == ' ' || lowered[pos] == '\t')) ++pos;
    // A parameter that is not charset is skipped, and the scan goes on from the next ';'.
    if (lowered.compare(pos, 8, "charset=") != 0) continue;
    std::string value = lowered.substr(pos + 8);
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

// Decodes `bytes` from `charset` into UTF-8, replacing what cannot be converted.
// An unknown character set is read as UTF-8.
std::string decode_body(const std::string& bytes, const std::string& charset) {
  // UTF-8 and an absent charset need no conversion, only cleanup of invalid sequences.
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return sanitize_utf8(bytes);
  // Labels that browsers read as windows-1252.
  std::string source = charset;
  if (source == "iso-8859-1" || source == "latin1" || source == "us-ascii" || source == "ascii") {
    source = "windows-1252";
  }
  // iconv_open fails for names the local iconv does not know; the bytes are then treated as UTF-8.
  iconv_t opened = iconv_open("UTF-8", source.c_str());
  if (opened == reinterpret_cast<iconv_t>(-1)) return sanitize_utf8(bytes);
  std::unique_ptr<iconv_t, IconvCloser> cd(new iconv_t(opened));

  std::string out;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buffer[16384];
  // Converts through a fixed buffer. E2BIG only means the buffer is full, so the loop flushes it
  // and calls again; a successful return means all input was consumed.
  while (in_left > 0) {
    char* out_ptr = buffer;
    std::size_t out_left = sizeof buffer;
    const std::size_t done = iconv(*cd, &in, &in_left, &out_ptr, &out_left);
    out.append(buffer, sizeof buffer - out_left);
    if (done != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // Invalid or cut-off sequence: one replacement character, skip one byte.
    out += "\xEF\xBF\xBD";
    ++in;
    --in_left;
    // Resets the conversion state so a stateful encoding restarts cleanly after the skipped byte.
    iconv(*cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Sanitised again so the result is valid UTF-8 in every case.
  return sanitize_utf8(out);
}

// An unset variable and an empty one both fall back to the default address.
std::string endpoint_setting(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') return value;
  return std::string(fallback);
}

// Runs a worker on a request thread of its own and waits for it; a fault on that
// thread becomes `thread_failure`.
Result<std::string> run_on_request_thread(Result<std::string> (*worker)(const WebRequest&),
                                          const WebRequest& request, std::string_view thread_failure) {
  // Stays empty when the worker throws, which is how a fault on the thread is detected after join.
  std::optional<Result<std::string>> outcome;
  try {
    // The lambda captures by reference; this holds because join returns before request or outcome
    // go out of scope.
    std::thread thread([&] {
      try {
        outcome.emplace(worker(request));
      } catch (...) {
        outcome.reset();
      }
    });
    thread.join();
  } catch (const std::system_error& error) {
    return make_error(error.what());
  }
  if (!outcome) return make_error(std::string(thread_failure));
  return std::move(*outcome);
}

// Everything WebFetch and WebSearch differ in: the argument key, the query parameter name, and the
// texts for the disabled, empty-argument and thread-fault cases. It also holds the timeout,
// whether the search header is sent, and the endpoint and worker functions.
struct WebToolSpec {
  std::string_view argument;
  std::string_view query_name;
  std::string_view disabled_text;
  std::string_view empty_error;
  std::string_view thread_failure;
  std::chrono::seconds timeout;
  bool search_header;
  std::string (*endpoint)();
  Result<std::string> (*worker)(const WebRequest&);
};

Result<ToolOutput> execute_web_tool(const WebToolSpec& spec, const Json& arguments,
                                    const ToolContext& context) {
  // A disabled tool answers with its disabled text as ordinary output rather than as an error. A
  // sandbox without network, in contrast, is an error.
  if (context.disable_web) return ToolOutput{std::string(spec.disabled_text), "", std::nullopt, false};
  if (sandbox_network_off()) return make_error(std::string(kNetworkOffError));
  auto value = required_string(arguments, spec.argument);
  if (!value) return make_error(value.error());
  // Whitespace is not trimmed, so only a truly empty string hits this case.
  if (value.value().empty()) return make_error(std::string(spec.empty_error));
  std::vector<std::string> headers;
  if (spec.search_header) headers.emplace_back(kSearchHeader);
  // The timeout in seconds converts implicitly to the milliseconds of WebRequest.
  auto request = build_web_request(spec.endpoint(), spec.query_name, value.value(), std::move(headers),
                                   spec.timeout);
  if (!request) return make_error(request.error());
  auto body = run_on_request_thread(spec.worker, request.value(), spec.thread_failure);
  if (!body) return make_error(body.error());
  return ToolOutput{std::move(body).value(), "", std::nullopt, false};
}

}  // namespace

// Example: "a b&c" becomes "a+b%26c". Bytes are handled one at a time, so each byte of a
// multi-byte UTF-8 character gets its own %XX.
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out.push_back(c);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string web_reader_endpoint() { return endpoint_setting(kWebReaderUrlVariable, kDefaultWebReaderUrl); }
std::string web_search_endpoint() { return endpoint_setting(kWebSearchUrlVariable, kDefaultWebSearchUrl); }

Result<WebRequest> build_web_request(std::string_view endpoint, std::string_view name,
                                     std::string_view value, std::vector<std::string> headers,
                                     std::chrono::milliseconds timeout) {
  WebRequest request;
  request.url = std::string(endpoint);
  request.url += endpoint.find('?') == std::string_view::npos ? '?' : '&';
  request.url += form_urlencode(name);
  request.url += '=';
  request.url += form_urlencode(value);
  request.headers = std::move(headers);
  request.timeout = timeout;
  const char* key = std::getenv(kJinaApiKeyVariable);
  // A key that is not valid UTF-8 is left out silently, and the request goes without an
  // Authorization header.
  if (key != nullptr && *key != '\0' && is_valid_utf8(key)) {
    // A line break in a header value would start a header of its own.
    for (const char* c = key; *c != '\0'; ++c) {
      const auto byte = static_cast<unsigned char>(*c);
      // Tab is the only control character allowed in the header value.
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return make_error(std::string(kApiKeyNotHeaderSafe));
    }
    request.headers.push_back(fmt::format(fmt::runtime(kAuthorizationHeader), key));
  }
  return request;
}

Result<std::string> send_web_request(const WebRequest& request) {
  // libcurl global setup must come before curl_easy_init.
  ensure_curl_initialized();
  std::unique_ptr<CURL, CurlEasyDeleter> handle(curl_easy_init());
  if (!handle) return make_error(std::string(kClientBuildFailed));
  std::unique_ptr<curl_slist, CurlListDeleter> header_list;
  for (const std::string& header : request.headers) {
    // curl_slist_append returns the list head, which is the same node once the list is non-empty.
    // release before reset stops unique_ptr from freeing the list it is handed again. On failure,
    // header_list still owns the old list and frees it on return.
    curl_slist* extended = curl_slist_append(header_list.get(), header.c_str());
    if (extended == nullptr) return make_error(std::string(kClientBuildFailed));
    header_list.release();
    header_list.reset(extended);
  }

  BodySink body;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which is needed because it runs on a thread
  // other than the main one.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Both the first URL and every redirect target are limited to http and https.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(curl);
  // A write error caused by the size cap is not a failure; the body kept so far is returned with
  // the cut notice.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && body.cut)) {
    // The error buffer's text is more specific when libcurl filled it; otherwise the generic text
    // for the code is used.
    const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return make_error(fmt::format(fmt::runtime(kRequestFailed), request.url, detail));
  }
  const char* content_type = nullptr;
  // The pointer is owned by the handle and stays valid until the handle is cleaned up, which
  // happens after the body is decoded.
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
  std::string text = decode_body(body.bytes, declared_charset(content_type != nullptr ? content_type : ""));
  // The notice is appended after decoding, e.g. "...more than 4194304 bytes received...".
  if (body.cut) text += fmt::format(fmt::runtime(kWebBodyCut), WEB_BODY_MAX_BYTES);
  return text;
}

// Both workers send the request unchanged; each exists as a separate function pointer for its
// WebToolSpec.
Result<std::string> web_fetch_worker(const WebRequest& request) { return send_web_request(request); }
Result<std::string> web_search_worker(const WebRequest& request) { return send_web_request(request); }

Result<ToolOutput> WebFetchTool::execute(const Json& arguments, const ToolContext& context) const {
  // Built once at compile time, since the spec holds only views of constants and function
  // pointers.
  static constexpr WebToolSpec kSpec{"url", "url", kWebFetchDisabled, kNoUrlProvided, kWebFetchThreadFailed,
                                     WEB_FETCH_TIMEOUT, false, web_reader_endpoint, web_fetch_worker};
  return execute_web_tool(kSpec, arguments, context);
}

Result<ToolOutput> WebSearchTool::execute(const Json& arguments, const ToolContext& context) const {
  static constexpr WebToolSpec kSpec{"query", "q", kWebSearchDisabled, kNoQueryProvided, kWebSearchThreadFailed,
                                     WEB_SEARCH_TIMEOUT, true, web_search_endpoint, web_search_worker};
  return execute_web_tool(kSpec, arguments, context);
}

}  // namespace tavo
