#pragma once
// The fixed table of well-known failure texts (compiler errors, test failures, Python
// exceptions, permission and not-found errors, time-outs) that the signal classifier
// looks for in tool output.
#include <memory>
#include <span>
#include <string_view>

#include <re2/re2.h>

#include "agent/tool_signals.h"

namespace tavo {

struct ErrorPattern {
  std::shared_ptr<const re2::RE2> regex;  // regex->pattern() is the matched-pattern text
  std::string_view label;
  double confidence = 0.0;
  SignalKind kind = SignalKind::ToolError;
};

// The eight rows in table order, compiled once per process on first use.
std::span<const ErrorPattern> error_patterns();

}  // namespace tavo
