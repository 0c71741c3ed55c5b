#pragma once
// A session name becomes a directory under the project directory, so it must not
// name the directory itself, its parent, or anything deeper or elsewhere, and it must
// read back as the same text.
#include <string_view>

#include "base/result.h"

namespace tavo {

inline constexpr std::string_view kInvalidSessionNameError = "invalid session name: {}";

// Refuses "." and "..", names containing '/' or a NUL byte, and names that are not valid
// UTF-8, with "invalid session name: {name}" (the name made valid for display). Every
// other name (also the empty one) passes.
Result<void> check_session_name(std::string_view name);

}  // namespace tavo
