// The setting values read from text: TAVO_LIMITS, counts such as "128k", the integer
// readers and session names. Input: a byte choosing the reader, then the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/integer_text.h"
#include "config/session_name.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavo::fuzz::FuzzInput in(data, size);
  const std::uint8_t which = in.byte();
  const std::string_view text = in.rest();
  switch (which % 5) {
    case 0: (void)tavo::read_sandbox_limits(text); break;
    case 1: (void)tavo::parse_count(text); break;
    case 2: (void)tavo::parse_u64_text(text); break;
    case 3: (void)tavo::parse_i32_text(text); break;
    default: (void)tavo::check_session_name(text); break;
  }
  return 0;
}
