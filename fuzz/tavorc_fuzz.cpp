// The text of a .tavorc file, through the TOML reader into the settings record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tavo::parse_config_text(text);
  if (parsed.ok() && parsed.value().max_context) (void)tavo::parse_count(*parsed.value().max_context);
  return 0;
}
