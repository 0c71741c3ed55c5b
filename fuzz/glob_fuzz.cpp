// Glob patterns as the model or an ignore file writes them, matched against a path.
// Input: an options byte, the pattern, a NUL, the path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "tools/glob_pattern.h"
#include "tools/glob_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavo::fuzz::FuzzInput in(data, size);
  const std::uint8_t flags = in.byte();
  const tavo::GlobOptions options{.literal_separator = (flags & 1) != 0,
                                  .alternatives = (flags & 2) == 0,
                                  .byte_mode = (flags & 4) != 0};
  const std::string_view pattern = in.until_nul();
  const std::string_view path = in.rest();
  auto glob = tavo::GlobPattern::compile(pattern, options);
  if (!glob.ok()) return 0;
  const bool matched = glob.value().matches(path);
  // A pattern without any special character matches exactly itself.
  if (pattern.find_first_of("*?[]{},\\") == std::string_view::npos && pattern == path && !matched) {
    tavo::fuzz::fail("a plain pattern does not match itself");
  }
  // The Glob tool walks only below the pattern's base directory, so every path the pattern
  // matches lies below it.
  if ((flags & 7) == 0 && matched) {
    const std::string base = tavo::glob_base_directory(pattern);
    if (!base.empty() && !(path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/')) {
      tavo::fuzz::fail("a matched path lies outside the base directory of its pattern");
    }
  }
  return 0;
}
