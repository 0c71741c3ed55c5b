// A tool call's argument text as the model sends it: repaired the way the tool-call phase
// does, then parsed into the call, then read with the typed argument readers.
// Input: a byte choosing the tool name, then the argument text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "llm/tool_use.h"
#include "repair/repair.h"
#include "tools/tool_args.h"

namespace {

constexpr std::string_view kNames[] = {"TodoWrite", "Read", "Write", "Edit", "Bash", "Grep", "Glob", "Task"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavo::fuzz::FuzzInput in(data, size);
  const std::string_view name = kNames[in.byte() % std::size(kNames)];
  const std::string_view text = in.rest();
  (void)tavo::parse_tool_input(name, "call_1", text);
  const tavo::RepairResult repaired = tavo::repair_json_args(text);
  auto use = tavo::parse_tool_input(name, "call_1", repaired.repaired);
  if (!use.ok()) return 0;
  const tavo::Json& input = use.value().input;
  (void)tavo::render_argument(input);
  (void)tavo::describe_json_value(input);
  if (!tavo::expect_object(input).ok()) return 0;
  for (const char* key : {"path", "content", "limit", "replace_all"}) {
    (void)tavo::required_string(input, key);
    (void)tavo::optional_string(input, key);
    (void)tavo::optional_u64(input, key);
    (void)tavo::optional_bool(input, key);
  }
  return 0;
}
