/*
 * Parses the inline markup of one text into a tree of nodes and turns such a tree into styled
 * spans. InlineParser walks the text once from left to right. At each character it tries a code
 * span, then bold, then italic, then a link, and collects every other character into a pending
 * text run. Bold, italic and link texts are parsed again by a fresh parse_inline call. url_closers
 * and closer_at pair each "](" with the parenthesis that ends its URL, and append_spans walks the
 * finished tree, stacking modifiers for bold and italic.
 */
#include "tui/markdown/inline.h"

#include <type_traits>
#include <algorithm>
#include <utility>

namespace tavo {

namespace inline_node {
// Equal when the child nodes compare equal one by one, in order.
bool Bold::operator==(const Bold& other) const { return children == other.children; }
bool Italic::operator==(const Italic& other) const { return children == other.children; }
bool Link::operator==(const Link& other) const { return text == other.text && url == other.url; }
}  // namespace inline_node

namespace {

constexpr std::size_t kNone = std::string_view::npos;
constexpr std::string_view kLinkMiddle = "](";

// The URL closer of every position just after a "](": the ')' that closes the URL there,
// counting nested parentheses and skipping the character after each backslash (kNone
// when there is none). One pass over the text: a start waits on a stack until a ')'
// brings the depth back to its own. Entries are in increasing start order.
struct UrlCloser {
  std::size_t start;
  std::size_t close;
};

// Example: in "[a](b(c)d)" the start is 4, recorded at depth 1 after the '(' at 3. The '(' at 5
// raises the depth to 2, the ')' at 7 matches no start at depth 2 and lowers it to 1, and the ')'
// at 9 closes the start at 4. The depth is a signed long, so a stray ')' takes it below zero
// without wrapping.
std::vector<UrlCloser> url_closers(std::string_view t) {
  std::vector<UrlCloser> closers;
  std::vector<std::pair<long, std::size_t>> pending;  // (depth at the start, index into closers)
  long depth = 0;
  bool skip = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // A start follows a '(' and is therefore never itself an escaped character.
    if (i >= 2 && t[i - 2] == ']' && t[i - 1] == '(') {
      pending.emplace_back(depth, closers.size());
      closers.push_back({i, kNone});
    }
    if (skip) {
      skip = false;
      continue;
    }
    const char c = t[i];
    if (c == '\\') {
      skip = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // Every pending start opened at this depth ends here; a ')' that matches no pending start
      // only lowers the depth.
      while (!pending.empty() && pending.back().first == depth) {
        closers[pending.back().second].close = i;
        pending.pop_back();
      }
      --depth;
    }
  }
  return closers;
}

// A binary search by start, which holds because url_closers emits starts in increasing order. A
// position that is not just after a "](" yields kNone, as does a start whose URL never closes.
std::size_t closer_at(const std::vector<UrlCloser>& closers, std::size_t start) {
  const auto it = std::lower_bound(closers.begin(), closers.end(), start,
                                   [](const UrlCloser& c, std::size_t s) { return c.start < s; });
  return it != closers.end() && it->start == start ? it->close : kNone;
}

std::string unescape_url(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '\\' && i + 1 < url.size() && (url[i + 1] == '(' || url[i + 1] == ')' || url[i + 1] == '\\')) {
      out.push_back(url[++i]);
    } else {
      out.push_back(url[i]);
    }
  }
  return out;
}

// Scans one text. Each marker search that fails is remembered (no later marker of that
// kind can succeed either) and the URL closers are computed once, so a long line with
// many unclosed markers stays linear.
class InlineParser {
 public:
  explicit InlineParser(std::string_view text) : t_(text) {}

