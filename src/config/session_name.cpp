#include "config/session_name.h"

#include <fmt/format.h>

#include <string>

#include "base/utf8.h"

namespace tavo {

Result<void> check_session_name(std::string_view name) {
  // A name that is not UTF-8 could not be shown or found again by its text (the session
  // list and --continue see it with U+FFFD in place of its bad bytes).
  const bool bad = name == "." || name == ".." || name.find('/') != std::string_view::npos ||
                   name.find('\0') != std::string_view::npos || !is_valid_utf8(name);
  if (bad) return make_error(fmt::format(fmt::runtime(kInvalidSessionNameError), sanitize_utf8(name)));
  return {};
}

}  // namespace tavo
