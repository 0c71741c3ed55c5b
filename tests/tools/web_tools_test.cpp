/*
 * Tests the web fetch and search tools against a loopback HTTP server that records each request
 * head it receives. ScopedEnv points the tools' endpoint variables at that server, keeps loopback
 * traffic off any proxy and clears the API key; the header helpers then parse the recorded heads.
 * The tests check the request line and headers, how the authorization header depends on the key,
 * how the body is decoded by its charset, which failures become errors and which become output
 * text, the time limit, and the form encoding of the query.
 */
#include "tools/web_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "loopback_http_server.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  // Any previous value is saved before it is changed, so the destructor can restore it, or remove
  // the variable if it was unset. Only the pointer to the name is kept, so the name's storage must
  // outlive the guard; every use here passes a literal or a named constant.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // Copying is deleted so that two guards never restore the same variable twice.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Lowercased header lines of a request head, without the request line.
std::vector<std::string> header_lines(const std::string& head) {
  // Example: "GET / HTTP/1.1\r\nHost: X\r\n\r\n" gives just "host: x". The first find skips the
  // request line, and the empty line that ends the head is dropped.
  std::vector<std::string> lines;
  std::size_t start = head.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    // When there is no further CRLF, the rest of the text is the last line and the loop stops on
    // the npos end.
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Values are lowercased as well as names, so callers pass whole lines in lowercase, and a
    // check that depends on case has to search the raw head.
    std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!line.empty()) lines.push_back(line);
    start = end;
  }
  return lines;
}

bool has_header(const std::string& head, const std::string& lowercase_line) {
  const auto lines = header_lines(head);
  return std::find(lines.begin(), lines.end(), lowercase_line) != lines.end();
}

bool has_header_named(const std::string& head, const std::string& lowercase_name) {
  for (const std::string& line : header_lines(head)) {
    // The colon is part of the match, so "x-respond-with" does not match a longer header name that
    // merely starts with it.
    if (line.starts_with(lowercase_name + ":")) return true;
  }
  return false;
}

// If there is no CRLF, the whole head is returned.
std::string request_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

class WebToolsTest : public ::testing::Test {
 protected:
  // Loopback requests must never go through a proxy of the machine.
  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  // Both spellings are set because programs differ in which one they read. Fields are destroyed in
  // reverse order, so the context goes first and the variables are restored after it.
  ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost"};
  // The key is removed so that tests run without an authorization header unless they set a key
  // themselves.
  ScopedEnv api_key_{"JINA_API_KEY", std::nullopt};
  ToolContext context_;
};

TEST(WebToolFlags, NamesAndFlags) {
  WebFetchTool fetch;
  WebSearchTool search;
  EXPECT_EQ(fetch.name(), "WebFetch");
  EXPECT_EQ(search.name(), "WebSearch");
  for (const Tool* tool : {static_cast<const Tool*>(&fetch), static_cast<const Tool*>(&search)}) {
    EXPECT_FALSE(tool->is_mutating());
    EXPECT_TRUE(tool->skip_repeat_check());
    EXPECT_FALSE(tool->is_plan_action());
    EXPECT_FALSE(tool->is_sub_agent());
  }
}

TEST_F(WebToolsTest, SearchEncodesTheQueryAndSendsItsHeader) {
  LoopbackHttpServer server({.body = "results"});
  ScopedEnv endpoint(kWebSearchUrlVariable, server.base_url());
  // The space becomes '+' and '&' becomes "%26" (see the encoding table below), giving the request
  // line "GET /?q=a+b%26c".
  auto result = WebSearchTool().execute({{"query", "a b&c"}}, context_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->output, "results");
  // A successful search leaves no exit code, no clean-output flag and no display text; only the
  // output carries the body.
  EXPECT_FALSE(result->exit_code.has_value());
  EXPECT_FALSE(result->clean_output);
  EXPECT_TRUE(result->display.empty());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(request_line(requests[0]), "GET /?q=a+b%26c HTTP/1.1");
  EXPECT_TRUE(has_header(requests[0], "x-respond-with: no-content"));
  // The search sends neither a key nor a user agent when none is configured.
  EXPECT_FALSE(has_header_named(requests[0], "authorization"));
  EXPECT_FALSE(has_header_named(requests[0], "user-agent"));
}

