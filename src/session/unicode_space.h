#pragma once
// Unicode white space (the White_Space property), for trimming text read from files
// and the environment.
#include <string_view>

namespace tavo {

bool is_unicode_whitespace(char32_t c);

// The text without leading and trailing Unicode white space. Invalid UTF-8 is left
// in place (it is not white space).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace tavo
