// Reasoning and answer text searched for tool calls written as text.
// Input: the reasoning, a NUL, the answer text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "repair/scavenger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavo::fuzz::FuzzInput in(data, size);
  const std::string_view reasoning = in.until_nul();
  const std::string_view content = in.rest();
  const tavo::ScavengeResult result =
      tavo::scavenge_tool_calls([](std::string_view) {}, reasoning, content, {});
  if (result.added != !result.tool_uses.empty()) tavo::fuzz::fail("added disagrees with the calls");
  if (result.tool_uses.size() > tavo::SCAVENGE_MAX_CALLS) tavo::fuzz::fail("more calls than allowed");
  return 0;
}
