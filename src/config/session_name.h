#pragma once
// A session name becomes a directory under the project directory, so it must not
// name the directory itself, its parent, or anything deeper or elsewhere, and it must
// read back as the same text.
#include <string_view>

#include "base/result.h"

namespace tavo {

inline constexpr std::string_view kInvalidSessionNameError = "invalid session name: {}";

// Refuses "." and "..", names containing '/', names that are not valid UTF-8 and names
// holding a control character (C0, DEL or C1; the NUL byte among them), with "invalid
// session name: {name}" (the name made valid UTF-8 for display, its control characters
// written as escapes such as \n or \u001b). Every other name (also the empty one) passes.
Result<void> check_session_name(std::string_view name);

}  // namespace tavo
