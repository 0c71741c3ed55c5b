/*
 * Tests InputDecoder, which holds the raw terminal bytes given to feed with their arrival time and
 * hands out decoded key, character, mouse, focus and paste events from next. Bytes that may start
 * a longer sequence wait for more input or for a time-out counted from the last byte. That is
 * kEscTimeout for escape sequences and partial UTF-8, and the longer kPasteTimeout inside a
 * bracketed paste. Most tests run tables of byte strings through decode and compare event lists;
 * the rest drive feed, next, time_until_timeout and pending_bytes at explicit times.
 */
#include "tui/input_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_events.h"

namespace tavo {
namespace {

using Clock = InputDecoder::Clock;
using namespace std::chrono_literals;

const Clock::time_point kStart{};

using test::ch;
using test::key;
// Function keys share KeyCode::F and differ only in f_number.
KeyEvent fn(std::uint8_t n, std::uint8_t mods = 0) {
  KeyEvent e = key(KeyCode::F, mods);
  e.f_number = n;
  return e;
}
// Expected mouse positions are 0-based, while the reports in the tests are 1-based.
MouseEvent mouse(MouseKind kind, MouseButton button, std::uint16_t col, std::uint16_t row, std::uint8_t mods = 0) {
  MouseEvent m;
  m.kind = kind;
  m.button = button;
  m.column = col;
  m.row = row;
  m.mods.bits = mods;
  return m;
}

constexpr std::uint8_t S = KeyMods::kShift;
constexpr std::uint8_t A = KeyMods::kAlt;
constexpr std::uint8_t C = KeyMods::kCtrl;

// Feeds each chunk at the start time and collects every event available without a time-out.
std::vector<InputEvent> decode(const std::vector<std::string>& chunks, Clock::time_point at = kStart) {
  InputDecoder decoder;
  std::vector<InputEvent> events;
  for (const auto& chunk : chunks) {
    decoder.feed(chunk, kStart);
    while (auto e = decoder.next(at)) events.push_back(*e);
  }
  return events;
}

TEST(InputDecoder, KeysAndCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<InputEvent> expected;
  };
  // Modifier parameters follow the xterm form, 1 plus the bits Shift 1, Alt 2, Ctrl 4, so 2 is
  // Shift, 3 is Alt and 5 is Ctrl. Control bytes 0x01..0x1A other than Tab, LF, CR and BS read as
  // Ctrl with a letter, so 0x03 is Ctrl+c.
  const std::vector<Case> cases = {
      {"plain text", "ab", {ch('a'), ch('b')}},
      {"upper case carries Shift", "A", {ch('A', S)}},
      {"UTF-8 characters", "é漢😀", {ch(U'é'), ch(U'漢'), ch(U'😀')}},
      {"Enter as CR and LF", "\r\n", {key(KeyCode::Enter), key(KeyCode::Enter)}},
      {"Tab", "\t", {key(KeyCode::Tab)}},
      {"Backspace as DEL and BS", "\x7f\x08", {key(KeyCode::Backspace), key(KeyCode::Backspace)}},
      {"Ctrl letters", "\x03\x04\x14\x01\x05\x0b\x15\x17",
       {ch('c', C), ch('d', C), ch('t', C), ch('a', C), ch('e', C), ch('k', C), ch('u', C), ch('w', C)}},
      {"NUL", std::string(1, '\0'), {key(KeyCode::Null)}},
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
      {"arrows in SS3 form", "\x1bOA\x1bOD\x1bOH\x1bOF",
       {key(KeyCode::Up), key(KeyCode::Left), key(KeyCode::Home), key(KeyCode::End)}},
      {"Home and End", "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
       {key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Home), key(KeyCode::End)}},
      {"Insert Delete PageUp PageDown", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
       {key(KeyCode::Insert), key(KeyCode::Delete), key(KeyCode::PageUp), key(KeyCode::PageDown)}},
      {"function keys", "\x1bOP\x1b[15~\x1b[24~\x1b[1;2P", {fn(1), fn(5), fn(12), fn(1, S)}},
      {"BackTab", "\x1b[Z", {key(KeyCode::BackTab, S)}},
      {"modified arrows", "\x1b[1;3D\x1b[1;3C\x1b[1;5A\x1b[1;2B",
       {key(KeyCode::Left, A), key(KeyCode::Right, A), key(KeyCode::Up, C), key(KeyCode::Down, S)}},
      {"modified tilde key", "\x1b[5;5~", {key(KeyCode::PageUp, C)}},
      {"Alt as an Esc prefix", "\x1b" "b\x1b" "f\x1b\x7f",
       {ch('b', A), ch('f', A), key(KeyCode::Backspace, A)}},
      {"Alt with a UTF-8 character", "\x1b\xc3\xa9", {ch(U'é', A)}},
      {"Alt with Ctrl", "\x1b\x03", {ch('c', A | C)}},
      {"Esc Esc gives Esc and keeps the second", "\x1b\x1b[A", {key(KeyCode::Esc), key(KeyCode::Up)}},
      {"CSI-u Shift+Enter", "\x1b[13;2u", {key(KeyCode::Enter, S)}},
      {"CSI-u Ctrl+c", "\x1b[99;5u", {ch('c', C)}},
      {"CSI-u Esc and Backspace", "\x1b[27u\x1b[127u", {key(KeyCode::Esc), key(KeyCode::Backspace)}},
      {"CSI-u Shift+Tab is BackTab", "\x1b[9;2u", {key(KeyCode::BackTab, S)}},
      {"modifyOtherKeys Shift+Enter", "\x1b[27;2;13~", {key(KeyCode::Enter, S)}},
      {"focus", "\x1b[I\x1b[O", {FocusEvent{true}, FocusEvent{false}}},
      {"unknown sequences are dropped", "\x1b[99x\x1b[?1;2c\x1b[200z" "a", {ch('a')}},
      {"malformed CSI is dropped up to the bad byte", "\x1b[1\x01" "b", {ch('a', C), ch('b')}},
      {"invalid UTF-8 byte", "\xff" "a", {ch(0xFFFD), ch('a')}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode({c.bytes}), c.expected) << c.name;
}

TEST(InputDecoder, KeyReleaseAndRepeatKinds) {
  // The number after the colon is the event type: 3 is release, 2 is repeat and 1 is press.
  auto events = decode({"\x1b[97;1:3u\x1b[97;1:2u\x1b[97;1:1u"});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<KeyEvent>(events[0]).kind, KeyKind::Release);
  EXPECT_EQ(std::get<KeyEvent>(events[1]).kind, KeyKind::Repeat);
  EXPECT_EQ(std::get<KeyEvent>(events[2]).kind, KeyKind::Press);
}

