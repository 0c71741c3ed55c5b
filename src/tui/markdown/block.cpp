#include "tui/markdown/block.h"

namespace tavo {

std::vector<MarkdownBlock> parse_markdown_blocks(std::string_view) { return {}; }

void render_markdown_blocks(std::vector<StyledLine>& lines, std::string_view text, const TextStyle& base,
                            std::uint16_t) {
  std::size_t start = 0;
  if (text.empty()) return;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    if (line.empty()) {
      lines.emplace_back();
    } else {
      lines.emplace_back(std::string(line), base);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace tavo
