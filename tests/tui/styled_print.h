/*
 * GoogleTest finds these PrintTo overloads through argument-dependent lookup in namespace tavo, so
 * a failed comparison prints styles, spans and lines readably.
 */
#pragma once
// Readable test failure output for styled spans and lines.
#include <ostream>

#include "tui/text_style.h"

namespace tavo {

inline void PrintTo(const TextStyle& style, std::ostream* os) {
  *os << "{";
  // Colours print as their enum's integer value and modifiers as raw bits. Parts that are unset
  // are left out.
  if (style.fg) *os << "fg=" << static_cast<int>(*style.fg);
  if (style.bg) *os << " bg=" << static_cast<int>(*style.bg);
  if (!style.add_modifier.empty()) *os << " +" << style.add_modifier.bits();
  if (!style.sub_modifier.empty()) *os << " -" << style.sub_modifier.bits();
  *os << "}";
}

inline void PrintTo(const StyledSpan& span, std::ostream* os) {
  *os << "\"" << span.text << "\"";
  PrintTo(span.style, os);
}

inline void PrintTo(const StyledLine& line, std::ostream* os) {
  *os << "[";
  for (const auto& span : line.spans) PrintTo(span, os), *os << " ";
  *os << "]";
}

}  // namespace tavo
