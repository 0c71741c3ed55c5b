#pragma once
// Key events as the input decoder makes them, for tests.
#include <cstdint>

#include "tui/input_decoder.h"

namespace tavo::test {

inline KeyEvent key(KeyCode code, std::uint8_t mods = 0) {
  KeyEvent k;
  k.code = code;
  k.mods.bits = mods;
  return k;
}

inline KeyEvent ch(char32_t c, std::uint8_t mods = 0) {
  KeyEvent k = key(KeyCode::Char, mods);
  k.ch = c;
  return k;
}

}  // namespace tavo::test
