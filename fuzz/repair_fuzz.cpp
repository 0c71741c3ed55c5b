// Tool-call argument text through the textual repair.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_input.h"
#include "repair/repair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tavo::RepairResult result = tavo::repair_json_args(text);
  // Whatever came in, what goes out parses: the repaired text or the empty object.
  if (!tavo::parse_json(result.repaired).ok()) tavo::fuzz::fail("repaired text does not parse");
  if (result.fallback && result.repaired != "{}") tavo::fuzz::fail("fallback is not the empty object");
  if (!result.changed && result.repaired != text) tavo::fuzz::fail("unchanged result differs from input");

  std::string commas(text);
  tavo::remove_trailing_commas(commas);
  return 0;
}
