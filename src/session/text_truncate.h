#pragma once
// Byte-bounded truncation that never splits a UTF-8 sequence.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavo {

inline constexpr std::string_view kEllipsis = "...";

// At most `limit` bytes of the text (cut back to a character boundary), followed by
// "..." when it was cut; the result can be up to three bytes longer than `limit`.
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);

}  // namespace tavo
