// Markdown rendering of arbitrary text at an arbitrary table width. Every text renders;
// the renderer leaves line styles empty and never splits a character of valid UTF-8.
// Input: two bytes of width (little-endian), then the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "tui/markdown/block.h"
#include "tui/markdown/inline.h"
#include "tui/text_style.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto width = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  std::vector<tavo::StyledLine> lines;
  tavo::render_markdown_blocks(lines, text, tavo::TextStyle{}, width);
  const bool valid = tavo::is_valid_utf8(text);
  for (const auto& line : lines) {
    if (!(line.style == tavo::TextStyle{}) || line.alignment) fail("line style set");
    for (const auto& span : line.spans) {
      if (valid && !tavo::is_valid_utf8(span.text)) fail("valid UTF-8 split inside a character");
    }
  }
  if (text.empty() && !lines.empty()) fail("empty text must give no lines");

  // The inline parser on its own: rendering its spans again gives the same spans.
  const auto nodes = tavo::parse_inline(text);
  const auto once = tavo::inline_to_spans(nodes, tavo::TextStyle{});
  if (!(tavo::inline_to_spans(tavo::parse_inline(text), tavo::TextStyle{}) == once)) fail("inline parse not deterministic");
  return 0;
}
