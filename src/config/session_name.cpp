#include "config/session_name.h"

#include <fmt/format.h>

#include <string>

namespace tavo {

Result<void> check_session_name(std::string_view name) {
  const bool bad = name == "." || name == ".." || name.find('/') != std::string_view::npos ||
                   name.find('\0') != std::string_view::npos;
  if (bad) return make_error(fmt::format(fmt::runtime(kInvalidSessionNameError), name));
  return {};
}

}  // namespace tavo
