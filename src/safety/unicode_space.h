#pragma once
// Unicode white space: the 25 code points with the White_Space property. Shell
// safety checks and command trimming use it so that a no-break space or an
// ideographic space is treated like a blank.
#include <string_view>

namespace tavo {

bool is_unicode_space(char32_t code_point);

// `text` without the Unicode white space at both ends (invalid bytes are kept).
std::string_view trim_unicode_space(std::string_view text);

// Members of the white-space set in RE2 class syntax, without the brackets, so
// that both "[...]" and "[^...]" can be built from it (RE2's \s is ASCII only).
inline constexpr std::string_view kUnicodeSpaceClassBody =
    "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";

}  // namespace tavo
