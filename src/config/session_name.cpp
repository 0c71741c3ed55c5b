#include "config/session_name.h"

#include <fmt/format.h>

#include <string>

#include "base/utf8.h"

namespace tavo {

namespace {

// C1 control characters U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
constexpr unsigned char kC1Lead = 0xC2;
constexpr unsigned char kC1Last = 0x9F;

bool is_c0_or_delete(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool is_c1_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == kC1Lead && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) <= kC1Last && static_cast<unsigned char>(text[i + 1]) >= 0x80;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_c0_or_delete(static_cast<unsigned char>(text[i])) || is_c1_at(text, i)) return true;
  }
  return false;
}

// The name as it can be shown on one line of a terminal: control characters written
// as escapes, never sent as they are.
std::string displayable(std::string_view name) {
  const std::string valid = sanitize_utf8(name);
  std::string out;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (is_c0_or_delete(c)) {
      out += fmt::format("\\u{:04x}", c);
    } else if (is_c1_at(valid, i)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(valid[i + 1]));
      ++i;
    } else {
      out.push_back(valid[i]);
    }
  }
  return out;
}

}  // namespace

Result<void> check_session_name(std::string_view name) {
  // A name that is not UTF-8 could not be shown or found again by its text (the session
  // list and --continue see it with U+FFFD in place of its bad bytes); one with a control
  // character would break the lines that show it, or drive the terminal.
  const bool bad = name == "." || name == ".." || name.find('/') != std::string_view::npos ||
                   !is_valid_utf8(name) || has_control_character(name);
  if (bad) return make_error(fmt::format(fmt::runtime(kInvalidSessionNameError), displayable(name)));
  return {};
}

}  // namespace tavo
