#include "tui/markdown/inline.h"

namespace tavo {

namespace inline_node {
bool Bold::operator==(const Bold& other) const { return children == other.children; }
bool Italic::operator==(const Italic& other) const { return children == other.children; }
bool Link::operator==(const Link& other) const { return text == other.text && url == other.url; }
}  // namespace inline_node

InlineNodes parse_inline(std::string_view text) {
  InlineNodes nodes;
  if (!text.empty()) nodes.push_back(InlineNode{inline_node::Text{std::string(text)}});
  return nodes;
}

void inline_to_spans(const InlineNodes& nodes, const TextStyle& style, std::vector<StyledSpan>& out) {
  for (const auto& node : nodes) {
    if (const auto* t = std::get_if<inline_node::Text>(&node.value)) out.push_back({t->text, style});
  }
}

std::vector<StyledSpan> inline_to_spans(const InlineNodes& nodes, const TextStyle& style) {
  std::vector<StyledSpan> out;
  inline_to_spans(nodes, style, out);
  return out;
}

}  // namespace tavo
