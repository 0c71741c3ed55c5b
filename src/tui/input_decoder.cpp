/*
 * Turns raw terminal bytes into key, mouse, paste and focus events. feed appends bytes to a buffer
 * and records the time. next parses from the read position until one event is queued or the bytes
 * stop in the middle of a sequence, then hands out the oldest queued event. An incomplete sequence
 * waits until the escape or paste timeout, counted from the last feed, has passed; after that its
 * bytes are read for what they mean alone. time_until_timeout tells the caller how long it can
 * wait before calling next again.
 */
#include "tui/input_decoder.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/utf8.h"
#include "tui/display_width.h"

namespace tavo {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A CSI sequence longer than this without its final byte is garbage and is dropped.
constexpr std::size_t kMaxCsiLength = 64;
// Consumed bytes are dropped from the front of the buffer once this many pile up.
constexpr std::size_t kCompactThreshold = 4096;

KeyEvent key(KeyCode code, KeyMods mods = {}) {
  KeyEvent k;
  k.code = code;
  k.mods = mods;
  return k;
}

KeyEvent char_key(char32_t c, KeyMods mods = {}) {
  KeyEvent k;
  k.code = KeyCode::Char;
  k.ch = c;
  k.mods = mods;
  return k;
}

KeyEvent f_key(std::uint8_t n, KeyMods mods = {}) {
  KeyEvent k = key(KeyCode::F, mods);
  k.f_number = n;
  return k;
}

// Adds modifier bits to a set without clearing any that are already there.
KeyMods with(KeyMods mods, std::uint8_t bits) {
  mods.bits = static_cast<std::uint8_t>(mods.bits | bits);
  return mods;
}

// One parameter of a CSI sequence: its value and the optional sub-parameter after ':'.
struct Param {
  std::uint32_t value = 0;
  bool present = false;
  std::uint32_t sub = 0;
  bool has_sub = false;
};

// Reads leading digits and stops at the first other byte: "12a" gives 12, and "" gives 0.
std::uint32_t parse_number(std::string_view digits) {
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') break;
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 0x7FFFFFFF);
  }
  return value;
}

// Splits on ';', and each field may carry ':'-separated parts, of which only the first two are
// read. For example, "1;5:3" gives {1} and {5, sub 3}. Empty text gives one absent parameter, so
// the result is never empty.
std::vector<Param> parse_params(std::string_view text) {
  std::vector<Param> params;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(text.find(';', start), text.size());
    const std::string_view field = text.substr(start, end - start);
    Param p;
    const std::size_t colon = field.find(':');
    const std::string_view main = field.substr(0, colon);
    p.present = !main.empty();
    p.value = parse_number(main);
    if (colon != std::string_view::npos) {
      const std::string_view rest = field.substr(colon + 1);
      const std::size_t colon2 = rest.find(':');
      const std::string_view sub = rest.substr(0, colon2);
      p.has_sub = !sub.empty();
      p.sub = parse_number(sub);
    }
    params.push_back(p);
    if (end >= text.size()) break;
    start = end + 1;
  }
  return params;
}

// The modifier parameter of xterm-style keys: 1 + (shift 1, alt 2, ctrl 4, ...).
KeyMods decode_modifier_param(const Param& p) {
  KeyMods mods;
  // An absent parameter, or a value of 0 or 1, means no modifiers. A value of 5 leaves bits 4,
  // which is Ctrl; 6 leaves 5, which is Shift+Ctrl. Bits above 4 are ignored.
  if (!p.present || p.value < 2) return mods;
  const std::uint32_t bits = p.value - 1;
  if (bits & 1) mods.bits |= KeyMods::kShift;
  if (bits & 2) mods.bits |= KeyMods::kAlt;
  if (bits & 4) mods.bits |= KeyMods::kCtrl;
  return mods;
}

KeyKind decode_event_kind(const Param& p) {
  // The sub-parameter of the modifier field carries the event type: 2 is a repeat, 3 a release,
  // and anything else a press.
  if (!p.has_sub) return KeyKind::Press;
  if (p.sub == 2) return KeyKind::Repeat;
  if (p.sub == 3) return KeyKind::Release;
  return KeyKind::Press;
}

std::uint16_t mouse_coordinate(std::uint32_t one_based) {
  // Terminal coordinates are 1-based: 1 becomes 0, and an impossible 0 also stays 0.
  if (one_based == 0) return 0;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(one_based - 1, UINT16_MAX));
}

