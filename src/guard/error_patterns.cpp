/*
 * Compiles a fixed list of regex rows into one process-wide table of ErrorPattern entries and
 * hands out a read-only view of it. build_error_patterns turns each row into a shared RE2 object
 * with its label, confidence and kind, keeping the row order. error_patterns holds the result in a
 * function-local static, so compilation runs once and the language serialises concurrent first
 * calls.
 */
#include "guard/error_patterns.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace tavo {

namespace {

struct PatternRow {
  std::string_view pattern;
  std::string_view label;
  double confidence;
  SignalKind kind;
};

// Confidence follows how specific the text is: Rust rows 0.9, test and Python rows 0.8, permission
// and not-found 0.5, time-out 0.3.
constexpr PatternRow kRows[] = {
    {R"(error\[E\d+\]:)", "Rust compilation error", 0.9, SignalKind::CompileError},
    {R"(error: aborting due to \d+ previous error)", "Rust compilation error", 0.9, SignalKind::CompileError},
    {R"(FAILED [a-zA-Z0-9_/\\\.-]+::[a-zA-Z0-9_]+)", "Test failure", 0.8, SignalKind::TestFailure},
    {R"(FAILURES===)", "Pytest failure", 0.8, SignalKind::TestFailure},
    {R"(Traceback \(most recent call last\):)", "Python exception", 0.8, SignalKind::ToolError},
    {R"(Permission denied|EACCES)", "Permission denied", 0.5, SignalKind::ToolError},
    {R"(command not found|No such file|does not exist)", "Not found", 0.5, SignalKind::ToolError},
    {R"(Timed? ?out|timeout|killed)", "Timeout", 0.3, SignalKind::ToolError},
};

constexpr std::string_view kInvalidPattern = "invalid error pattern";

std::vector<ErrorPattern> build_error_patterns() {
  std::vector<ErrorPattern> table;
  for (const PatternRow& row : kRows) {
    re2::RE2::Options options;
    // A bad pattern is reported through ok() and error() below instead of through RE2's own log
    // output.
    options.set_log_errors(false);
    auto regex = std::make_shared<const re2::RE2>(row.pattern, options);
    // The rows are constants: a failure here is a programming error.
    if (!regex->ok()) throw std::logic_error(std::string(kInvalidPattern) + ": " + regex->error());
    table.push_back(ErrorPattern{std::move(regex), row.label, row.confidence, row.kind});
  }
  return table;
}

}  // namespace

std::span<const ErrorPattern> error_patterns() {
  static const std::vector<ErrorPattern> table = build_error_patterns();
  return table;
}

}  // namespace tavo
