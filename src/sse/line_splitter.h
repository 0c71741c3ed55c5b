#pragma once
// Cuts a byte stream that arrives in arbitrary chunks into lines. Each byte is looked
// at once, so a long line arriving byte by byte costs linear time.
#include <cstring>
#include <string>
#include <string_view>

namespace tavo {

class LineSplitter {
 public:
  // Appends a chunk and calls `on_line` with every completed line, its line feed included.
  // `on_line` returns false to stop: the rest of the chunk and the buffer are then dropped.
  // Returns false when `on_line` stopped.
  template <typename OnLine>
  bool feed(std::string_view chunk, OnLine&& on_line) {
    while (!chunk.empty()) {
      const void* found = std::memchr(chunk.data(), '\n', chunk.size());
      if (found == nullptr) {
        buffer_.append(chunk);
        return true;
      }
      const std::size_t end = static_cast<const char*>(found) - chunk.data() + 1;
      bool go_on;
      if (buffer_.empty()) {
        go_on = on_line(chunk.substr(0, end));
      } else {
        buffer_.append(chunk.substr(0, end));
        go_on = on_line(std::string_view(buffer_));
        buffer_.clear();
      }
      if (!go_on) {
        buffer_.clear();
        return false;
      }
      chunk.remove_prefix(end);
    }
    return true;
  }

  // The bytes of the line not yet completed by a line feed.
  std::string_view pending() const { return buffer_; }

 private:
  std::string buffer_;
};

}  // namespace tavo