// Decodes the button byte shared by the mouse encodings.
MouseEvent decode_mouse(std::uint32_t cb, std::uint32_t x, std::uint32_t y, bool release) {
  MouseEvent m;
  m.column = mouse_coordinate(x);
  m.row = mouse_coordinate(y);
  if (cb & 4) m.mods.bits |= KeyMods::kShift;
  if (cb & 8) m.mods.bits |= KeyMods::kAlt;
  if (cb & 16) m.mods.bits |= KeyMods::kCtrl;
  // The low two bits pick the button, and 3 stands for none.
  const std::uint32_t b = cb & 3;
  static constexpr std::array<MouseButton, 4> kButtons = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                                          MouseButton::None};
  // Bit 64 marks the wheel, and the low bits give its direction: 0 is up and 1 is down.
  if (cb & 64) {
    static constexpr std::array<MouseKind, 4> kWheel = {MouseKind::ScrollUp, MouseKind::ScrollDown,
                                                        MouseKind::ScrollLeft, MouseKind::ScrollRight};
    m.kind = kWheel[b];
    m.button = MouseButton::None;
  } else if (cb & 32) {
    // Bit 32 marks motion: with button 3 it is a plain move, otherwise a drag with that button.
    m.kind = b == 3 ? MouseKind::Move : MouseKind::Drag;
    m.button = kButtons[b];
  } else if (release || b == 3) {
    m.kind = MouseKind::Release;
    m.button = release ? kButtons[b] : MouseButton::None;
  } else {
    m.kind = MouseKind::Press;
    m.button = kButtons[b];
  }
  return m;
}

// The key of a code point in a CSI-u or modifyOtherKeys report.
std::optional<KeyEvent> key_for_code_point(std::uint32_t cp, KeyMods mods) {
  switch (cp) {
    case 13: return key(KeyCode::Enter, mods);
    // With Shift, Tab is reported as BackTab.
    case 9: return mods.shift() ? key(KeyCode::BackTab, mods) : key(KeyCode::Tab, mods);
    case 27: return key(KeyCode::Esc, mods);
    case 127:
    case 8: return key(KeyCode::Backspace, mods);
    default: break;
  }
  // Control codes, C1 codes, surrogates and values past U+10FFFF give no key, and the sequence is
  // consumed without an event.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return char_key(static_cast<char32_t>(cp), mods);
}

std::optional<KeyEvent> tilde_key(std::uint32_t n, KeyMods mods) {
  switch (n) {
    case 1: case 7: return key(KeyCode::Home, mods);
    case 2: return key(KeyCode::Insert, mods);
    case 3: return key(KeyCode::Delete, mods);
    case 4: case 8: return key(KeyCode::End, mods);
    case 5: return key(KeyCode::PageUp, mods);
    case 6: return key(KeyCode::PageDown, mods);
    // The tilde numbers for function keys leave gaps at 16, 22, 27 and 30, so each run has its own
    // offset: 15 is F5, 17 is F6, 24 is F12, 28 is F15 and 34 is F20.
    case 11: case 12: case 13: case 14: case 15: return f_key(static_cast<std::uint8_t>(n - 10), mods);
    case 17: case 18: case 19: case 20: case 21: return f_key(static_cast<std::uint8_t>(n - 11), mods);
    case 23: case 24: case 25: case 26: return f_key(static_cast<std::uint8_t>(n - 12), mods);
    case 28: case 29: return f_key(static_cast<std::uint8_t>(n - 13), mods);
    case 31: case 32: case 33: case 34: return f_key(static_cast<std::uint8_t>(n - 14), mods);
    default: return std::nullopt;
  }
}

// Keys ended by a letter (CSI or SS3): arrows, Home, End, F1-F4.
std::optional<KeyEvent> letter_key(char final, KeyMods mods) {
  switch (final) {
    case 'A': return key(KeyCode::Up, mods);
    case 'B': return key(KeyCode::Down, mods);
    case 'C': return key(KeyCode::Right, mods);
    case 'D': return key(KeyCode::Left, mods);
    case 'H': return key(KeyCode::Home, mods);
    case 'F': return key(KeyCode::End, mods);
    case 'P': return f_key(1, mods);
    case 'Q': return f_key(2, mods);
    case 'R': return f_key(3, mods);
    case 'S': return f_key(4, mods);
    default: return std::nullopt;
  }
}

