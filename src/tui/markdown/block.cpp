/*
 * Splits markdown text into blocks (headings, quotes, list items, fenced code, pipe tables, blank
 * lines and paragraphs) and turns them into styled terminal lines. One line-by-line pass in
 * for_each_block serves both the parsed list and direct rendering, handing each finished block to
 * a callback. Inline text goes through parse_inline and, when rendering, through inline_to_spans
 * with a style chosen per block. Table columns are measured and then fitted to the given width.
 */
#include "tui/markdown/block.h"

#include <algorithm>

#include "base/unicode_space.h"
#include "tui/display_width.h"

namespace tavo {

namespace {

// A table rule has one ─ per unit of column width, with ─┼─ between columns.
constexpr std::string_view kTableRule = "─";
constexpr std::string_view kTableRuleJoint = "─┼─";
constexpr std::string_view kQuoteBar = "| ";

std::string_view trim_start(std::string_view text) {
  while (const std::size_t n = white_space_prefix_length(text)) text.remove_prefix(n);
  return text;
}

// A fence of either kind also closes a block that was opened by the other kind.
bool is_fence(std::string_view t) { return t.size() >= 3 && (t.starts_with("```") || t.starts_with("~~~")); }

bool is_delimiter_cell(std::string_view cell) {
  // A delimiter cell needs at least one '-' and nothing but '-' and ':'. So ":--:" qualifies,
  // while "::" and an empty cell do not.
  return cell.find('-') != std::string_view::npos && cell.find_first_not_of("-:") == std::string_view::npos;
}

ColumnAlign alignment_of(std::string_view cell) {
  // Delimiter cells always contain '-', so front and back exist. ":--" is left, "--:" is right and
  // ":-:" is center.
  const bool left = cell.front() == ':';
  const bool right = cell.back() == ':';
  if (left && right) return ColumnAlign::Center;
  if (right) return ColumnAlign::Right;
  return ColumnAlign::Left;
}

// The lines of a text, split at each line feed (a final line feed gives a final empty
// line), read one at a time with a look at the next.
class LineCursor {
 public:
  // Empty text yields no lines, while "a\n" yields "a" and then an empty line.
  explicit LineCursor(std::string_view text) : text_(text), done_(text.empty()) {}

  bool done() const { return done_; }

  std::string_view peek() const {
    const std::size_t end = text_.find('\n', pos_);
    return end == std::string_view::npos ? text_.substr(pos_) : text_.substr(pos_, end - pos_);
  }

  std::string_view next() {
    const std::size_t end = text_.find('\n', pos_);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text_.substr(pos_);
      done_ = true;
    } else {
      line = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
    }
    return line;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool done_;
};

// The block a single line that is neither fence, blank nor table makes.
MarkdownBlock classify_line(std::string_view line, std::string_view t) {
  std::size_t hashes = 0;
  while (hashes < t.size() && t[hashes] == '#') ++hashes;
  // Needs one to six hashes followed by a space. So "####### x" and a bare "#" become paragraphs.
  if (hashes >= 1 && hashes <= 6 && hashes < t.size() && t[hashes] == ' ') {
    return markdown_block::Heading{static_cast<int>(hashes), parse_inline(trim_unicode_whitespace(t.substr(hashes + 1)))};
  }
  if (t.starts_with("> ")) return markdown_block::Quote{parse_inline(t.substr(2))};
  if (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ ")) {
    // A bullet item keeps only its marker character, such as "-". An ordered item keeps its number
    // and dot, such as "12.".
    return markdown_block::ListItem{std::string(t.substr(0, 1)), parse_inline(t.substr(2))};
  }
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  if (digits > 0 && t.substr(digits).starts_with(". ")) {
    return markdown_block::ListItem{std::string(t.substr(0, digits + 1)), parse_inline(t.substr(digits + 2))};
  }
  // Paragraphs keep the untrimmed line, so indentation survives. The other kinds use the trimmed
  // text.
  return markdown_block::Paragraph{parse_inline(line)};
}

void render_table(std::vector<StyledLine>& lines, const markdown_block::Table& table, const TextStyle& base,
                  std::uint16_t width) {
  const std::size_t n = table.header.size();
  std::vector<std::size_t> natural(n, 0);
  auto measure = [&](const std::vector<std::string>& row) {
    // Natural widths are the widest cells in each column; cells beyond the header's count are
    // ignored.
    for (std::size_t i = 0; i < n && i < row.size(); ++i) natural[i] = std::max(natural[i], display_width(row[i]));
  };
  measure(table.header);
  for (const auto& row : table.rows) measure(row);
  const std::vector<std::size_t> widths = table_column_widths(natural, width);

  for (auto& line : render_table_row(table.header, table.alignments, widths, base.with_fg(Color::Blue).add(Modifier::Bold))) {
    lines.push_back(std::move(line));
  }
  std::string rule;
  // For example, widths {3, 2} give "────┼───".
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) rule += kTableRuleJoint;
    for (std::size_t k = 0; k < widths[i]; ++k) rule += kTableRule;
  }
  lines.emplace_back(std::move(rule), style_fg(Color::DarkGray));
  for (const auto& row : table.rows) {
    for (auto& line : render_table_row(row, table.alignments, widths, base)) lines.push_back(std::move(line));
  }
}

