#pragma once
// Unicode white space: the 25 code points with the White_Space property. Used wherever
// text is trimmed and by the regular expressions that must see a no-break or an
// ideographic space as a blank (RE2's \s covers ASCII only).
#include <cstddef>
#include <string_view>

namespace tavo {

bool is_unicode_whitespace(char32_t c);

// Byte length of the white-space character that starts (ends) the text, or 0.
std::size_t white_space_prefix_length(std::string_view text);
std::size_t white_space_suffix_length(std::string_view text);

// The text without Unicode white space at both ends (at the end); invalid bytes are
// not white space and stay.
std::string_view trim_unicode_whitespace(std::string_view text);
std::string_view trim_unicode_whitespace_end(std::string_view text);

// The members of the set in RE2 class syntax, without brackets, so that both "[...]"
// and "[^...]" can be built from it; and the bracketed class.
inline constexpr std::string_view kUnicodeSpaceClassBody =
    "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";
inline constexpr std::string_view kWhiteSpaceClass =
    "[\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}]";

}  // namespace tavo
