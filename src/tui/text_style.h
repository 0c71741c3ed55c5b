#pragma once
// The styled-line model of the terminal UI: a row is a list of spans, each a text with
// a style. Styles compose by applying one over another (colours replace, modifiers are
// added or removed).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavo {

// The sixteen named terminal colours (SGR 30-37 and 90-97).
enum class Color : std::uint8_t {
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  Gray,
  DarkGray,
  LightRed,
  LightGreen,
  LightYellow,
  LightBlue,
  LightMagenta,
  LightCyan,
  White,
};

// Foreground SGR parameter of a colour (30-37, 90-97); background is this plus 10.
int sgr_foreground(Color color);

// Text modifiers as a bit set.
enum class Modifier : std::uint16_t {
  Bold = 1 << 0,
  Dim = 1 << 1,
  Italic = 1 << 2,
  Underlined = 1 << 3,
  Blink = 1 << 4,
  Reversed = 1 << 5,
  Hidden = 1 << 6,
  CrossedOut = 1 << 7,
};

class Modifiers {
 public:
  constexpr Modifiers() = default;
  constexpr Modifiers(Modifier m) : bits_(static_cast<std::uint16_t>(m)) {}
  constexpr static Modifiers from_bits(std::uint16_t bits) {
    Modifiers m;
    m.bits_ = bits;
    return m;
  }
  constexpr std::uint16_t bits() const { return bits_; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool contains(Modifiers other) const { return (bits_ & other.bits_) == other.bits_ && !other.empty(); }
  constexpr Modifiers operator|(Modifiers other) const { return from_bits(bits_ | other.bits_); }
  constexpr Modifiers operator&(Modifiers other) const { return from_bits(bits_ & other.bits_); }
  constexpr Modifiers without(Modifiers other) const { return from_bits(bits_ & ~other.bits_); }
  constexpr bool operator==(const Modifiers&) const = default;

 private:
  std::uint16_t bits_ = 0;
};

constexpr Modifiers operator|(Modifier a, Modifier b) { return Modifiers(a) | Modifiers(b); }

struct TextStyle {
  std::optional<Color> fg;
  std::optional<Color> bg;
  std::optional<Color> underline_color;
  Modifiers add_modifier;
  Modifiers sub_modifier;

  // This style with `over` applied on top: colours `over` sets replace ours; its added
  // modifiers are added and leave our removed set, its removed ones the other way round.
  TextStyle patch(const TextStyle& over) const;

  TextStyle with_fg(Color color) const;
  TextStyle with_bg(Color color) const;
  TextStyle add(Modifiers modifiers) const;     // same as patch() with a style adding them
  TextStyle remove(Modifiers modifiers) const;  // same as patch() with a style removing them

  // The modifiers in effect when this style is drawn over the terminal's defaults.
  Modifiers effective_modifiers() const { return add_modifier.without(sub_modifier); }

  bool operator==(const TextStyle&) const = default;
};

// Shorthands for the styles the renderers use.
inline TextStyle style_fg(Color color) { return TextStyle{}.with_fg(color); }
inline TextStyle style_fg_bold(Color color) { return TextStyle{}.with_fg(color).add(Modifier::Bold); }

struct StyledSpan {
  std::string text;
  TextStyle style;

  bool operator==(const StyledSpan&) const = default;
};

enum class Alignment : std::uint8_t { Left, Center, Right };

struct StyledLine {
  std::vector<StyledSpan> spans;
  TextStyle style;                     // line style; the renderers leave it empty
  std::optional<Alignment> alignment;  // unset in this system's renderers

  StyledLine() = default;
  explicit StyledLine(std::vector<StyledSpan> s) : spans(std::move(s)) {}
  StyledLine(std::string text, TextStyle span_style) { spans.push_back({std::move(text), span_style}); }

  // Concatenated span texts.
  std::string text() const;
  // Sum of the display widths of the span texts.
  std::size_t width() const;

  bool operator==(const StyledLine&) const = default;
};

}  // namespace tavo
