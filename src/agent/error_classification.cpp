/*
 * Sorts failures into a category and a severity from an HTTP status, a transport message or free
 * error text. classify_error prefers a known status, then a connect-or-timeout flag set by
 * transport_failure_cause, and only then matches keywords in the message. Keyword matching is
 * substring search on ASCII-lowercased text, tried in a fixed order where the first rule that hits
 * wins.
 */
#include "agent/error_classification.h"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace tavo {

namespace {

// Only A to Z change; every other byte, UTF-8 included, is copied as is.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// Plain substring search; true on the first needle found.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view error_category_name(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::Network: return "Network";
    case ErrorCategory::Auth: return "Auth";
    case ErrorCategory::RateLimit: return "RateLimit";
    case ErrorCategory::Parse: return "Parse";
    case ErrorCategory::Tool: return "Tool";
    case ErrorCategory::Internal: return "Internal";
  }
  // Reached only for a value outside the enumerators.
  return "Internal";
}

std::string_view error_severity_name(ErrorSeverity severity) {
  switch (severity) {
    case ErrorSeverity::Warning: return "Warning";
    case ErrorSeverity::Error: return "Error";
    case ErrorSeverity::Fatal: return "Fatal";
  }
  return "Error";
}

ErrorClass classify_http_status(int status) {
  // Every status from 400 to 403 counts as Auth, 400 and 402 included.
  if (status >= 400 && status <= 403) return {ErrorCategory::Auth, ErrorSeverity::Error};
  if (status == 404 || status == 422) return {ErrorCategory::Parse, ErrorSeverity::Error};
  if (status == 408) return {ErrorCategory::Network, ErrorSeverity::Warning};
  if (status == 429) return {ErrorCategory::RateLimit, ErrorSeverity::Warning};
  if (status >= 500 && status <= 599) return {ErrorCategory::Network, ErrorSeverity::Warning};
  // Any other status, 2xx and 3xx included, is Internal.
  return {ErrorCategory::Internal, ErrorSeverity::Error};
}

ErrorClass classify_error_text(std::string_view text) {
  const std::string t = lower_ascii(text);
  // Order matters: "tool execution failed: invalid json" is Tool, because this test comes before
  // the "json" one.
  if (contains_any(t, {"safety policy", "tool execution failed", "command blocked"})) {
    return {ErrorCategory::Tool, ErrorSeverity::Warning};
  }
  if (contains_any(t, {"tool not found", "unknown tool", "no tool", "parse error", "json"})) {
    return {ErrorCategory::Parse, ErrorSeverity::Error};
  }
  if (contains_any(t, {"deserialize"})) return {ErrorCategory::Parse, ErrorSeverity::Error};
  // "stream" alone is not enough; it must appear with an end-of-file, connection or timeout
  // phrase.
  if (contains_any(t, {"stream"}) && contains_any(t, {"end of file", "connection", "timeout"})) {
    return {ErrorCategory::Network, ErrorSeverity::Warning};
  }
  if (contains_any(t, {"unauthorized", "forbidden", "auth", "api key"})) {
    return {ErrorCategory::Auth, ErrorSeverity::Error};
  }
  if (contains_any(t, {"rate limit"})) return {ErrorCategory::RateLimit, ErrorSeverity::Warning};
  if (contains_any(t, {"too many"})) return {ErrorCategory::RateLimit, ErrorSeverity::Warning};
  return {ErrorCategory::Internal, ErrorSeverity::Error};
}

HttpErrorCause transport_failure_cause(std::string_view message) {
  const std::string t = lower_ascii(message);
  // No status is known; "connect" also matches "connection" and "connected".
  return HttpErrorCause{std::nullopt,
                        contains_any(t, {"connect", "resolve", "timed out", "timeout", "time-out"})};
}

ErrorClass classify_error(const TurnError& error) {
  if (error.http_cause) {
    // A status, when present, decides even if the connect-or-timeout flag is set.
    if (error.http_cause->status) return classify_http_status(*error.http_cause->status);
    if (error.http_cause->connect_or_timeout) {
      return {ErrorCategory::Network, ErrorSeverity::Warning};
    }
  }
  return classify_error_text(error.message);
}

}  // namespace tavo
