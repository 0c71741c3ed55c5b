#include "tui/input_decoder.h"

namespace tavo {

void InputDecoder::feed(std::string_view bytes, Clock::time_point now) {
  buffer_.append(bytes);
  last_feed_ = now;
}

std::optional<InputEvent> InputDecoder::next(Clock::time_point) {
  if (ready_.empty()) return std::nullopt;
  InputEvent event = std::move(ready_.front());
  ready_.pop_front();
  return event;
}

std::optional<InputDecoder::Clock::duration> InputDecoder::time_until_timeout(Clock::time_point) const {
  return std::nullopt;
}

}  // namespace tavo