TEST_F(WebToolsTest, FetchSendsTheUrlAsItsOnlyParameter) {
  LoopbackHttpServer server({.body = "# Page\n"});
  ScopedEnv endpoint(kWebReaderUrlVariable, server.base_url());
  struct Case {
    std::string url;
    std::string line;
  };
  // Both cases go to one server, so the two recorded requests are expected in this order.
  const Case cases[] = {
      {" ", "GET /?url=+ HTTP/1.1"},  // not trimmed
      {"https://example.com/a?b=1&c=\u00e9#f",
       "GET /?url=https%3A%2F%2Fexample.com%2Fa%3Fb%3D1%26c%3D%C3%A9%23f HTTP/1.1"},
  };
  for (const Case& c : cases) {
    // A single space is sent as "+" and is not rejected. The full URL, including "?", "&", "#" and
    // the two UTF-8 bytes of a non-ASCII character, is encoded into one parameter.
    auto result = WebFetchTool().execute({{"url", c.url}}, context_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->output, "# Page\n");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(request_line(requests[i]), cases[i].line);
    // The no-content header is sent only by the search tool, never by the fetch tool.
    EXPECT_FALSE(has_header_named(requests[i], "x-respond-with"));
  }
}

TEST_F(WebToolsTest, ApiKeyHeaderOnlyForANonEmptyKey) {
  LoopbackHttpServer server({.body = "ok"});
  ScopedEnv endpoint(kWebReaderUrlVariable, server.base_url());
  {
    // An empty key counts as no key: the first request must have no authorization header.
    ScopedEnv key("JINA_API_KEY", "");
    ASSERT_TRUE(WebFetchTool().execute({{"url", "u"}}, context_).ok());
  }
  {
    ScopedEnv key("JINA_API_KEY", "jina_k3y");
    ASSERT_TRUE(WebFetchTool().execute({{"url", "u"}}, context_).ok());
  }
  {
    ScopedEnv key("JINA_API_KEY", "\xff\xfe");  // not valid text: no header
    ASSERT_TRUE(WebFetchTool().execute({{"url", "u"}}, context_).ok());
  }
  // Each block restores the key when it closes. The three fetches therefore carry the empty, the
  // valid and the invalid key, in that order, matching requests 0 to 2.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(has_header_named(requests[0], "authorization"));
  EXPECT_TRUE(has_header(requests[1], "authorization: bearer jina_k3y"));
  // has_header lowercases the whole line, so the original case of "Bearer" and of the key is
  // checked on the raw head.
  EXPECT_NE(requests[1].find("Bearer jina_k3y"), std::string::npos);
  EXPECT_FALSE(has_header_named(requests[2], "authorization"));
}

TEST_F(WebToolsTest, KeyThatWouldSplitTheHeaderIsRefused) {
  LoopbackHttpServer server({.body = "ok"});
  ScopedEnv endpoint(kWebReaderUrlVariable, server.base_url());
  // A CRLF inside the key would end the header line and start a new header; the tool must fail
  // before any byte reaches the server.
  ScopedEnv key("JINA_API_KEY", "k\r\nX-Injected: 1");
  auto result = WebFetchTool().execute({{"url", "u"}}, context_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "invalid JINA_API_KEY: it contains control characters");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WebToolsTest, ErrorStatusBodyIsTheOutput) {
  for (int status : {404, 500}) {
    // A new server per status, because each one is built with a single fixed reply.
    LoopbackHttpServer server({.status = status, .reason = "Nope", .body = "page says no"});
    ScopedEnv endpoint(kWebReaderUrlVariable, server.base_url());
    auto result = WebFetchTool().execute({{"url", "https://x.test/"}}, context_);
    // A 4xx or 5xx reply is not an error: the body the server sent becomes the output.
    ASSERT_TRUE(result.ok()) << status << ": " << result.error();
    EXPECT_EQ(result->output, "page says no");
  }
}

TEST_F(WebToolsTest, BodyIsDecodedWithTheDeclaredCharacterSet) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string text;
  };
  // The declared charset is used, with or without quotes around its name. With no charset, or with
  // one that is not known, the body is read as UTF-8 and each invalid byte becomes U+FFFD.
  const Case cases[] = {
      {"text/plain; charset=ISO-8859-1", "caf\xe9", "caf\u00e9"},
      {"text/html; charset=\"windows-1252\"", "\x93q\x94", "\u201cq\u201d"},
      {"text/plain; charset=utf-8", "caf\xc3\xa9", "caf\u00e9"},
      {"text/plain", "a\xff" "b", "a\uFFFDb"},
      {"text/plain; charset=no-such-set", "a\xff" "b", "a\uFFFDb"},
  };
  for (const Case& c : cases) {
    LoopbackHttpServer server({.content_type = c.content_type, .body = c.body});
    ScopedEnv endpoint(kWebReaderUrlVariable, server.base_url());
    auto result = WebFetchTool().execute({{"url", "u"}}, context_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->output, c.text) << c.content_type;
  }
}

