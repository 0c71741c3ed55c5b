#pragma once
// The markdown renderer of the terminal UI: a line-by-line block classifier (fences,
// blank lines, tables, headings, quotes, list items, paragraphs) and the rendering of
// each block into styled lines. It keeps no state and knows nothing of terminals.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tui/markdown/inline.h"
#include "tui/markdown/table.h"
#include "tui/text_style.h"

namespace tavo {

namespace markdown_block {
struct Blank {
  bool operator==(const Blank&) const = default;
};
struct Paragraph {
  InlineNodes nodes;
  bool operator==(const Paragraph&) const = default;
};
struct Heading {
  int level = 1;
  InlineNodes nodes;
  bool operator==(const Heading&) const = default;
};
struct Quote {
  InlineNodes nodes;
  bool operator==(const Quote&) const = default;
};
struct ListItem {
  std::string marker;
  InlineNodes nodes;
  bool operator==(const ListItem&) const = default;
};
struct CodeBlock {
  std::optional<std::string> label;
  std::vector<std::string> lines;
  bool operator==(const CodeBlock&) const = default;
};
struct Table {
  std::vector<std::string> header;
  std::vector<ColumnAlign> alignments;
  std::vector<std::vector<std::string>> rows;
  bool operator==(const Table&) const = default;
};
}  // namespace markdown_block

using MarkdownBlock = std::variant<markdown_block::Blank, markdown_block::Paragraph, markdown_block::Heading,
                                   markdown_block::Quote, markdown_block::ListItem, markdown_block::CodeBlock,
                                   markdown_block::Table>;

// Groups the lines of a text into blocks.
std::vector<MarkdownBlock> parse_markdown_blocks(std::string_view text);

// Appends the rendering of `text` to `lines`. `base` is the style of ordinary text;
// `width` is used only to lay out tables.
void render_markdown_blocks(std::vector<StyledLine>& lines, std::string_view text, const TextStyle& base,
                            std::uint16_t width);

}  // namespace tavo
