#pragma once
// Markdown tables: recognising a row, fitting the columns to a width and drawing a row
// with hard-wrapped, aligned cells.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/text_style.h"

namespace tavo {

enum class ColumnAlign : std::uint8_t { Left, Center, Right };

// The trimmed cells of a table row, or nothing when the line is not one (no '|', or
// fewer than two cells). "\|" is a literal bar inside a cell.
std::optional<std::vector<std::string>> parse_table_row(std::string_view line);

// Column widths for the natural widths within `width` columns.
std::vector<std::size_t> table_column_widths(const std::vector<std::size_t>& natural, std::size_t width);

// The visual lines of one table row.
std::vector<StyledLine> render_table_row(const std::vector<std::string>& cells, const std::vector<ColumnAlign>& alignments,
                                         const std::vector<std::size_t>& widths, const TextStyle& style);

}  // namespace tavo