TEST_F(WebToolsTest, DisabledAndBadArgumentsSendNothing) {
  LoopbackHttpServer server({.body = "x"});
  ScopedEnv reader(kWebReaderUrlVariable, server.base_url());
  ScopedEnv search(kWebSearchUrlVariable, server.base_url());

  // A disabled tool returns a successful result whose output is the error text, while bad
  // arguments below make the call itself fail. Neither path sends a request.
  ToolContext disabled;
  disabled.disable_web = true;
  auto fetch = WebFetchTool().execute({{"url", "u"}}, disabled);
  ASSERT_TRUE(fetch.ok());
  EXPECT_EQ(fetch->output, "Error: WebFetch is disabled by configuration.");
  auto found = WebSearchTool().execute({{"query", "q"}}, disabled);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->output, "Error: WebSearch is disabled by configuration.");
  EXPECT_FALSE(found->exit_code.has_value());

  struct Case {
    const Tool* tool;
    Json arguments;
    std::string error;
  };
  WebFetchTool fetch_tool;
  WebSearchTool search_tool;
  // A missing field and a wrong type fail with the parser's message, while an empty string fails
  // with the tool's own "Error:" text.
  const Case cases[] = {
      {&fetch_tool, Json::object(), "missing field `url`"},
      {&search_tool, {{"q", "x"}}, "missing field `query`"},
      {&fetch_tool, {{"url", ""}}, "Error: no url provided"},
      {&search_tool, {{"query", ""}}, "Error: no query provided"},
      {&search_tool, {{"query", 7}}, "invalid type: integer `7`, expected a string"},
  };
  for (const Case& c : cases) {
    auto result = c.tool->execute(c.arguments, context_);
    ASSERT_FALSE(result.ok()) << c.arguments.dump();
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WebToolsTest, SilentServiceRunsIntoTheTimeLimit) {
  // The silent server accepts the connection but never answers, so only the 500 ms limit can end
  // the request.
  LoopbackHttpServer server({.body = "", .silent = true});
  auto request = build_web_request(server.base_url(), "q", "x", {}, 500ms);
  ASSERT_TRUE(request.ok());
  const auto start = std::chrono::steady_clock::now();
  auto result = send_web_request(request.value());
  // A 10 s bound leaves a wide margin above the 500 ms limit and still catches a limit that is
  // ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
  // The message names the full URL, the endpoint with "?q=x" appended.
  EXPECT_TRUE(result.error().starts_with("error sending request for url (" + server.base_url() + "?q=x)"))
      << result.error();
}

TEST_F(WebToolsTest, UnreachableServiceIsAnError) {
  std::string closed_url;
  {
    // The server is destroyed when this block ends, so its port is closed by the time the search
    // runs.
    LoopbackHttpServer server({});
    closed_url = server.base_url();
  }
  ScopedEnv endpoint(kWebSearchUrlVariable, closed_url);
  auto result = WebSearchTool().execute({{"query", "x"}}, context_);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("error sending request for url (")) << result.error();
}

TEST(WebRequest, EndpointSettings) {
  {
    ScopedEnv reader(kWebReaderUrlVariable, std::nullopt);
    // An unset variable and an empty one both fall back to the built-in default endpoints.
    ScopedEnv search(kWebSearchUrlVariable, "");
    EXPECT_EQ(web_reader_endpoint(), "https://r.jina.ai/");
    EXPECT_EQ(web_search_endpoint(), "https://s.jina.ai/");
  }
  // A value that is set is used exactly as given, trailing slash included.
  ScopedEnv reader(kWebReaderUrlVariable, "http://127.0.0.1:9/r/");
  EXPECT_EQ(web_reader_endpoint(), "http://127.0.0.1:9/r/");
}

TEST(WebRequest, QueryIsAppendedToTheEndpoint) {
  ScopedEnv key("JINA_API_KEY", std::nullopt);
  auto plain = build_web_request("https://s.example/", "q", "a b", {"X-Respond-With: no-content"}, 30s);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->url, "https://s.example/?q=a+b");
  EXPECT_EQ(plain->headers, std::vector<std::string>{"X-Respond-With: no-content"});
  EXPECT_EQ(plain->timeout, 30s);
  // If the endpoint already has a query, the parameter is joined with "&" rather than a second
  // "?".
  auto with_query = build_web_request("https://s.example/?lang=en", "q", "x", {}, 30s);
  ASSERT_TRUE(with_query.ok());
  EXPECT_EQ(with_query->url, "https://s.example/?lang=en&q=x");
}

TEST(FormUrlencode, Table) {
  // Letters, digits and "*-._" are kept. A space becomes "+", and every other byte becomes "%"
  // followed by uppercase hex, including "~" and each byte of a multi-byte character.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"*-._", "*-._"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"&=?/#%~", "%26%3D%3F%2F%23%25%7E"},
      {"\u00e9", "%C3%A9"},
      {"\n\t", "%0A%09"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(form_urlencode(text), encoded) << text;
}

}  // namespace
}  // namespace tavo
