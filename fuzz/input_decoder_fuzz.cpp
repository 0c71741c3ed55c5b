// Terminal input bytes through the decoder, fed whole and in chunks of varying sizes:
// both must give the same events (a sequence split across reads waits for its rest), and
// once the time-outs have passed nothing may be left waiting.
// Input: a byte that seeds the chunk sizes, then the bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "fuzz_input.h"
#include "tui/input_decoder.h"

namespace {

using Clock = tavo::InputDecoder::Clock;
using tavo::fuzz::fail;

std::vector<tavo::InputEvent> decode(std::string_view bytes, std::uint8_t seed, bool chunked) {
  tavo::InputDecoder decoder;
  std::vector<tavo::InputEvent> events;
  const Clock::time_point start{};
  tavo::fuzz::ChunkSizes sizes(seed, 16);
  while (!bytes.empty()) {
    const std::size_t n = chunked ? std::min(sizes.next(), bytes.size()) : bytes.size();
    decoder.feed(bytes.substr(0, n), start);
    bytes.remove_prefix(n);
    while (auto e = decoder.next(start)) events.push_back(*e);
  }
  // Long after the last byte: everything held back comes out.
  const Clock::time_point late = start + std::chrono::hours(1);
  while (auto e = decoder.next(late)) events.push_back(*e);
  if (decoder.pending_bytes() != 0) fail("bytes left waiting after the time-outs");
  if (decoder.time_until_timeout(late)) fail("a time-out announced with nothing waiting");
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = decode(bytes, data[0], false);
  const auto chunked = decode(bytes, data[0], true);
  if (!(whole == chunked)) fail("chunked input decoded differently");
  for (const auto& event : whole) {
    if (const auto* paste = std::get_if<tavo::PasteEvent>(&event)) {
      if (paste->text.find('\r') != std::string::npos) fail("carriage return left in a paste");
      if (!tavo::is_valid_utf8(paste->text)) fail("paste is not valid UTF-8");
    }
    if (const auto* key = std::get_if<tavo::KeyEvent>(&event)) {
      if (key->code == tavo::KeyCode::Char && (key->ch > 0x10FFFF || (key->ch >= 0xD800 && key->ch <= 0xDFFF)))
        fail("key character is not a code point");
    }
  }
  return 0;
}
