#pragma once
// WebFetch and WebSearch: one HTTP GET each to an outside reader or search
// service, whose answer body is the tool's output. The service addresses are
// settings: the environment variables TAVO_WEB_READER_URL and TAVO_WEB_SEARCH_URL
// replace the defaults when set to a non-empty text.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tools/tool.h"

namespace tavo {

inline constexpr std::string_view kDefaultWebReaderUrl = "https://r.jina.ai/";
inline constexpr std::string_view kDefaultWebSearchUrl = "https://s.jina.ai/";
inline constexpr const char* kWebReaderUrlVariable = "TAVO_WEB_READER_URL";
inline constexpr const char* kWebSearchUrlVariable = "TAVO_WEB_SEARCH_URL";
inline constexpr const char* kJinaApiKeyVariable = "JINA_API_KEY";

inline constexpr std::chrono::seconds WEB_FETCH_TIMEOUT{60};
inline constexpr std::chrono::seconds WEB_SEARCH_TIMEOUT{30};
// Receiving stops past this many body bytes; the text then ends with kWebBodyCut.
inline constexpr std::size_t WEB_BODY_MAX_BYTES = std::size_t{4} << 20;
inline constexpr std::string_view kWebBodyCut = "\n\n[... body cut: more than {} bytes received ...]";

inline constexpr std::string_view kWebFetchToolName = "WebFetch";
inline constexpr std::string_view kWebSearchToolName = "WebSearch";
inline constexpr std::string_view kWebFetchDisabled = "Error: WebFetch is disabled by configuration.";
inline constexpr std::string_view kWebSearchDisabled = "Error: WebSearch is disabled by configuration.";
inline constexpr std::string_view kNoUrlProvided = "Error: no url provided";
inline constexpr std::string_view kNoQueryProvided = "Error: no query provided";
inline constexpr std::string_view kWebFetchThreadFailed = "web_fetch thread panicked";
inline constexpr std::string_view kWebSearchThreadFailed = "web_search thread panicked";
inline constexpr std::string_view kSearchHeader = "X-Respond-With: no-content";

// One GET request, ready to send.
struct WebRequest {
  std::string url;                   // endpoint with the encoded query
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds timeout{WEB_FETCH_TIMEOUT};  // whole request: connect to last body byte
};

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank
// becomes '+', every other byte %XX.
std::string form_urlencode(std::string_view text);

// The reader and search service addresses (settings, see above).
std::string web_reader_endpoint();
std::string web_search_endpoint();

// GET `endpoint` with the single query pair `name`=`value`, the given extra
// headers and, when JINA_API_KEY holds a non-empty valid text, its bearer token.
Result<WebRequest> build_web_request(std::string_view endpoint, std::string_view name,
                                     std::string_view value, std::vector<std::string> headers,
                                     std::chrono::milliseconds timeout);

// Sends the request and reads the body (at most WEB_BODY_MAX_BYTES) as text in the character set the
// answer declares (UTF-8 when none; invalid sequences replaced). The HTTP status
// is not looked at: an error page's body is returned like any other.
Result<std::string> send_web_request(const WebRequest& request);

// Bodies of the request threads of the two tools.
Result<std::string> web_fetch_worker(const WebRequest& request);
Result<std::string> web_search_worker(const WebRequest& request);

class WebFetchTool final : public Tool {
 public:
  std::string_view name() const override { return kWebFetchToolName; }
  bool skip_repeat_check() const override { return true; }
  Result<ToolOutput> execute(const Json& arguments, const ToolContext& context) const override;
};

class WebSearchTool final : public Tool {
 public:
  std::string_view name() const override { return kWebSearchToolName; }
  bool skip_repeat_check() const override { return true; }
  Result<ToolOutput> execute(const Json& arguments, const ToolContext& context) const override;
};

}  // namespace tavo
