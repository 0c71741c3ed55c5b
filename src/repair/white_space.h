#pragma once
// Unicode white space (the White_Space property) at the ends of UTF-8 text.
#include <cstddef>
#include <string_view>

namespace tavo {

// A regular-expression class of every White_Space character (RE2's \s covers ASCII only).
inline constexpr std::string_view kWhiteSpaceClass =
    "[\\t\\n\\v\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}]";

// Byte length of the white-space character that starts the text, or 0.
std::size_t white_space_prefix_length(std::string_view text);

// Byte length of the white-space character that ends the text, or 0.
std::size_t white_space_suffix_length(std::string_view text);

std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

}  // namespace tavo
