#pragma once
// Inline markup of markdown text: code spans, bold, italic and links, parsed by a small
// recursive scanner and turned into styled spans.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tui/text_style.h"

namespace tavo {

struct InlineNode;
using InlineNodes = std::vector<InlineNode>;

namespace inline_node {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Code {
  std::string text;
  bool operator==(const Code&) const = default;
};
struct Bold {
  InlineNodes children;
  bool operator==(const Bold&) const;
};
struct Italic {
  InlineNodes children;
  bool operator==(const Italic&) const;
};
struct Link {
  InlineNodes text;
  std::string url;
  bool operator==(const Link&) const;
};
}  // namespace inline_node

struct InlineNode {
  std::variant<inline_node::Text, inline_node::Code, inline_node::Bold, inline_node::Italic, inline_node::Link> value;
  bool operator==(const InlineNode&) const = default;
};

InlineNodes parse_inline(std::string_view text);

// Appends the spans of `nodes` drawn in `style` to `out`.
void inline_to_spans(const InlineNodes& nodes, const TextStyle& style, std::vector<StyledSpan>& out);
// The same, moving the texts out of `nodes`.
void inline_to_spans(InlineNodes&& nodes, const TextStyle& style, std::vector<StyledSpan>& out);
std::vector<StyledSpan> inline_to_spans(const InlineNodes& nodes, const TextStyle& style);

}  // namespace tavo
