// The request line of the JSON-RPC mode applied to the run's settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/run_assembly.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  tavo::Config config = tavo::default_config();
  (void)tavo::apply_json_rpc_request(input, config);
  (void)tavo::turn_limit(config.max_turns);
  return 0;
}
