/*
 * Returns the reason of the first table row whose substring occurs in the script, or nothing.
 */
#include "safety/python_safety.h"

namespace tavo {

std::optional<std::string_view> check_python_safety(std::string_view script) {
  for (const PythonUnsafePattern& pattern : PYTHON_UNSAFE_PATTERNS) {
    if (script.find(pattern.substring) != std::string_view::npos) return pattern.reason;
  }
  return std::nullopt;
}

}  // namespace tavo