TEST(InputDecoder, MouseReports) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<InputEvent> expected;
  };
  using MK = MouseKind;
  using MB = MouseButton;
  // In SGR reports 0, 1 and 2 are the left, middle and right buttons, 64 to 66 are wheel steps,
  // adding 32 marks motion (35 is motion with no button) and 4 and 16 add Shift and Ctrl. Final M
  // is a press, m a release. The 1015 and classic forms add 32 to the button code, so 35 there is
  // a release.
  const std::vector<Case> cases = {
      {"SGR press and release", "\x1b[<0;10;5M\x1b[<0;10;5m",
       {mouse(MK::Press, MB::Left, 9, 4), mouse(MK::Release, MB::Left, 9, 4)}},
      {"SGR right and middle", "\x1b[<2;1;1M\x1b[<1;3;4M", {mouse(MK::Press, MB::Right, 0, 0), mouse(MK::Press, MB::Middle, 2, 3)}},
      {"SGR wheel", "\x1b[<64;5;6M\x1b[<65;5;6M\x1b[<66;1;1M",
       {mouse(MK::ScrollUp, MB::None, 4, 5), mouse(MK::ScrollDown, MB::None, 4, 5), mouse(MK::ScrollLeft, MB::None, 0, 0)}},
      {"SGR drag and move", "\x1b[<32;2;2M\x1b[<35;3;3M", {mouse(MK::Drag, MB::Left, 1, 1), mouse(MK::Move, MB::None, 2, 2)}},
      {"SGR modifiers", "\x1b[<20;1;1M", {mouse(MK::Press, MB::Left, 0, 0, S | C)}},
      {"SGR large coordinates", "\x1b[<0;300;200M", {mouse(MK::Press, MB::Left, 299, 199)}},
      {"1015 press and release", "\x1b[32;10;5M\x1b[35;10;5M",
       {mouse(MK::Press, MB::Left, 9, 4), mouse(MK::Release, MB::None, 9, 4)}},
      {"1015 wheel", "\x1b[97;1;2M", {mouse(MK::ScrollDown, MB::None, 0, 1)}},
      {"classic report", std::string("\x1b[M") + char(32) + char(33 + 9) + char(33 + 4),
       {mouse(MK::Press, MB::Left, 9, 4)}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode({c.bytes}), c.expected) << c.name;
}

