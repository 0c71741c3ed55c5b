/*
 * Reads the process environment so that an unset or non-UTF-8 variable counts as absent, using
 * fallbacks instead of errors.
 */
#include "config/environment.h"

#include <cstdlib>
#include <system_error>

#include "base/utf8.h"

namespace tavo {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string home_base() {
  // An empty TAVO_HOME is returned as it is, so HOME is not consulted.
  if (auto home = env_text("TAVO_HOME")) return *home;
  if (auto home = env_text("HOME")) return *home;
  return ".";
}

std::filesystem::path working_dir_or_empty() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return {};
  return dir;
}

}  // namespace tavo
