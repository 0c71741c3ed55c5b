/*
 * Formats numbers for the status line. Both percentage helpers saturate their sums and print a
 * dash when the divisor would be zero.
 */
#include "ui/status_format.h"

#include <fmt/format.h>

#include <limits>

namespace tavo {

namespace {

constexpr const char* kNoValue = "\u2014";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Clamps to the largest value instead of wrapping around, so even a huge sum still yields a
  // percentage.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// a * 100 / b without overflowing for large a.
std::uint64_t percent_of(std::uint64_t a, std::uint64_t b) {
  // The 128-bit product keeps a * 100 exact. Both callers rule out b of zero beforehand.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * 100) / b);
}

}  // namespace

std::string format_thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  // The leading group holds one to three digits: 1234567 gives first 1 and "1,234,567", while
  // 123456 gives first 3 and "123,456".
  const std::size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits, 0, first);
  for (std::size_t i = first; i < digits.size(); i += 3) {
    out.push_back(',');
    out.append(digits, i, 3);
  }
  return out;
}

std::string format_compact_count(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  // Truncates rather than rounds: 999999 gives 999.9K and 1234567 gives 1.23M.
  if (n < 1000000) return fmt::format("{}.{}K", n / 1000, (n % 1000) / 100);
  return fmt::format("{}.{:02}M", n / 1000000, (n % 1000000) / 10000);
}

std::string format_share_percent(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = saturating_add(a, b);
  if (s == 0) return kNoValue;
  return fmt::format("{}%", percent_of(b, s));
}

std::string format_percent(std::uint64_t a, std::uint64_t b) {
  if (b == 0) return kNoValue;
  return fmt::format("{}%", percent_of(a, b));
}

std::string format_cost(std::uint64_t flash_micros, std::uint64_t pro_micros) {
  const std::uint64_t s = saturating_add(flash_micros, pro_micros);
  // Sums below 1000 micros print as zero. Below one whole unit there are three decimals (12345
  // gives 0.012), otherwise two (2500000 gives 2.50).
  if (s < 1000) return "\u00a50.00";
  const double v = static_cast<double>(s) / 1000000.0;
  if (s < 1000000) return fmt::format("\u00a5{:.3f}", v);
  return fmt::format("\u00a5{:.2f}", v);
}

}  // namespace tavo
