#pragma once
// Classification of a failed prompt into a category and a severity, written into the
// "turn_error" event.
#include <optional>
#include <string>
#include <string_view>

namespace tavo {

enum class ErrorCategory { Network, Auth, RateLimit, Parse, Tool, Internal };
enum class ErrorSeverity { Warning, Error, Fatal };

// The innermost cause of a failure when it came from the HTTP client: the status of a
// refused request, or a transport failure without a status.
struct HttpErrorCause {
  std::optional<int> status;
  // A failed connect or a time-out anywhere in the client's own chain of causes.
  bool connect_or_timeout = false;
};

// A prompt's failure as the orchestrator receives it: its display text and, when known,
// the HTTP-client cause at the bottom of its chain.
struct TurnError {
  std::string message;
  std::optional<HttpErrorCause> http_cause;
};

struct ErrorClass {
  ErrorCategory category;
  ErrorSeverity severity;
  bool operator==(const ErrorClass&) const = default;
};

// Variant names as written into the event ("RateLimit", "Warning").
std::string_view error_category_name(ErrorCategory category);
std::string_view error_severity_name(ErrorSeverity severity);

// The HTTP-client cause decides when it carries a status or is a connection failure or
// time-out; otherwise the lower-cased text is tested row by row.
ErrorClass classify_error(const TurnError& error);

// The cause of a chat request that failed in the HTTP client's transport (no status):
// a connection failure or time-out when the client's message says so (libcurl's texts
// name the failed connect, the name lookup or the time-out).
HttpErrorCause transport_failure_cause(std::string_view message);

// The status mapping alone.
ErrorClass classify_http_status(int status);

// The text rows alone (first matching row wins; Internal/Error when none matches).
ErrorClass classify_error_text(std::string_view text);

}  // namespace tavo
