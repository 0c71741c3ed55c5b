// The lines of an ignore file judging one entry.
// Input: a byte (bit 0: the entry is a directory), the file's text, a NUL, the entry's
// path below the file's directory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "tools/dir_walker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavo::fuzz::FuzzInput in(data, size);
  const bool is_dir = (in.byte() & 1) != 0;
  const std::string_view text = in.until_nul();
  const std::string_view relative = in.rest();
  const std::size_t slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  (void)tavo::ignore_rules_verdict(text, relative, name, is_dir);
  return 0;
}
