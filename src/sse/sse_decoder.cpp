#include "sse/sse_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/utf8.h"
#include "base/unicode_space.h"
#include "session/event_log.h"

namespace tavo {

namespace {

constexpr std::string_view kReadErrorFormat = "stream: {}";
constexpr std::string_view kReceiverGone = "stream receiver gone";
constexpr std::string_view kLineTooLongFormat = "stream line longer than {} bytes";

// Errors about a tool call's arguments end the answer at once instead of being counted.
bool is_tool_input_error(std::string_view message) {
  return message.find("parse tool call") != std::string_view::npos ||
         message.find("parse tool input") != std::string_view::npos ||
         message.find("tool input must be object") != std::string_view::npos;
}

}  // namespace

SseDecoder::SseDecoder(StreamEventHandler handler)
    : handler_(std::move(handler)),
      forward_([this](StreamEvent event) { return send(std::move(event)); }) {}

Result<void> SseDecoder::send(StreamEvent event) {
  if (receiver_gone_) return make_error(std::string(kReceiverGone));
  auto sent = handler_(std::move(event));
  if (!sent.ok()) {
    receiver_gone_ = true;
    ended_ = true;
  }
  return sent;
}

void SseDecoder::fail(std::string message) {
  ended_ = true;
  (void)send(stream_event::Failure{std::move(message)});
}

bool SseDecoder::feed(std::string_view chunk) {
  if (ended_) return false;
  // The unfinished line is held at most up to the bound: the rest of a longer one is never
  // buffered.
  while (!chunk.empty() && !ended_) {
    const std::size_t room = STREAM_LINE_MAX_BYTES - splitter_.pending().size();
    const void* found = std::memchr(chunk.data(), '\n', std::min(chunk.size(), room));
    if (found == nullptr && chunk.size() >= room) {
      // No line feed within the bound: this line is too long, whatever follows.
      line_too_long();
      break;
    }
    const std::size_t take =
        found == nullptr ? chunk.size() : static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data()) + 1;
    splitter_.feed(chunk.substr(0, take), [this](std::string_view raw) { return handle_line(raw); });
    chunk.remove_prefix(take);
  }
  return !ended_;
}

void SseDecoder::line_too_long() {
  fail(fmt::format(fmt::runtime(kLineTooLongFormat), STREAM_LINE_MAX_BYTES));
}

bool SseDecoder::handle_line(std::string_view raw) {
  std::string cleaned;
  std::string_view line = raw;
  if (!is_valid_utf8(line)) {
    cleaned = sanitize_utf8(line);
    line = cleaned;
  }
  line = trim_unicode_whitespace(line);
  if (line.empty()) return true;

  auto ended = parse_sse_line(parser_, line, forward_);
  if (receiver_gone_) return false;
  if (ended.ok()) {
    if (ended.value()) ended_ = true;
    return !ended_;
  }
  if (parser_.done) {
    // "[DONE]" ends the answer whatever failed on that line (a call completed there): the
    // usage that arrived goes out first, so that it is booked, then the error as it is.
    ended_ = true;
    if (send(current_usage(parser_)).ok()) fail(ended.error());
    return false;
  }
  if (is_tool_input_error(ended.error()) || ++error_count_ > STREAM_ERROR_LIMIT) {
    fail(ended.error());
    return false;
  }
  return true;
}

bool SseDecoder::read_error(std::string_view message) {
  if (ended_) return false;
  if (++error_count_ > STREAM_ERROR_LIMIT) {
    fail(fmt::format(fmt::runtime(kReadErrorFormat), message));
  }
  return !ended_;
}

void SseDecoder::interrupt() {
  if (ended_) return;
  ended_ = true;
  (void)send(stream_event::Stop{std::string(kStopReasonInterrupted)});
}

void SseDecoder::finish() {
  if (finished_ || receiver_gone_) return;
  finished_ = true;
  if (!ended_) {
    ended_ = true;
    if (auto finished = finish_stream(parser_, forward_); !finished.ok()) {
      if (receiver_gone_) return;
      (void)send(stream_event::Failure{finished.error()});
    }
  }
  if (receiver_gone_) return;
  (void)emit_final_events(parser_, forward_);
}

}  // namespace tavo
