/*
 * Reads markdown table rows from lines and lays them out within a terminal width. parse_table_row
 * splits a line at its unescaped bars. table_column_widths fits the columns' natural widths into
 * the room left after the separators. render_table_row then cuts each cell into pieces no wider
 * than its column and pads each piece to the column's alignment, giving one styled line per piece
 * row.
 */
#include "tui/markdown/table.h"

#include <algorithm>
#include <queue>

#include "base/unicode_space.h"
#include "tui/display_width.h"

namespace tavo {

namespace {

// Three columns wide; table_column_widths reserves exactly three columns between each pair of
// columns.
constexpr std::string_view kColumnSeparator = " │ ";

// Cuts a cell into pieces of at most `width` columns; a blank at a cut is dropped.
std::vector<std::string> cut_cell(std::string_view text, std::size_t width) {
  // Starts with one empty piece, so an empty cell still fills one line. A cut happens only once
  // the current piece holds something, so a character wider than `width` sits alone on an
  // over-wide piece. Example: "ab cd" at width 2 gives "ab" and "cd", with the space at the cut
  // dropped.
  std::vector<std::string> pieces(1);
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char c = decode_utf8_at(text, pos);
    const auto w = static_cast<std::size_t>(char_width(c.code_point));
    const std::string_view bytes = text.substr(pos, c.length);
    pos += c.length;
    if (used + w > width && !pieces.back().empty()) {
      pieces.emplace_back();
      used = 0;
      if (bytes == " ") continue;
    }
    pieces.back().append(bytes);
    used += w;
  }
  return pieces;
}

}  // namespace

// Example: "| a | b |" splits into "", " a ", " b " and "". The outer bars drop the empty ends,
// and trimming leaves a and b. "|a|" leaves a single cell and is rejected.
std::optional<std::vector<std::string>> parse_table_row(std::string_view line) {
  const std::string_view t = trim_unicode_whitespace(line);
  if (t.find('|') == std::string_view::npos) return std::nullopt;
  std::vector<std::string> cells(1);
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // A backslash before any character other than '|' is kept together with that character.
    if (c == '\\' && i + 1 < t.size()) {
      if (t[i + 1] == '|') {
        cells.back().push_back('|');
      } else {
        cells.back().push_back('\\');
        cells.back().push_back(t[i + 1]);
      }
      ++i;
    } else if (c == '|') {
      cells.emplace_back();
    } else {
      cells.back().push_back(c);
    }
  }
  if (t.front() == '|' && cells.front().empty()) cells.erase(cells.begin());
  if (t.back() == '|' && !cells.empty() && cells.back().empty()) {
    std::size_t backslashes = 0;
    // Counts the backslashes just before the closing bar; the empty last cell is removed only when
    // that count is even.
    for (std::size_t i = t.size() - 1; i > 0 && t[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 0) cells.pop_back();
  }
  for (auto& cell : cells) cell = std::string(trim_unicode_whitespace(cell));
  if (cells.size() < 2) return std::nullopt;
  return cells;
}

std::vector<std::size_t> table_column_widths(const std::vector<std::size_t>& natural, std::size_t width) {
  const std::size_t n = natural.size();
  // Example: natural widths 20, 4 and 10 in width 30 leave a room of 24 after two gaps of 3. The
  // total of 34 does not fit, so the columns start at 8, 4 and 8, and all 4 remaining columns go
  // to the first, giving 12, 4 and 8.
  const std::size_t gaps = n > 0 ? 3 * (n - 1) : 0;
  std::size_t room = width > gaps ? width - gaps : 0;
  // Each column keeps at least one column even when the width cannot hold the gaps, so the result
  // can then exceed `width`.
  if (room < n) room = n;
  std::size_t total = 0;
  for (const std::size_t w : natural) total += w;
  if (total <= room) return natural;

  std::vector<std::size_t> widths(n);
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Columns start at their natural width, capped at 8 and raised to at least 1; if even that
    // does not fit, every column starts at 1.
    widths[i] = std::clamp<std::size_t>(natural[i], 1, 8);
    used += widths[i];
  }
  if (used > room) {
    std::fill(widths.begin(), widths.end(), 1);
    used = n;
  }
  // Hand out the rest one column at a time to the largest shortfall, the later column on
  // a tie: a heap ordered by (shortfall, index).
  std::priority_queue<std::pair<std::size_t, std::size_t>> shortfalls;
  for (std::size_t i = 0; i < n; ++i) {
    if (natural[i] > widths[i]) shortfalls.emplace(natural[i] - widths[i], i);
  }
  std::size_t left = room - used;
  while (left > 0 && !shortfalls.empty()) {
    auto [shortfall, i] = shortfalls.top();
    shortfalls.pop();
    ++widths[i];
    --left;
    if (shortfall > 1) shortfalls.emplace(shortfall - 1, i);
  }
  return widths;
}

std::vector<StyledLine> render_table_row(const std::vector<std::string>& cells, const std::vector<ColumnAlign>& alignments,
                                         const std::vector<std::size_t>& widths, const TextStyle& style) {
  const std::size_t n = widths.size();
  std::vector<std::vector<std::string>> pieces(n);
  std::size_t height = 1;
  for (std::size_t i = 0; i < n; ++i) {
    // A missing cell renders as an empty one, and a zero width is treated as 1 when cutting. The
    // row is as tall as its tallest cell.
    pieces[i] = cut_cell(i < cells.size() ? std::string_view(cells[i]) : std::string_view(), std::max<std::size_t>(widths[i], 1));
    height = std::max(height, pieces[i].size());
  }
  std::vector<StyledLine> lines;
  lines.reserve(height);
  for (std::size_t k = 0; k < height; ++k) {
    StyledLine line;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) line.spans.push_back({std::string(kColumnSeparator), style_fg(Color::DarkGray)});
      const std::string& text = k < pieces[i].size() ? pieces[i][k] : std::string();
      const std::size_t w = display_width(text);
      const std::size_t pad = widths[i] > w ? widths[i] - w : 0;
      const ColumnAlign align = i < alignments.size() ? alignments[i] : ColumnAlign::Left;
      std::string cell;
      if (align == ColumnAlign::Right) {
        cell = std::string(pad, ' ') + text;
      } else if (align == ColumnAlign::Center) {
        // Centering puts the odd space on the right: a pad of 5 gives 2 spaces before and 3 after.
        // A piece wider than its column gets no padding.
        cell = std::string(pad / 2, ' ') + text + std::string(pad - pad / 2, ' ');
      } else {
        cell = text + std::string(pad, ' ');
      }
      line.spans.push_back({std::move(cell), style});
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace tavo