// Classifies the lines of a text one pass at a time and hands each block to `emit` as soon
// as it is complete, so that rendering needs no list of all blocks.
template <typename Emit>
void for_each_block(std::string_view text, Emit&& emit) {
  LineCursor lines(text);
  bool in_fence = false;
  markdown_block::CodeBlock code;
  while (!lines.done()) {
    const std::string_view line = lines.next();
    const std::string_view t = trim_start(line);
    if (is_fence(t)) {
      if (!in_fence) {
        const std::string_view label = trim_unicode_whitespace(t.substr(3));
        // Reset here because the previous code block was moved out when it was emitted.
        code = markdown_block::CodeBlock{};
        if (!label.empty()) code.label = std::string(label);
        in_fence = true;
      } else {
        emit(MarkdownBlock(std::move(code)));
        in_fence = false;
      }
      continue;
    }
    if (in_fence) {
      // Code lines keep their original indentation.
      code.lines.emplace_back(line);
      continue;
    }
    if (trim_unicode_whitespace(line).empty()) {
      emit(MarkdownBlock(markdown_block::Blank{}));
      continue;
    }
    // The delimiter row must be a following line, so the last line is never read as a table
    // header.
    if (!lines.done()) {
      if (auto header = parse_table_row(line)) {
        auto delimiter = parse_table_row(lines.peek());
        if (delimiter && delimiter->size() == header->size() &&
            std::all_of(delimiter->begin(), delimiter->end(), [](const std::string& c) { return is_delimiter_cell(c); })) {
          lines.next();
          markdown_block::Table table;
          for (const auto& cell : *delimiter) table.alignments.push_back(alignment_of(cell));
          table.header = std::move(*header);
          // Body rows continue until a line that is not a row or has a different cell count. That
          // line is then classified on its own.
          while (!lines.done()) {
            auto row = parse_table_row(lines.peek());
            if (!row || row->size() != table.header.size()) break;
            lines.next();
            table.rows.push_back(std::move(*row));
          }
          emit(MarkdownBlock(std::move(table)));
          continue;
        }
      }
    }
    emit(classify_line(line, t));
  }
  // An unclosed fence still yields its code block at the end of the text.
  if (in_fence) emit(MarkdownBlock(std::move(code)));
}

}  // namespace

std::vector<MarkdownBlock> parse_markdown_blocks(std::string_view text) {
  std::vector<MarkdownBlock> blocks;
  for_each_block(text, [&](MarkdownBlock&& block) { blocks.push_back(std::move(block)); });
  return blocks;
}

void render_markdown_blocks(std::vector<StyledLine>& lines, std::string_view text, const TextStyle& base,
                            std::uint16_t width) {
  for_each_block(text, [&](MarkdownBlock&& block) {
    std::visit(
        [&](auto& b) {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, markdown_block::Blank>) {
            lines.emplace_back();
          } else if constexpr (std::is_same_v<T, markdown_block::Paragraph>) {
            StyledLine line;
            // Moves the nodes out of the block, since each block is rendered once.
            inline_to_spans(std::move(b.nodes), base, line.spans);
            lines.push_back(std::move(line));
          } else if constexpr (std::is_same_v<T, markdown_block::Heading>) {
            // Level 1 headings ignore the base style; other levels add bold to it.
            const TextStyle style = b.level == 1 ? style_fg_bold(Color::Blue) : base.add(Modifier::Bold);
            StyledLine line;
            inline_to_spans(std::move(b.nodes), style, line.spans);
            lines.push_back(std::move(line));
          } else if constexpr (std::is_same_v<T, markdown_block::Quote>) {
            StyledLine line;
            line.spans.push_back({std::string(kQuoteBar), style_fg(Color::DarkGray)});
            // Quotes are dark gray throughout, whatever the base style.
            inline_to_spans(std::move(b.nodes), style_fg(Color::DarkGray), line.spans);
            lines.push_back(std::move(line));
          } else if constexpr (std::is_same_v<T, markdown_block::ListItem>) {
            StyledLine line;
            line.spans.push_back({b.marker, style_fg(Color::Yellow)});
            line.spans.push_back({" ", TextStyle{}});
            inline_to_spans(std::move(b.nodes), base, line.spans);
            lines.push_back(std::move(line));
          } else if constexpr (std::is_same_v<T, markdown_block::CodeBlock>) {
            if (b.label) lines.emplace_back("-- " + *b.label + " --", style_fg(Color::DarkGray));
            for (const auto& code_line : b.lines) lines.emplace_back(code_line, style_fg(Color::DarkGray));
          } else {
            // Every other block kind is handled above, so a new variant alternative stops
            // compilation here.
            static_assert(std::is_same_v<T, markdown_block::Table>);
            render_table(lines, b, base, width);
          }
        },
        block);
  });
}

}  // namespace tavo
