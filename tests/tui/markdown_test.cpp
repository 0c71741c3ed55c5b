/*
 * Table-driven tests for the markdown renderer at four levels: whole blocks through
 * render_markdown_blocks, inline parsing into nodes and spans, splitting one table row into cells,
 * and sharing width among table columns. The render helper keeps only each line's spans, so a case
 * compares span text and style and nothing else. The style constants are the styles the renderer
 * is expected to produce. Every case has a name, which is streamed into the failure message so a
 * broken row of a table can be found.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/markdown/block.h"
#include "tui/markdown/inline.h"
#include "tui/markdown/table.h"
#include "tui/text_style.h"
#include "styled_print.h"

namespace tavo {
namespace {

using Lines = std::vector<std::vector<StyledSpan>>;

const TextStyle kBase = style_fg(Color::Red);  // a caller's base style, to see where it is (not) used
// Dark grey is used for quotes, code lines, fence labels, link URLs and table rules.
const TextStyle kDark = style_fg(Color::DarkGray);
// Yellow is used for bullet and number markers and for inline code.
const TextStyle kYellow = style_fg(Color::Yellow);
// Only a level-1 heading gets this fixed style; lower levels build on the caller's style.
const TextStyle kBlueBold = style_fg_bold(Color::Blue);
// Used for level 2 to 6 headings and for bold text over the base style.
const TextStyle kBaseBold = kBase.add(Modifier::Bold);

// The default width of 80 is wide enough that no block case wraps. Only the table cases pass a
// narrower width.
Lines render(std::string_view text, std::uint16_t width = 80) {
  std::vector<StyledLine> lines;
  render_markdown_blocks(lines, text, kBase, width);
  Lines out;
  for (const auto& line : lines) {
    // Every line must keep the default style and have no alignment, because the renderer puts all
    // styling on the spans. The check runs inside the helper, so it applies to every test that
    // calls render.
    EXPECT_EQ(line.style, TextStyle{});
    EXPECT_FALSE(line.alignment.has_value());
    out.push_back(line.spans);
  }
  return out;
}

TEST(Markdown, BlockCases) {
  struct Case {
    const char* name;
    std::string text;
    Lines expected;
  };
  // Splitting on line feeds keeps the empty last piece, so "Hello\n" gives two lines.
  // Whitespace-only lines and CR-only lines become lines with no spans. A list marker is yellow,
  // the space after it is unstyled, and the rest of the item keeps its blanks. A fence writes a
  // "-- label --" line only when its label is not empty. Its closing line prints nothing, and its
  // blank lines still carry one empty dark span. "``x``" shows that empty inline code still gives
  // empty yellow spans.
  const std::vector<Case> cases = {
      {"empty text gives nothing", "", {}},
      {"paragraph in the base style", "plain text", {{{"plain text", kBase}}}},
      {"final line feed gives an empty line", "Hello\n", {{{"Hello", kBase}}, {}}},
      {"blank lines, CR-only line included", "a\n  \n\r\nb", {{{"a", kBase}}, {}, {}, {{"b", kBase}}}},
      {"level-1 heading in blue bold, not the base", "# Title", {{{"Title", kBlueBold}}}},
      {"level-2 heading in base plus bold", "## Sub", {{{"Sub", kBaseBold}}}},
      {"heading text trimmed, level 6", "######   six  ", {{{"six", kBaseBold}}}},
      {"no blank after the hashes is a paragraph", "#Title", {{{"#Title", kBase}}}},
      {"seven hashes are a paragraph", "####### x", {{{"####### x", kBase}}}},
      {"indented bullet", "  - item", {{{"-", kYellow}, {" ", TextStyle{}}, {"item", kBase}}}},
      {"star and plus bullets", "* a\n+ b",
       {{{"*", kYellow}, {" ", TextStyle{}}, {"a", kBase}}, {{"+", kYellow}, {" ", TextStyle{}}, {"b", kBase}}}},
      {"bullet rest not trimmed", "-  x ", {{{"-", kYellow}, {" ", TextStyle{}}, {" x ", kBase}}}},
      {"dash without blank is a paragraph", "-item", {{{"-item", kBase}}}},
      {"numbered item", "3. three", {{{"3.", kYellow}, {" ", TextStyle{}}, {"three", kBase}}}},
      {"numbered item with many digits", "12. x", {{{"12.", kYellow}, {" ", TextStyle{}}, {"x", kBase}}}},
      {"letters before the number make a paragraph", "a1. x", {{{"a1. x", kBase}}}},
      {"a dot without a number is a paragraph", ". x", {{{". x", kBase}}}},
      {"quote with bold", "> quoted **b**",
       {{{"| ", kDark}, {"quoted ", kDark}, {"b", kDark.add(Modifier::Bold)}}}},
      {"fenced code with a label", "```demo\nfn x() {}\n```",
       {{{"-- demo --", kDark}}, {{"fn x() {}", kDark}}}},
      {"code lines raw, no inline parsing, indentation kept", "~~~\n  **a** `b`\n\n~~~\nafter",
       {{{"  **a** `b`", kDark}}, {{"", kDark}}, {{"after", kBase}}}},
      {"either fence kind closes either kind", "```\nx\n~~~~ ignored\ny", {{{"x", kDark}}, {{"y", kBase}}}},
      {"unclosed fence renders the rest as code", "text\n```py\n# not a heading\n- not a bullet",
       {{{"text", kBase}}, {{"-- py --", kDark}}, {{"# not a heading", kDark}}, {{"- not a bullet", kDark}}}},
      {"indented fence with a trimmed label", "   ```  rust  \nx\n```", {{{"-- rust --", kDark}}, {{"x", kDark}}}},
      {"two backticks are not a fence", "``x``", {{{"", kYellow}, {"x", kBase}, {"", kYellow}}}},
      {"paragraph not trimmed", "  lead", {{{"  lead", kBase}}}},
  };
  // Each case renders at width 80 and is compared span by span.
  for (const auto& c : cases) EXPECT_EQ(render(c.text), c.expected) << c.name;
}

TEST(Markdown, InlineCases) {
  // A link keeps the surrounding modifiers and adds a blue foreground and underline. Its URL
  // follows as a separate dark span written as " (url)" with a leading blank.
  const TextStyle link = kBase.with_fg(Color::Blue).add(Modifier::Underlined);
  struct Case {
    const char* name;
    std::string text;
    std::vector<StyledSpan> expected;
  };
  // Markers that are never closed stay as literal text. A backslash only escapes inside a link
  // URL, where "\)" and "\\" lose the backslash and other pairs keep both characters. A URL's
  // parentheses must balance before its closing parenthesis ends the link. Inline code drops the
  // style around it, while empty bold gives no span at all.
  const std::vector<Case> cases = {
      {"all kinds on one line", "a `b` [c](u(v)) *d*",
       {{"a ", kBase}, {"b", kYellow}, {" ", kBase}, {"c", link}, {" (u(v))", kDark}, {" ", kBase},
        {"d", kBase.add(Modifier::Italic)}}},
      {"escaped parenthesis in the URL", "[a](b\\)c)", {{"a", link}, {" (b)c)", kDark}}},
      {"escaped backslash and other pairs in the URL", "[a](x\\\\y\\nz)", {{"a", link}, {" (x\\y\\nz)", kDark}}},
      {"empty URL shows no URL span", "[a]()", {{"a", link}}},
      {"link text parsed", "[**b**](u)", {{"b", link.add(Modifier::Bold)}, {" (u)", kDark}}},
      {"unclosed link stays text", "[a](b", {{"[a](b", kBase}}},
      {"unbalanced parentheses need their closer", "[a](b(c)", {{"[a](b(c)", kBase}}},
      {"bold with italic inside", "**x *y* z**",
       {{"x ", kBaseBold}, {"y", kBaseBold.add(Modifier::Italic)}, {" z", kBaseBold}}},
      {"unclosed bold stays text", "**a", {{"**a", kBase}}},
      {"unclosed italic stays text", "*a", {{"*a", kBase}}},
      {"unclosed code stays text", "a `b", {{"a `b", kBase}}},
      {"code ignores the surrounding style", "**`c`**", {{"c", kYellow}}},
      {"code taken literally", "`**x**`", {{"**x**", kYellow}}},
      {"empty bold gives nothing", "a****b", {{"a", kBase}, {"b", kBase}}},
      {"backslash has no meaning outside links", "\\*a\\*", {{"\\", kBase}, {"a\\", kBase.add(Modifier::Italic)}}},
      {"non-ASCII text", "é *漢*", {{"é ", kBase}, {"漢", kBase.add(Modifier::Italic)}}},
  };
  for (const auto& c : cases) {
    const Lines lines = render(c.text);
    // ASSERT stops the whole test here, so lines[0] is never read when the text did not render as
    // exactly one line.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], c.expected) << c.name;
  }
}

TEST(Markdown, ParseInlineNodes) {
  using namespace inline_node;
  // The C++ literal holds a single backslash, so the URL text is a\(b and the parser unescapes it
  // to "a(b".
  const InlineNodes nodes = parse_inline("x[t](a\\(b)y");
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0], InlineNode{Text{"x"}});
  EXPECT_EQ(nodes[1], (InlineNode{Link{{InlineNode{Text{"t"}}}, "a(b"}}));
  EXPECT_EQ(nodes[2], InlineNode{Text{"y"}});
  // Two backticks with nothing between them form one Code node with empty text, not plain text.
  EXPECT_EQ(parse_inline("``"), InlineNodes{InlineNode{Code{""}}});

  // Copying and moving the node texts give the same spans, and a copy leaves the nodes whole.
  const InlineNodes sample = parse_inline("a **b *c*** `d` [e](f)");
  // The same nodes are turned into spans twice, once from a named value and once from a temporary.
  std::vector<StyledSpan> copied;
  inline_to_spans(sample, kBase, copied);
  std::vector<StyledSpan> moved;
  inline_to_spans(parse_inline("a **b *c*** `d` [e](f)"), kBase, moved);
  EXPECT_EQ(copied, moved);
  EXPECT_EQ(sample, parse_inline("a **b *c*** `d` [e](f)"));
  EXPECT_EQ(copied.size(), 7u);  // "a ", "b *c", "* ", "d", " ", "e", " (f)"
  // Empty input gives no nodes at all, not a single empty Text node.
  EXPECT_TRUE(parse_inline("").empty());
}

TEST(Markdown, TableRows) {
  using Cells = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::string line;
    Cells expected;
  };
  // Outer bars and blanks around a cell are optional and trimmed. Only "\|" is an escape, and any
  // other backslash is kept as it is. An empty cell between two bars is kept. Fewer than two cells
  // gives nullopt.
  const std::vector<Case> cases = {
      {"outer bars", "| a | b |", std::vector<std::string>{"a", "b"}},
      {"no outer bars", "a | b", std::vector<std::string>{"a", "b"}},
      {"tight", "|a|b|", std::vector<std::string>{"a", "b"}},
      {"one cell is not a row", "| a |", std::nullopt},
      {"no bar", "a b", std::nullopt},
      {"escaped bar", "a\\|b | c", std::vector<std::string>{"a|b", "c"}},
      {"other escapes kept", "a\\nb | c\\", std::vector<std::string>{"a\\nb", "c\\"}},
      {"escaped final bar keeps the last cell", "a | b \\|", std::vector<std::string>{"a", "b |"}},
      {"empty middle cell", "|a||b|", std::vector<std::string>{"a", "", "b"}},
      {"surrounding blanks", "   | a | b |   ", std::vector<std::string>{"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_table_row(c.line), c.expected) << c.name;
}

TEST(Markdown, ColumnWidths) {
  struct Case {
    const char* name;
    std::vector<std::size_t> natural;
    std::size_t width;
    std::vector<std::size_t> expected;
  };
  // In every case that has to shrink, the widths add up to the given width minus three per gap
  // between columns. For example {20, 10} at width 20 leaves 17, split as 9 + 8. The odd unit goes
  // to the first column because it is further below its natural 20. No column is ever narrower
  // than 1.
  const std::vector<Case> cases = {
      {"fits: natural widths, not stretched", {3, 4}, 80, {3, 4}},
      {"spare unit goes to the largest shortfall", {20, 10}, 20, {9, 8}},
      {"tie goes to the later column", {10, 10}, 20, {8, 9}},
      {"short columns keep their width", {2, 30}, 20, {2, 15}},
      {"too narrow for the starting widths: all start at 1", {20, 20, 20}, 12, {2, 2, 2}},
      {"room below the column count is raised to it", {5, 5, 5}, 3, {1, 1, 1}},
      {"zero-width column", {0, 30}, 10, {1, 6}},
  };
  for (const auto& c : cases) EXPECT_EQ(table_column_widths(c.natural, c.width), c.expected) << c.name;
}

TEST(Markdown, Tables) {
  // The header cells get a blue foreground and bold on top of the base style.
  const TextStyle header = kBase.with_fg(Color::Blue).add(Modifier::Bold);
  // The dark " │ " separator is three columns wide, which matches the three columns per gap seen
  // in ColumnWidths.
  const StyledSpan sep{" │ ", kDark};
  struct Case {
    const char* name;
    std::string text;
    std::uint16_t width;
    Lines expected;
  };
  // The rule row repeats ─ for each column's width and puts "─┼─" under each separator. ":--",
  // "--:" and ":-:" in the delimiter row pick left, right and centre padding. At width 9 the
  // columns get 5 + 3 + 1: the wrapped cell continues on an extra row, and the short cell on that
  // row is padded to " ". A table needs a delimiter row of dashed cells right after its header.
  // Its body stops at the first row with a different cell count, and that row falls back to a
  // paragraph.
  const std::vector<Case> cases = {
      {"aligned two-column table", "| a | b |\n|:--|--:|\n| 1 | 2 |", 80,
       {{{"a", header}, sep, {"b", header}}, {{"─" "─┼─" "─", kDark}}, {{"1", kBase}, sep, {"2", kBase}}}},
      {"padding by alignment", "| left | mid | right |\n|---|:-:|--:|\n| a | b | c |", 80,
       {{{"left", header}, sep, {"mid", header}, sep, {"right", header}},
        {{"────" "─┼─" "───" "─┼─" "─────", kDark}},
        {{"a   ", kBase}, sep, {" b ", kBase}, sep, {"    c", kBase}}}},
      {"centre padding puts the odd column after", "| abcd | x |\n|:-:|-|\n| ab | y |", 80,
       {{{"abcd", header}, sep, {"x", header}}, {{"────" "─┼─" "─", kDark}}, {{" ab ", kBase}, sep, {"y", kBase}}}},
      {"cells wrapped to narrow columns, blank at the cut dropped", "| h | g |\n|-|-|\n| aaa bbb | z |", 9,
       {{{"h    ", header}, sep, {"g", header}},
        {{"─────" "─┼─" "─", kDark}},
        {{"aaa b", kBase}, sep, {"z", kBase}},
        {{"bb   ", kBase}, sep, {" ", kBase}}}},
      {"body ends at a row with another cell count", "a | b\n--|--\n1 | 2\n1 | 2 | 3",
       80, {{{"a", header}, sep, {"b", header}}, {{"─" "─┼─" "─", kDark}}, {{"1", kBase}, sep, {"2", kBase}}, {{"1 | 2 | 3", kBase}}}},
      {"one cell per row is not a table", "| a |\n| - |", 80, {{{"| a |", kBase}}, {{"| - |", kBase}}}},
      {"delimiter cells need a dash", "a | b\n:: | --", 80, {{{"a | b", kBase}}, {{":: | --", kBase}}}},
      {"header as the last line is not a table", "x\na | b", 80, {{{"x", kBase}}, {{"a | b", kBase}}}},
      {"escaped bar in a header cell", "a\\|b | c\n-|-", 80,
       {{{"a|b", header}, sep, {"c", header}}, {{"───" "─┼─" "─", kDark}}}},
      {"inline markup is not parsed in cells", "**a** | b\n-|-", 80,
       {{{"**a**", header}, sep, {"b", header}}, {{"─────" "─┼─" "─", kDark}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, c.width), c.expected) << c.name;
}

TEST(Markdown, WideCharactersInTables) {
  // "漢字" takes four display columns, so its column is four wide. The rule under it is four ─ and
  // "x" is padded to four, which shows that widths are counted in columns, not bytes or code
  // points.
  const Lines lines = render("| 漢字 | b |\n|--|--|\n| x | y |", 80);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1][0].text, "────" "─┼─" "─");
  EXPECT_EQ(lines[2][0].text, "x   ");
}

}  // namespace
}  // namespace tavo
