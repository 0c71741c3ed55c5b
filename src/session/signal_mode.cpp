/*
 * Decides whether signal mode is on. The value is trimmed of Unicode white space, its ASCII
 * letters are lower-cased, and it is compared with five off words. signal_mode_enabled reads the
 * variable on each call and passes the result on.
 */
#include "session/signal_mode.h"

#include <array>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "base/unicode_space.h"

namespace tavo {

namespace {

constexpr std::array<std::string_view, 5> kSignalModeOffValues = {"0", "off", "none", "false", "disabled"};

}  // namespace

bool signal_mode_enabled_for(std::optional<std::string_view> value) {
  if (!value || !is_valid_utf8(*value)) return true;
  std::string mode(trim_unicode_whitespace(*value));
  for (char& c : mode) {
    // Only ASCII letters are folded, so " OFF\t" becomes "off", but a non-ASCII letter stays as
    // written and the value counts as on.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view off : kSignalModeOffValues) {
    if (mode == off) return false;
  }
  return true;
}

bool signal_mode_enabled() {
  const char* value = std::getenv(kSignalModeVariable);
  if (value == nullptr) return signal_mode_enabled_for(std::nullopt);
  return signal_mode_enabled_for(std::string_view(value));
}

}  // namespace tavo
