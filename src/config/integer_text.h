#pragma once
// Strict decimal readers shared by the command line, the count parser and the
// environment: an optional sign, ASCII digits and nothing else. The error texts
// are the program's standard integer-reader texts.
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace tavo {

inline constexpr std::string_view kIntEmptyError = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalidDigitError = "invalid digit found in string";
inline constexpr std::string_view kIntTooLargeError = "number too large to fit in target type";
inline constexpr std::string_view kIntTooSmallError = "number too small to fit in target type";

// Optional single '+', then one or more digits, at most 18446744073709551615.
Result<std::uint64_t> parse_u64_text(std::string_view text);

// Optional '+' or '-', then one or more digits, within the signed 32-bit range.
Result<std::int32_t> parse_i32_text(std::string_view text);

}  // namespace tavo
