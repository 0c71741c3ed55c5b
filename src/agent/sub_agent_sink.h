#pragma once
// The progress sink of a sub-agent run. It keeps the reasoning and the answer text the
// sub-agent streams (the report is built from them) and hands each piece on to the
// terminal UI when there is one; everything else a sub-agent does stays in its own
// event log.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "ui/null_sink.h"

namespace tavo {

// The kinds of a streamed sub-agent piece as the terminal UI receives them.
inline constexpr std::uint8_t kSubAgentReasoningPiece = 0;
inline constexpr std::uint8_t kSubAgentAnswerPiece = 1;

// Passes one streamed piece (sub-agent id, kind, text) on to the front end. A failed
// hand-over must be ignored by the forwarder itself.
using SubAgentStreamForwarder = std::function<void(std::string_view id, std::uint8_t kind, std::string_view text)>;

class SubAgentSink final : public NullSink {
 public:
  // `forward` is empty when no front end wants the pieces.
  explicit SubAgentSink(std::string id, SubAgentStreamForwarder forward = {});

  const std::string& id() const { return id_; }

  // What was streamed so far; the buffers are emptied.
  std::string take_reasoning();
  std::string take_answer();

  void show_thinking(std::string_view text) override;
  void show_text(std::string_view text) override;
  // A sub-agent's notices, errors, tool lines and status are not shown anywhere: the
  // other operations keep NullSink's empty bodies.

 private:
  SubAgentStreamForwarder forward_;
  std::string id_;
  std::mutex reasoning_mutex_;
  std::string reasoning_;  // guarded by reasoning_mutex_
  std::mutex answer_mutex_;
  std::string answer_;  // guarded by answer_mutex_
};

}  // namespace tavo
