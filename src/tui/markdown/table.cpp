#include "tui/markdown/table.h"

namespace tavo {

std::optional<std::vector<std::string>> parse_table_row(std::string_view) { return std::nullopt; }

std::vector<std::size_t> table_column_widths(const std::vector<std::size_t>& natural, std::size_t) { return natural; }

std::vector<StyledLine> render_table_row(const std::vector<std::string>&, const std::vector<ColumnAlign>&,
                                         const std::vector<std::size_t>&, const TextStyle&) {
  return {};
}

}  // namespace tavo
