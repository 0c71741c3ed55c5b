#pragma once
// Helpers shared by the fuzz targets: cutting one input into the pieces a target needs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavo::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The first byte (0 when the input is used up).
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // Everything up to the next NUL byte (which is dropped), or the rest.
  std::string_view until_nul() {
    const std::size_t end = rest_.find('\0');
    const std::string_view piece = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    return piece;
  }

  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// A broken expectation: reported like a crash so the input is kept as an artifact.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// Chunk lengths from 1 to `largest` bytes, the same sequence for the same seed: feeding
// one input whole and in these pieces must give the same result.
class ChunkSizes {
 public:
  ChunkSizes(std::uint8_t seed, std::uint32_t largest) : state_(seed * 2654435761u + 1), largest_(largest) {}
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % largest_;
  }

 private:
  std::uint32_t state_;
  std::uint32_t largest_;
};

}  // namespace tavo::fuzz
