/*
 * Implements the style operations declared with the styled-line model. patch is the one merge
 * rule; add and remove run it with a style that carries only modifiers, and with_fg and with_bg
 * copy the style and set one colour. StyledLine joins or sums its spans.
 */
#include "tui/text_style.h"

#include "tui/display_width.h"

namespace tavo {

int sgr_foreground(Color color) {
  const int index = static_cast<int>(color);
  // Indices 0-7 map to 30-37 and 8-15 to 90-97; for example Red (1) gives 31 and LightBlue (12)
  // gives 94.
  return index < 8 ? 30 + index : 90 + (index - 8);
}

TextStyle TextStyle::patch(const TextStyle& over) const {
  TextStyle result = *this;
  if (over.fg) result.fg = over.fg;
  if (over.bg) result.bg = over.bg;
  if (over.underline_color) result.underline_color = over.underline_color;
  // Example: if this style adds Bold and over removes it, Bold leaves add_modifier and joins
  // sub_modifier, so the later style wins.
  result.add_modifier = result.add_modifier.without(over.sub_modifier) | over.add_modifier;
  result.sub_modifier = result.sub_modifier.without(over.add_modifier) | over.sub_modifier;
  return result;
}

TextStyle TextStyle::with_fg(Color color) const {
  TextStyle result = *this;
  result.fg = color;
  return result;
}

TextStyle TextStyle::with_bg(Color color) const {
  TextStyle result = *this;
  result.bg = color;
  return result;
}

TextStyle TextStyle::add(Modifiers modifiers) const {
  TextStyle over;
  over.add_modifier = modifiers;
  return patch(over);
}

TextStyle TextStyle::remove(Modifiers modifiers) const {
  TextStyle over;
  over.sub_modifier = modifiers;
  return patch(over);
}

std::string StyledLine::text() const {
  std::string out;
  for (const auto& span : spans) out += span.text;
  return out;
}

std::size_t StyledLine::width() const {
  std::size_t total = 0;
  for (const auto& span : spans) total += display_width(span.text);
  return total;
}

}  // namespace tavo
