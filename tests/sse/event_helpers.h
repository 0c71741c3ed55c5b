/*
 * Builds the StreamEvent values that the decoder and parser tests compare against, and gives
 * GoogleTest a readable printer for them. Most builders wrap one stream_event alternative.
 * tool_event instead goes through parse_tool_input, so an expected call is normalized the same way
 * the parser normalizes a real one. EventCollector hands out a StreamEventHandler that records
 * events in order and can be told to refuse one, so tests can make the receiver fail.
 */
#pragma once
// Builders and printing for expected stream events.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "sse/stream_event.h"
#include "sse/stream_parser.h"

namespace tavo {

inline StreamEvent text_event(std::string s) { return stream_event::Text{std::move(s)}; }
inline StreamEvent thinking_event(std::string s) { return stream_event::Thinking{std::move(s)}; }
inline StreamEvent usage_event(std::uint64_t input, std::uint64_t output, std::uint64_t cached) {
  // The fourth field, printed as cache creation tokens, is always 0 in expected events.
  return stream_event::Usage{input, output, cached, 0};
}
inline StreamEvent stop_event(std::string reason) { return stream_event::Stop{std::move(reason)}; }
inline StreamEvent api_error_event(std::string m) { return stream_event::ApiError{std::move(m)}; }
inline StreamEvent retry_event() { return stream_event::Retry{}; }
inline StreamEvent failure_event(std::string m) { return stream_event::Failure{std::move(m)}; }
inline StreamEvent tool_event(const std::string& name, const std::string& id,
                              const std::string& args, bool cut_off = false) {
  // A parse failure is reported as a test failure but still yields a default ToolUse, so the
  // expected list keeps its length and the comparison shows the mismatch.
  auto use = parse_tool_input(name, id, args);
  EXPECT_TRUE(use.ok()) << use.error();
  ToolUse value = use.ok() ? use.value() : ToolUse{};
  // Set after parsing, so the cut-off mark comes only from the caller's flag.
  value.arguments_cut_off = cut_off;
  return value;
}

// GoogleTest finds this overload by argument-dependent lookup in namespace tavo and uses it in
// failure messages; any type not matched above is printed as Failure.
inline void PrintTo(const StreamEvent& event, std::ostream* os) {
  std::visit(
      [os](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, stream_event::Text>) *os << "Text(" << testing::PrintToString(e.text) << ")";
        else if constexpr (std::is_same_v<T, stream_event::Thinking>) *os << "Thinking(" << testing::PrintToString(e.text) << ")";
        else if constexpr (std::is_same_v<T, ToolUse>)
          *os << "ToolUse(" << e.name << ", " << e.id << ", " << dump_json(e.input)
              << (e.arguments_cut_off ? ", cut off" : "") << ")";
        else if constexpr (std::is_same_v<T, stream_event::Usage>)
          *os << "Usage(" << e.input_tokens << ", " << e.output_tokens << ", "
              << e.cache_read_input_tokens << ", " << e.cache_creation_input_tokens << ")";
        else if constexpr (std::is_same_v<T, stream_event::Stop>) *os << "Stop(" << e.reason << ")";
        else if constexpr (std::is_same_v<T, stream_event::ApiError>) *os << "ApiError(" << e.message << ")";
        else if constexpr (std::is_same_v<T, stream_event::Retry>) *os << "Retry";
        else *os << "Failure(" << e.message << ")";
      },
      event);
}

// Collects every event; optionally fails on the n-th one (counting from 0).
struct EventCollector {
  std::vector<StreamEvent> events;
  int fail_at = -1;

  // The handler captures this, so the collector must outlive the decoder or parser using it and
  // must not be moved while it is in use.
  StreamEventHandler handler() {
    return [this](StreamEvent event) -> Result<void> {
      // fail_at is compared with the number of events already stored. With fail_at = 1 the first
      // event is kept and the second is refused. Every later event is refused too, because the
      // count no longer grows.
      if (fail_at >= 0 && static_cast<int>(events.size()) == fail_at) {
        return make_error("receiver closed");
      }
      events.push_back(std::move(event));
      return {};
    };
  }
};

// "data: {json}\n"
inline std::string data_line(const std::string& json) { return "data: " + json + "\n"; }

}  // namespace tavo
