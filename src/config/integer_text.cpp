#include "config/integer_text.h"

#include <limits>
#include <string>

namespace tavo {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits after an optional sign, accumulating the magnitude up to `limit`.
// The first problem met while walking left to right decides the error, so a long run
// of digits overflows before a later stray character is seen.
Result<std::uint64_t> read_magnitude(std::string_view digits, std::uint64_t limit,
                                     std::string_view overflow_error) {
  if (digits.empty()) return make_error(std::string(kIntInvalidDigitError));
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return make_error(std::string(kIntInvalidDigitError));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return make_error(std::string(overflow_error));
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Result<std::uint64_t> parse_u64_text(std::string_view text) {
  if (text.empty()) return make_error(std::string(kIntEmptyError));
  if (text.front() == '+') text.remove_prefix(1);
  return read_magnitude(text, std::numeric_limits<std::uint64_t>::max(), kIntTooLargeError);
}

Result<std::int32_t> parse_i32_text(std::string_view text) {
  if (text.empty()) return make_error(std::string(kIntEmptyError));
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int32_t>::max();
  const auto magnitude = read_magnitude(text, negative ? kMaxPositive + 1 : kMaxPositive,
                                        negative ? kIntTooSmallError : kIntTooLargeError);
  if (!magnitude.ok()) return make_error(magnitude.error());
  const auto value = static_cast<std::int64_t>(magnitude.value());
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace tavo
