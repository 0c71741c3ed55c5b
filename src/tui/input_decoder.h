#pragma once
// Turns the bytes read from a raw-mode terminal into input events: keys with modifiers,
// mouse reports (SGR 1006, 1015 and the classic form), bracketed paste and focus changes.
// Sequences split across reads wait for their remaining bytes; a lone Esc becomes a key
// only when no further byte followed it within a short time-out.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavo {

enum class KeyCode : std::uint8_t {
  Char,  // see KeyEvent::ch
  Backspace,
  Enter,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Tab,
  BackTab,
  Delete,
  Insert,
  F,  // see KeyEvent::f_number
  Null,
  Esc,
};

// Key modifiers as a bit set.
struct KeyMods {
  static constexpr std::uint8_t kShift = 1;
  static constexpr std::uint8_t kAlt = 2;
  static constexpr std::uint8_t kCtrl = 4;

  std::uint8_t bits = 0;

  bool none() const { return bits == 0; }
  bool shift() const { return (bits & kShift) != 0; }
  bool alt() const { return (bits & kAlt) != 0; }
  bool ctrl() const { return (bits & kCtrl) != 0; }
  bool only(std::uint8_t mask) const { return bits == mask; }
  bool operator==(const KeyMods&) const = default;
};

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Null;
  char32_t ch = 0;            // the character of KeyCode::Char
  std::uint8_t f_number = 0;  // n of KeyCode::F
  KeyMods mods;
  KeyKind kind = KeyKind::Press;

  bool operator==(const KeyEvent&) const = default;
};

enum class MouseKind : std::uint8_t { Press, Release, Drag, Move, ScrollUp, ScrollDown, ScrollLeft, ScrollRight };
enum class MouseButton : std::uint8_t { Left, Middle, Right, None };

struct MouseEvent {
  MouseKind kind = MouseKind::Move;
  MouseButton button = MouseButton::None;
  std::uint16_t column = 0;  // 0-based
  std::uint16_t row = 0;     // 0-based
  KeyMods mods;

  bool operator==(const MouseEvent&) const = default;
};

// Bracketed paste; line breaks are already normalised (CRLF and lone CR become LF).
struct PasteEvent {
  std::string text;
  bool operator==(const PasteEvent&) const = default;
};

struct FocusEvent {
  bool gained = false;
  bool operator==(const FocusEvent&) const = default;
};

// Reported by the terminal layer when the window size changed (never by the decoder).
struct ResizeEvent {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  bool operator==(const ResizeEvent&) const = default;
};

using InputEvent = std::variant<KeyEvent, MouseEvent, PasteEvent, FocusEvent, ResizeEvent>;

class InputDecoder {
 public:
  using Clock = std::chrono::steady_clock;
  // How long an Esc (or an unfinished escape sequence) waits for its next byte.
  static constexpr std::chrono::milliseconds kEscTimeout{30};
  // How long an unfinished bracketed paste waits for more bytes before it is given as is.
  static constexpr std::chrono::milliseconds kPasteTimeout{2000};

  // Adds bytes read at time `now`.
  void feed(std::string_view bytes, Clock::time_point now);

  // The next complete event, if any. At or after the Esc time-out, a pending lone Esc is
  // given as the Esc key (and an unfinished sequence is read as plain keys).
  std::optional<InputEvent> next(Clock::time_point now);

  // When bytes are held back waiting for more: how long until `next` gives them up
  // (zero when already due). Nothing when nothing waits.
  std::optional<Clock::duration> time_until_timeout(Clock::time_point now) const;

  // Bytes held back (an unfinished sequence or paste).
  std::size_t pending_bytes() const { return buffer_.size() - pos_; }

 private:
  enum class Parse { Done, Incomplete };
  struct Timeouts {
    bool escape = false;
    bool paste = false;
  };
  Parse parse_one(Timeouts timeouts);
  Parse parse_escape(Timeouts timeouts);
  Parse parse_csi(std::size_t start, Timeouts timeouts);
  Parse parse_ss3(std::size_t start);
  Parse parse_paste(std::size_t content_start, bool at_timeout);
  Parse parse_plain(std::size_t start, KeyMods extra, bool at_timeout);
  void emit(InputEvent event) { ready_.push_back(std::move(event)); }
  void compact();

  std::string buffer_;
  std::size_t pos_ = 0;
  Clock::time_point last_feed_{};
  std::deque<InputEvent> ready_;
  // Length of the paste body already scanned without finding the end marker, so that a
  // paste arriving in many reads is scanned once.
  std::size_t paste_scanned_ = 0;
  bool in_paste_ = false;
};

}  // namespace tavo
