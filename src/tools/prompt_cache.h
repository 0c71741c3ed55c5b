#pragma once
// The run's prompt cache: the system prompt and the tool definitions of a run,
// built on first use and kept until the slot is emptied.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tavo {

struct RunContext;

struct PromptAndTools {
  std::string system_prompt;
  std::vector<Json> tools;
};

// Builds the system prompt of a run (the system-prompt builder outside of tests).
using SystemPromptBuilder = std::function<Result<std::string>(const RunContext& run)>;

// The system prompt built from the run context's values.
Result<std::string> build_run_system_prompt(const RunContext& run);

// Copies of the cached prompt and tools; on a miss (or a fingerprint mismatch)
// builds both while holding the slot's lock and caches them. A builder error is
// returned and nothing is cached.
Result<PromptAndTools> prompt_and_tools(RunContext& run);
Result<PromptAndTools> prompt_and_tools(RunContext& run, const SystemPromptBuilder& build);

// SipHash with `compression_rounds` and `finalization_rounds` (1 and 3 for the
// fingerprint) over `data` with the 128-bit key (k0, k1).
std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1, int compression_rounds,
                      int finalization_rounds);

// Lowercase hex (no leading zeros) of SipHash-1-3 with zero keys over the prompt,
// a 0xFF byte, the compact JSON text of the tool list and a 0xFF byte.
std::string prompt_fingerprint(std::string_view system_prompt, const std::vector<Json>& tools);

}  // namespace tavo
