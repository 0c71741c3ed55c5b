#pragma once
// The events of one streamed model answer, in the order of the variant below.
#include <cstdint>
#include <string>
#include <variant>

#include "llm/tool_use.h"

namespace tavo {

namespace stream_event {

// A piece of the answer text.
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};

// A piece of the reasoning text.
struct Thinking {
  std::string text;
  bool operator==(const Thinking&) const = default;
};

// One complete tool call.
using tavo::ToolUse;

struct Usage {
  std::uint64_t input_tokens = 0;  // prompt tokens minus cached tokens
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;  // always 0 from the parser
  bool operator==(const Usage&) const = default;
};

// The stop reason: the service's finish reason, "done" when it gave none,
// "interrupted" when the streaming task was stopped by shutdown.
struct Stop {
  std::string reason;
  bool operator==(const Stop&) const = default;
};

// An error the service reported inside the stream; the stream goes on.
struct ApiError {
  std::string message;
  bool operator==(const ApiError&) const = default;
};

// The service restarted the answer; everything received so far is void.
struct Retry {
  bool operator==(const Retry&) const = default;
};

// The answer cannot be completed.
struct Failure {
  std::string message;
  bool operator==(const Failure&) const = default;
};

}  // namespace stream_event

using StreamEvent =
    std::variant<stream_event::Text, stream_event::Thinking, ToolUse, stream_event::Usage,
                 stream_event::Stop, stream_event::ApiError, stream_event::Retry,
                 stream_event::Failure>;

}  // namespace tavo
