#pragma once
// A session name becomes a directory under the project directory, so it must not
// name the directory itself, its parent, or anything deeper or elsewhere.
#include <string_view>

#include "base/result.h"

namespace tavo {

inline constexpr std::string_view kInvalidSessionNameError = "invalid session name: {}";

// Refuses "." and "..", and names containing '/' or a NUL byte, with
// "invalid session name: {name}". Every other name (also the empty one) passes.
Result<void> check_session_name(std::string_view name);

}  // namespace tavo