TEST(InputDecoder, SequencesSplitAcrossReadsWaitForTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<InputEvent> expected;
  };
  // Nothing is emitted until the sequence is complete. Inside a paste CRLF and lone CR become LF,
  // even when CR and LF come in different reads, and escape or control bytes are kept as text.
  const std::vector<Case> cases = {
      {"CSI split", {"\x1b", "[", "1;5", "A"}, {key(KeyCode::Up, C)}},
      {"SGR mouse split", {"\x1b[<0;1", "0;5", "M"}, {mouse(MouseKind::Press, MouseButton::Left, 9, 4)}},
      {"UTF-8 split", {"\xe6", "\xbc", "\xa2"}, {ch(U'漢')}},
      {"CSI-u split", {"\x1b[13;", "2u"}, {key(KeyCode::Enter, S)}},
      {"paste over several reads", {"\x1b[20", "0~hello ", "wor", "ld\x1b[2", "01~x"}, {PasteEvent{"hello world"}, ch('x')}},
      {"paste with line breaks", {"\x1b[200~a\r\nb\rc\nd\x1b[201~"}, {PasteEvent{"a\nb\nc\nd"}}},
      {"CRLF split between reads", {"\x1b[200~a\r", "\nb\x1b[201~"}, {PasteEvent{"a\nb"}}},
      {"paste keeps escape bytes and text that looks like keys", {"\x1b[200~\x1b[A\x03\x1b[201~"}, {PasteEvent{"\x1b[A\x03"}}},
      {"empty paste", {"\x1b[200~\x1b[201~"}, {PasteEvent{""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.chunks), c.expected) << c.name;
}

TEST(InputDecoder, LoneEscWaitsForTheTimeout) {
  InputDecoder decoder;
  decoder.feed("\x1b", kStart);
  // A lone ESC may start a sequence, so no event comes before kEscTimeout.
  EXPECT_FALSE(decoder.next(kStart).has_value());
  EXPECT_FALSE(decoder.next(kStart + InputDecoder::kEscTimeout - 1ms).has_value());
  ASSERT_TRUE(decoder.time_until_timeout(kStart + 10ms).has_value());
  // The time left is measured from the feed time: 10 ms after feeding, kEscTimeout - 10 ms remain.
  EXPECT_EQ(*decoder.time_until_timeout(kStart + 10ms), InputDecoder::kEscTimeout - 10ms);
  EXPECT_EQ(decoder.next(kStart + InputDecoder::kEscTimeout), InputEvent(key(KeyCode::Esc)));
  // Nothing is held once the Esc is delivered, so no time-out is reported.
  EXPECT_FALSE(decoder.time_until_timeout(kStart + 1s).has_value());

  // A byte that arrives before the time-out makes it Alt with that key.
  decoder.feed("\x1b", kStart);
  decoder.feed("x", kStart + 10ms);
  // A byte arriving before the time-out makes the ESC an Alt prefix.
  EXPECT_EQ(decoder.next(kStart + 10ms), InputEvent(ch('x', A)));

  // The time-out counts from the last byte received.
  decoder.feed("\x1b", kStart + 100ms);
  EXPECT_FALSE(decoder.next(kStart + 100ms + InputDecoder::kEscTimeout - 1ms).has_value());
  EXPECT_EQ(decoder.next(kStart + 100ms + InputDecoder::kEscTimeout), InputEvent(key(KeyCode::Esc)));
}

TEST(InputDecoder, UnfinishedSequenceAtTheTimeoutIsReadAsKeys) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<InputEvent> expected;
  };
  const std::vector<Case> cases = {
      {"Alt+[", "\x1b[", {ch('[', A)}},
      {"Alt+O", "\x1bO", {ch('O', A | S)}},
      {"unfinished CSI", "\x1b[1;", {ch('[', A), ch('1'), ch(';')}},
      {"partial UTF-8", "\xe6\xbc", {ch(0xFFFD), ch(0xFFFD)}},
  };
  for (const auto& c : cases) {
    // Before the time-out nothing is emitted; after it the held bytes are read as keys: ESC [
    // becomes Alt+[ with the rest as plain characters, and each byte of cut-off UTF-8 becomes
    // U+FFFD.
    EXPECT_EQ(decode({c.bytes}), std::vector<InputEvent>{}) << c.name;
    EXPECT_EQ(decode({c.bytes}, kStart + InputDecoder::kEscTimeout), c.expected) << c.name;
  }
}

TEST(InputDecoder, UnfinishedPasteWaitsLongerThanEsc) {
  InputDecoder decoder;
  // The trailing ESC could start the end marker, so inside a paste it waits for kPasteTimeout, not
  // kEscTimeout.
  decoder.feed("\x1b[200~abc\x1b", kStart);
  EXPECT_FALSE(decoder.next(kStart + 1s).has_value());
  EXPECT_EQ(*decoder.time_until_timeout(kStart + 1s), InputDecoder::kPasteTimeout - 1s);
  decoder.feed("[201~", kStart + 1s);
  EXPECT_EQ(decoder.next(kStart + 1s), InputEvent(PasteEvent{"abc"}));
  // Once the marker completes, no bytes remain held.
  EXPECT_EQ(decoder.pending_bytes(), 0u);

  // An end marker that never comes: the paste is given as it stands.
  decoder.feed("\x1b[200~lost", kStart);
  EXPECT_FALSE(decoder.next(kStart + InputDecoder::kPasteTimeout - 1ms).has_value());
  EXPECT_EQ(decoder.next(kStart + InputDecoder::kPasteTimeout), InputEvent(PasteEvent{"lost"}));
}

TEST(InputDecoder, LargePasteInSmallReads) {
  InputDecoder decoder;
  decoder.feed("\x1b[200~", kStart);
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    const std::string piece = "line " + std::to_string(i) + "\r\n";
    decoder.feed(piece, kStart);
    expected += "line " + std::to_string(i) + "\n";
    // No event may come out before the end marker, however many reads the paste spans.
    ASSERT_FALSE(decoder.next(kStart).has_value());
  }
  decoder.feed("\x1b[201~", kStart);
  EXPECT_EQ(decoder.next(kStart), InputEvent(PasteEvent{expected}));
}

}  // namespace
}  // namespace tavo