  // The checks run in a fixed order, so at "**" bold wins over italic. A marker whose closer is
  // missing falls through to the later checks and finally becomes literal text. Example: "**a*"
  // has no second "**", so the first '*' is kept as text, and the '*' at 1 then pairs with the one
  // at 3 to give Italic "a".
  InlineNodes parse() {
    const std::size_t n = t_.size();
    std::size_t i = 0;
    while (i < n) {
      const char c = t_[i];
      if (c == '`' && !no_backtick_) {
        const std::size_t j = t_.find('`', i + 1);
        if (j == kNone) {
          no_backtick_ = true;
        } else {
          // Pending plain text is emitted before the new node so that the node order follows the
          // text.
          flush();
          nodes_.push_back(InlineNode{inline_node::Code{std::string(t_.substr(i + 1, j - i - 1))}});
          i = j + 1;
          continue;
        }
      }
      if (c == '*' && i + 1 < n && t_[i + 1] == '*' && !no_double_star_) {
        const std::size_t j = t_.find("**", i + 2);
        if (j == kNone) {
          no_double_star_ = true;
        } else {
          flush();
          nodes_.push_back(InlineNode{inline_node::Bold{parse_inline(t_.substr(i + 2, j - i - 2))}});
          i = j + 2;
          continue;
        }
      }
      // A '*' that is the last character, or that starts "**", never opens italic here; the closer
      // found may be the first star of a later "**".
      if (c == '*' && i + 1 < n && t_[i + 1] != '*' && !no_star_) {
        const std::size_t j = t_.find('*', i + 1);
        if (j == kNone) {
          no_star_ = true;
        } else {
          flush();
          nodes_.push_back(InlineNode{inline_node::Italic{parse_inline(t_.substr(i + 1, j - i - 1))}});
          i = j + 1;
          continue;
        }
      }
      if (c == '[' && !no_link_middle_) {
        // The "](" found for an earlier '[' is reused while it still lies after this '['; a new
        // search runs only when it is behind. The first "](" after the '[' ends the link text,
        // whatever brackets lie between.
        if (link_middle_ == kNone || link_middle_ < i + 1) link_middle_ = t_.find(kLinkMiddle, i + 1);
        if (link_middle_ == kNone) {
          no_link_middle_ = true;
        } else {
          const std::size_t url_start = link_middle_ + kLinkMiddle.size();
          // The closers are computed once, on the first '[' that reaches a "](", and reused for
          // the rest of the text.
          if (!closers_computed_) {
            closers_ = url_closers(t_);
            closers_computed_ = true;
          }
          const std::size_t close = closer_at(closers_, url_start);
          // Without a closing ')' the '[' falls through as literal text, and the cached "]("
          // remains for the next '['.
          if (close != kNone) {
            flush();
            inline_node::Link link;
            // Example: at i = 0 in "[a](b)" the middle is at 2 and the URL starts at 4 and closes
            // at 5. This gives text "a" and URL "b", and scanning resumes at 6.
            link.text = parse_inline(t_.substr(i + 1, link_middle_ - i - 1));
            link.url = unescape_url(t_.substr(url_start, close - url_start));
            nodes_.push_back(InlineNode{std::move(link)});
            i = close + 1;
            continue;
          }
        }
      }
      pending_.push_back(c);
      ++i;
    }
    flush();
    // The nodes are moved out, so each parser yields its result once.
    return std::move(nodes_);
  }

 private:
  void flush() {
    if (pending_.empty()) return;
    // pending_ is cleared after the move because a moved-from string is left valid but not
    // necessarily empty.
    nodes_.push_back(InlineNode{inline_node::Text{std::move(pending_)}});
    pending_.clear();
  }

  std::string_view t_;
  InlineNodes nodes_;
  std::string pending_;
  bool no_backtick_ = false;
  bool no_double_star_ = false;
  bool no_star_ = false;
  bool no_link_middle_ = false;
  std::size_t link_middle_ = kNone;
  std::vector<UrlCloser> closers_;
  bool closers_computed_ = false;
};

}  // namespace

InlineNodes parse_inline(std::string_view text) {
  // Most lines hold no markup at all.
  if (text.find_first_of("`*[") == std::string_view::npos) {
    InlineNodes nodes;
    // An empty text yields no nodes rather than one empty Text.
    if (!text.empty()) nodes.push_back(InlineNode{inline_node::Text{std::string(text)}});
    return nodes;
  }
  return InlineParser(text).parse();
}

namespace {

// `Nodes` is `const InlineNodes` (texts copied) or `InlineNodes` (texts moved).
template <typename Nodes>
void append_spans(Nodes& nodes, const TextStyle& style, std::vector<StyledSpan>& out) {
  // Copies from const nodes and moves from the others. The constness of `n` follows that of
  // `Nodes`, so the recursive calls below make the same choice.
  auto take = [](auto& text) -> std::string {
    if constexpr (std::is_const_v<Nodes>) {
      return text;
    } else {
      return std::move(text);
    }
  };
  for (auto& node : nodes) {
    std::visit(
        [&](auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, inline_node::Text>) {
            out.push_back({take(n.text), style});
          } else if constexpr (std::is_same_v<T, inline_node::Code>) {
            // Code keeps only its yellow foreground and does not inherit the bold or italic of the
            // enclosing style.
            out.push_back({take(n.text), style_fg(Color::Yellow)});
          } else if constexpr (std::is_same_v<T, inline_node::Bold>) {
            append_spans(n.children, style.add(Modifier::Bold), out);
          } else if constexpr (std::is_same_v<T, inline_node::Italic>) {
            append_spans(n.children, style.add(Modifier::Italic), out);
          } else {
            static_assert(std::is_same_v<T, inline_node::Link>);
            // The link text is drawn blue and underlined on top of the current style, followed by
            // the URL in dark gray in parentheses unless the URL is empty.
            append_spans(n.text, style.with_fg(Color::Blue).add(Modifier::Underlined), out);
            if (!n.url.empty()) out.push_back({" (" + n.url + ")", style_fg(Color::DarkGray)});
          }
        },
        node.value);
  }
}

}  // namespace

void inline_to_spans(const InlineNodes& nodes, const TextStyle& style, std::vector<StyledSpan>& out) {
  append_spans(nodes, style, out);
}

// Inside this overload `nodes` is a named lvalue of non-const type, so Nodes deduces as
// InlineNodes and the texts are moved.
void inline_to_spans(InlineNodes&& nodes, const TextStyle& style, std::vector<StyledSpan>& out) {
  append_spans(nodes, style, out);
}

std::vector<StyledSpan> inline_to_spans(const InlineNodes& nodes, const TextStyle& style) {
  std::vector<StyledSpan> out;
  inline_to_spans(nodes, style, out);
  return out;
}

}  // namespace tavo
