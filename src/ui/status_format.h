#pragma once
// Number formatters of the status shown in the window title and the terminal UI.
#include <cstdint>
#include <string>

namespace tavo {

std::string format_thousands(std::uint64_t n);
std::string format_compact_count(std::uint64_t n);
// Share of b in a + b, as a whole percentage.
std::string format_share_percent(std::uint64_t a, std::uint64_t b);
// a as a whole percentage of b (may exceed 100).
std::string format_percent(std::uint64_t a, std::uint64_t b);
std::string format_cost(std::uint64_t flash_micros, std::uint64_t pro_micros);

}  // namespace tavo
