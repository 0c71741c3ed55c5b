/*
 * Tests how classify_error maps a turn error's text and optional HTTP cause to a category and
 * severity. The text rows show that the first matching phrase wins, and the status cases show that
 * an HTTP status is judged before any text. The transport cases show that connect and timeout
 * messages yield a cause without a status, which classifies as a Network warning. The name
 * functions return the enumerators' own spelling.
 */
#include "agent/error_classification.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo {
namespace {

// One table row: an error message and the class it should get.
struct TextCase {
  std::string text;
  ErrorCategory category;
  ErrorSeverity severity;
};

class ClassifyTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ClassifyTextTest, FirstMatchingRowWins) {
  const TextCase& c = GetParam();
  // No HTTP cause is given, so only the text decides.
  const ErrorClass got = classify_error(TurnError{c.text, std::nullopt});
  EXPECT_EQ(got.category, c.category) << c.text;
  EXPECT_EQ(got.severity, c.severity) << c.text;
}

// Near-misses are included: "stream ended without stop event" falls through to Internal while
// "stream ended: unexpected end of file" is Network, so the word "stream" alone does not make an
// error Network.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClassifyTextTest,
    ::testing::Values(
        TextCase{"Error: command blocked by bash safety policy", ErrorCategory::Tool, ErrorSeverity::Warning},
        TextCase{"Tool Execution Failed: x", ErrorCategory::Tool, ErrorSeverity::Warning},
        // "tool execution failed" wins over "json" (earlier row).
        TextCase{"tool execution failed: bad json", ErrorCategory::Tool, ErrorSeverity::Warning},
        TextCase{"unknown tool: Foo", ErrorCategory::Parse, ErrorSeverity::Error},
        TextCase{"invalid JSONL in /x at line 3: eof", ErrorCategory::Parse, ErrorSeverity::Error},
        TextCase{"failed to deserialize body", ErrorCategory::Parse, ErrorSeverity::Error},
        TextCase{"stream: connection reset", ErrorCategory::Network, ErrorSeverity::Warning},
        TextCase{"stream ended: unexpected end of file", ErrorCategory::Network, ErrorSeverity::Warning},
        // "stream" alone is not enough.
        TextCase{"stream ended without stop event", ErrorCategory::Internal, ErrorSeverity::Error},
        TextCase{"HTTP 401: Authentication Fails (invalid key)", ErrorCategory::Auth, ErrorSeverity::Error},
        TextCase{"Forbidden", ErrorCategory::Auth, ErrorSeverity::Error},
        TextCase{"missing API KEY", ErrorCategory::Auth, ErrorSeverity::Error},
        TextCase{"Rate limit reached", ErrorCategory::RateLimit, ErrorSeverity::Warning},
        TextCase{"HTTP 429: Too Many Requests", ErrorCategory::RateLimit, ErrorSeverity::Warning},
        TextCase{"HTTP 500: boom", ErrorCategory::Internal, ErrorSeverity::Error},
        TextCase{"max_turns exhausted", ErrorCategory::Internal, ErrorSeverity::Error}));

TEST(ClassifyHttpCause, StatusDecidesBeforeText) {
  struct Case {
    int status;
    ErrorCategory category;
    ErrorSeverity severity;
  };
  // 400, 401 and 403 are Auth, 404 and 422 Parse, 408 and all of 500 to 599 Network warnings, 429
  // RateLimit, and 405 and 600 fall through to Internal.
  const Case cases[] = {
      {400, ErrorCategory::Auth, ErrorSeverity::Error},     {401, ErrorCategory::Auth, ErrorSeverity::Error},
      {403, ErrorCategory::Auth, ErrorSeverity::Error},     {404, ErrorCategory::Parse, ErrorSeverity::Error},
      {422, ErrorCategory::Parse, ErrorSeverity::Error},    {408, ErrorCategory::Network, ErrorSeverity::Warning},
      {429, ErrorCategory::RateLimit, ErrorSeverity::Warning},
      {500, ErrorCategory::Network, ErrorSeverity::Warning}, {503, ErrorCategory::Network, ErrorSeverity::Warning},
      {599, ErrorCategory::Network, ErrorSeverity::Warning}, {405, ErrorCategory::Internal, ErrorSeverity::Error},
      {600, ErrorCategory::Internal, ErrorSeverity::Error},
  };
  for (const Case& c : cases) {
    // The text would say "Tool"; the status must win.
    const ErrorClass got = classify_error(TurnError{"tool execution failed", HttpErrorCause{c.status, false}});
    EXPECT_EQ(got, (ErrorClass{c.category, c.severity})) << c.status;
  }
}

TEST(ClassifyHttpCause, TimeoutWithoutStatusIsNetworkElseText) {
  // With no status, the timeout flag alone makes a Network warning; without it the text decides,
  // and the SSL message here ends as an Internal error.
  EXPECT_EQ(classify_error(TurnError{"Timeout was reached", HttpErrorCause{std::nullopt, true}}),
            (ErrorClass{ErrorCategory::Network, ErrorSeverity::Warning}));
  EXPECT_EQ(classify_error(TurnError{"SSL certificate problem", HttpErrorCause{std::nullopt, false}}),
            (ErrorClass{ErrorCategory::Internal, ErrorSeverity::Error}));
}

TEST(ErrorNames, AreVariantNames) {
  EXPECT_EQ(error_category_name(ErrorCategory::RateLimit), "RateLimit");
  EXPECT_EQ(error_category_name(ErrorCategory::Network), "Network");
  EXPECT_EQ(error_severity_name(ErrorSeverity::Warning), "Warning");
  EXPECT_EQ(error_severity_name(ErrorSeverity::Fatal), "Fatal");
}

}  // namespace
}  // namespace tavo

namespace tavo {
namespace {

TEST(TransportFailureCause, RecognisesConnectAndTimeoutTexts) {
  struct Case {
    const char* message;
    bool connect_or_timeout;
  };
  const Case cases[] = {
      {"Couldn't connect to server", true},
      {"Failed to connect to 127.0.0.1 port 9: Connection refused", true},
      {"Could not resolve host: nowhere.invalid", true},
      {"Timeout was reached", true},
      {"Operation timed out after 30001 milliseconds with 0 bytes received", true},
      {"SSL certificate problem: unable to get local issuer certificate", false},
  };
  for (const Case& c : cases) {
    // These messages never carry a status; connect, resolve and timeout texts set the flag, while
    // the SSL text does not.
    const HttpErrorCause cause = transport_failure_cause(c.message);
    EXPECT_FALSE(cause.status.has_value());
    EXPECT_EQ(cause.connect_or_timeout, c.connect_or_timeout) << c.message;
    const ErrorClass cls = classify_error(TurnError{c.message, cause});
    // Only flagged cases check the class; the SSL row checks the flag alone.
    if (c.connect_or_timeout) {
      EXPECT_EQ(cls, (ErrorClass{ErrorCategory::Network, ErrorSeverity::Warning})) << c.message;
    }
  }
}

}  // namespace
}  // namespace tavo