// Byte length a UTF-8 lead byte announces (1 for anything that is not a lead byte).
std::size_t utf8_sequence_length(unsigned char lead) {
  // Continuation bytes, C0, C1, and F5 up count as 1, so the decoder turns them into a single
  // U+FFFD.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

// Turns CR and CRLF into LF ("a\r\nb\rc" becomes "a\nb\nc"), then repairs invalid UTF-8 in the
// result.
std::string normalise_paste(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out.push_back(raw[i]);
    }
  }
  return is_valid_utf8(out) ? out : sanitize_utf8(out);
}

}  // namespace

void InputDecoder::feed(std::string_view bytes, Clock::time_point now) {
  // An empty read does not touch last_feed_, so it does not put off a pending timeout.
  if (bytes.empty()) return;
  buffer_.append(bytes);
  last_feed_ = now;
}

std::optional<InputEvent> InputDecoder::next(Clock::time_point now) {
  // Idle time counts from the last feed, not from the start of the pending sequence.
  const auto idle = now - last_feed_;
  Timeouts timeouts{idle >= kEscTimeout, idle >= kPasteTimeout};
  // Parsing stops once one event is queued, which leaves later bytes for later calls. An
  // Incomplete result leaves pos_ at the start of the unfinished sequence.
  while (ready_.empty() && pos_ < buffer_.size()) {
    if (parse_one(timeouts) == Parse::Incomplete) break;
  }
  compact();
  if (ready_.empty()) return std::nullopt;
  InputEvent event = std::move(ready_.front());
  ready_.pop_front();
  return event;
}

std::optional<InputDecoder::Clock::duration> InputDecoder::time_until_timeout(Clock::time_point now) const {
  if (pos_ >= buffer_.size()) return std::nullopt;
  // While a paste is open its longer timeout applies instead of the escape timeout.
  const Clock::duration limit = in_paste_ ? Clock::duration(kPasteTimeout) : Clock::duration(kEscTimeout);
  const auto idle = now - last_feed_;
  // Once the limit is past, zero is returned, so the caller calls next without waiting.
  if (idle >= limit) return Clock::duration::zero();
  return limit - idle;
}

void InputDecoder::compact() {
  // When everything has been read the buffer is simply cleared. A partly read buffer has its front
  // erased only after 4096 read bytes pile up, which avoids moving the tail on every call.
  if (pos_ >= buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ >= kCompactThreshold) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
}

InputDecoder::Parse InputDecoder::parse_one(Timeouts timeouts) {
  // ESC begins a sequence; any other byte is a key by itself.
  if (buffer_[pos_] == kEsc) return parse_escape(timeouts);
  return parse_plain(pos_, {}, timeouts.escape);
}

InputDecoder::Parse InputDecoder::parse_plain(std::size_t start, KeyMods extra, bool at_timeout) {
  const auto byte = static_cast<unsigned char>(buffer_[start]);
  if (byte >= 0x80) {
    const std::size_t want = utf8_sequence_length(byte);
    // A lead byte whose continuation bytes have not all arrived waits for more. After the escape
    // timeout it is decoded as it stands, which gives U+FFFD for the truncated bytes.
    if (start + want > buffer_.size() && !at_timeout) return Parse::Incomplete;
    const Utf8Char c = decode_utf8_at(buffer_, start);
    emit(char_key(c.code_point, extra));
    pos_ = start + c.length;
    return Parse::Done;
  }
  pos_ = start + 1;
  switch (byte) {
    case '\r':
    // CR and LF both mean Enter. With 0x08 and 0x09 also taken here, Ctrl+H, I, J and M come out
    // as Backspace, Tab and Enter, not as letters.
    case '\n': emit(key(KeyCode::Enter, extra)); return Parse::Done;
    case '\t': emit(key(KeyCode::Tab, extra)); return Parse::Done;
    case 0x7F:
    case 0x08: emit(key(KeyCode::Backspace, extra)); return Parse::Done;
    case 0x00: emit(key(KeyCode::Null, extra)); return Parse::Done;
    case 0x1B: emit(key(KeyCode::Esc, extra)); return Parse::Done;
    default: break;
  }
  if (byte >= 0x01 && byte <= 0x1A) {
    // 0x01-0x1A are Ctrl with a letter: 0x03 becomes 'c' with Ctrl, which handle_key takes as
    // Ctrl+C.
    emit(char_key(static_cast<char32_t>('a' + byte - 1), with(extra, KeyMods::kCtrl)));
  } else if (byte >= 0x1C && byte <= 0x1F) {
    // 0x1C-0x1F become Ctrl with '4' to '7': 0x1C is Ctrl+'4'.
    emit(char_key(static_cast<char32_t>('4' + byte - 0x1C), with(extra, KeyMods::kCtrl)));
  } else if (byte >= 'A' && byte <= 'Z') {
    // Uppercase ASCII gets Shift added, so 'A' arrives as 'A' with Shift.
    emit(char_key(byte, with(extra, KeyMods::kShift)));
  } else {
    emit(char_key(byte, extra));
  }
  return Parse::Done;
}

