/*
 * Buffers a sub-agent's streamed reasoning and answer text, each under its own mutex, and forwards
 * every piece tagged with the sub-agent's id and kind. Each take call returns the text gathered so
 * far and empties that buffer, so later pieces start a new buffer.
 */
#include "agent/sub_agent_sink.h"

#include <exception>
#include <utility>

namespace tavo {

namespace {

void forward_piece(const SubAgentStreamForwarder& forward, std::string_view id, std::uint8_t kind,
                   std::string_view text) {
  if (!forward) return;
  // Only std::exception is caught here; any other thrown type escapes to the caller.
  try {
    forward(id, kind, text);
  } catch (const std::exception&) {
    // The front end is gone or refused the piece; the buffers still have it.
  }
}

}  // namespace

SubAgentSink::SubAgentSink(std::string id, SubAgentStreamForwarder forward)
    : forward_(std::move(forward)), id_(std::move(id)) {}

std::string SubAgentSink::take_reasoning() {
  std::lock_guard lock(reasoning_mutex_);
  return std::exchange(reasoning_, std::string());
}

std::string SubAgentSink::take_answer() {
  std::lock_guard lock(answer_mutex_);
  return std::exchange(answer_, std::string());
}

void SubAgentSink::show_thinking(std::string_view text) {
  {
    std::lock_guard lock(reasoning_mutex_);
    reasoning_.append(text);
  }
  // Forwarding happens after the lock is released, so the forwarder never runs while holding the
  // buffer's mutex.
  forward_piece(forward_, id_, kSubAgentReasoningPiece, text);
}

void SubAgentSink::show_text(std::string_view text) {
  {
    std::lock_guard lock(answer_mutex_);
    answer_.append(text);
  }
  forward_piece(forward_, id_, kSubAgentAnswerPiece, text);
}

}  // namespace tavo