InputDecoder::Parse InputDecoder::parse_escape(Timeouts timeouts) {
  const std::size_t p = pos_ + 1;
  if (p >= buffer_.size()) {
    // A lone ESC may be the start of a sequence whose rest has not arrived, so it waits for the
    // escape timeout before counting as the Esc key.
    if (!timeouts.escape) return Parse::Incomplete;
    emit(key(KeyCode::Esc));
    pos_ = p;
    return Parse::Done;
  }
  const char c = buffer_[p];
  if (c == '[' || c == 'O') {
    const Parse result = c == '[' ? parse_csi(p + 1, timeouts) : parse_ss3(p + 1);
    // Not done during a paste: the escape timeout could end first and turn the start of a slow
    // paste into Alt+'['.
    if (result == Parse::Incomplete && timeouts.escape && !in_paste_) {
      // Nothing completed the sequence in time: it was Alt with that character.
      emit(char_key(static_cast<char32_t>(c), KeyMods{c == 'O' ? static_cast<std::uint8_t>(KeyMods::kAlt | KeyMods::kShift)
                                                                : KeyMods::kAlt}));
      // Only ESC and the '[' or 'O' are consumed, and the bytes after them are parsed afresh. 'O'
      // gets Shift as well, as an uppercase letter does in parse_plain.
      pos_ = p + 1;
      return Parse::Done;
    }
    return result;
  }
  if (c == kEsc) {
    emit(key(KeyCode::Esc));
    // The first ESC of ESC ESC is the Esc key; the second stays to start its own sequence.
    pos_ = p;
    return Parse::Done;
  }
  // ESC before another byte is Alt with that key: ESC 'b' is Alt+b, and ESC 'B' is Alt+Shift+B.
  return parse_plain(p, KeyMods{KeyMods::kAlt}, timeouts.escape);
}

InputDecoder::Parse InputDecoder::parse_ss3(std::size_t start) {
  if (start >= buffer_.size()) return Parse::Incomplete;
  const char final = buffer_[start];
  pos_ = start + 1;
  // An SS3 final that names no key is consumed with no event.
  if (auto k = letter_key(final, {})) emit(*k);
  return Parse::Done;
}

InputDecoder::Parse InputDecoder::parse_csi(std::size_t start, Timeouts timeouts) {
  std::size_t p = start;
  while (p < buffer_.size()) {
    const auto byte = static_cast<unsigned char>(buffer_[p]);
    // Bytes 0x40-0x7E end the sequence.
    if (byte >= 0x40 && byte <= 0x7E) break;
    // A byte outside the parameter and intermediate range, or a body 64 bytes long, ends the
    // sequence. pos_ stops at the offending byte, so that byte is parsed again by itself.
    if (byte < 0x20 || byte > 0x3F || p - start >= kMaxCsiLength) {
      // Not a well-formed sequence: drop what was read of it.
      pos_ = p;
      return Parse::Done;
    }
    ++p;
  }
  // No final byte yet: parse_escape decides at the timeout whether this is Alt+'['.
  if (p >= buffer_.size()) return Parse::Incomplete;
  const char final = buffer_[p];
  const std::string_view body = std::string_view(buffer_).substr(start, p - start);
  const std::size_t after = p + 1;

  // Classic mouse report: three raw bytes follow.
  if (final == 'M' && body.empty()) {
    // Each of the three bytes is offset by 32. For example, ' ', '!', '!' gives button 0 at 1,1, a
    // left press at column 0, row 0.
    if (after + 3 > buffer_.size()) return Parse::Incomplete;
    const auto raw = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[i])); };
    const std::uint32_t cb = raw(after) >= 32 ? raw(after) - 32 : 0;
    const std::uint32_t x = raw(after + 1) >= 32 ? raw(after + 1) - 32 : 0;
    const std::uint32_t y = raw(after + 2) >= 32 ? raw(after + 2) - 32 : 0;
    emit(decode_mouse(cb, x, y, false));
    pos_ = after + 3;
    return Parse::Done;
  }
  if (body == "200" && final == '~') {
    // pos_ stays at the opening ESC until the paste ends, so an incomplete paste is parsed again
    // from there on the next call.
    const Parse result = parse_paste(after, timeouts.paste);
    return result;
  }

  // From here on the sequence is consumed, whether or not it decodes to an event.
  pos_ = after;
  if (!body.empty() && body.front() == '<') {
    if (final != 'M' && final != 'm') return Parse::Done;
    // SGR mouse: decimal values with no offset, 'M' for press and 'm' for release. "\x1b[<0;10;5M"
    // is a left press at column 9, row 4.
    const auto params = parse_params(body.substr(1));
    if (params.size() < 3) return Parse::Done;
    emit(decode_mouse(params[0].value, params[1].value, params[2].value, final == 'm'));
    return Parse::Done;
  }
  // A body starting with '=', '>' or '?' is a private form; it is consumed with no event.
  if (!body.empty() && (body.front() < '0' || body.front() > ';')) return Parse::Done;  // private forms: ignored
  const auto params = parse_params(body);
  const Param none;
  // A missing parameter reads as absent with value 0.
  const Param& first = params.empty() ? none : params[0];
  const Param& second = params.size() > 1 ? params[1] : none;

  if (final == 'M' && params.size() >= 3) {  // 1015 mouse report
    // In this mouse encoding the values are decimal, and only the button carries the 32 offset.
    const std::uint32_t cb = first.value >= 32 ? first.value - 32 : 0;
    emit(decode_mouse(cb, second.value, params[2].value, false));
    return Parse::Done;
  }
  // The second parameter carries the modifiers and the event type: "1;5A" is Ctrl+Up, and "97;5u"
  // is Ctrl+a.
  KeyMods mods = decode_modifier_param(second);
  const KeyKind kind = decode_event_kind(second);
  std::optional<KeyEvent> k;
  switch (final) {
    case 'u':
      k = key_for_code_point(first.value, mods);
      break;
    case '~':
      if (first.value == 27 && params.size() >= 3) {
        // modifyOtherKeys form "27;mods;code~": the code point is the third parameter.
        k = key_for_code_point(params[2].value, mods);  // modifyOtherKeys
      } else {
        k = tilde_key(first.value, mods);
      }
      break;
    case 'Z':
      // CSI Z is Shift+Tab, so Shift is set even when no modifier parameter came.
      k = key(KeyCode::BackTab, with(mods, KeyMods::kShift));
      break;
    case 'I':
    case 'O':
      if (body.empty()) {
        emit(FocusEvent{final == 'I'});
        return Parse::Done;
      }
      break;
    default:
      // Letter finals with modifiers, such as "1;2C" for Shift+Right. An unknown final gives no
      // event.
      k = letter_key(final, mods);
      break;
  }
  if (k) {
    // The event type applies to any key: "97;1:3u" is a release of 'a', which handle_key then
    // drops.
    k->kind = kind;
    emit(*k);
  }
  return Parse::Done;
}

InputDecoder::Parse InputDecoder::parse_paste(std::size_t content_start, bool at_timeout) {
  // paste_scanned_ is counted from the content start, so it survives compact erasing the buffer's
  // front. The search backs up by the marker length so that a marker split across two feeds is
  // still found: after 100 scanned bytes it resumes at content_start + 94.
  const std::size_t from = content_start + (paste_scanned_ >= kPasteEnd.size() ? paste_scanned_ - kPasteEnd.size() : 0);
  const std::size_t end = std::string_view(buffer_).find(kPasteEnd, from);
  if (end == std::string_view::npos) {
    if (!at_timeout) {
      // in_paste_ makes time_until_timeout use the paste timeout and keeps parse_escape from
      // reading the sequence as Alt+'['.
      paste_scanned_ = buffer_.size() - content_start;
      in_paste_ = true;
      return Parse::Incomplete;
    }
    // The end marker never came: what arrived is the paste.
    emit(PasteEvent{normalise_paste(std::string_view(buffer_).substr(content_start))});
    pos_ = buffer_.size();
  } else {
    emit(PasteEvent{normalise_paste(std::string_view(buffer_).substr(content_start, end - content_start))});
    pos_ = end + kPasteEnd.size();
  }
  // Cleared so that the next paste starts its search from its own content start.
  paste_scanned_ = 0;
  in_paste_ = false;
  return Parse::Done;
}

}  // namespace tavo
