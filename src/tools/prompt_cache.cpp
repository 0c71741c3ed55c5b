/*
 * Caches, per run, the system prompt and the tool definitions, guarded by the cache slot's mutex.
 * prompt_and_tools takes the lock and recomputes a SipHash-1-3 fingerprint over the cached prompt
 * and tools, returning copies when it equals the stored one. Otherwise it drops the entry, calls
 * the builder, filters the parsed tool definitions by the run's four disable switches, and stores
 * the new entry with its fingerprint. The hash is computed here over the input read as
 * little-endian 8-byte words.
 */
#include "tools/prompt_cache.h"

#include <mutex>

#include <fmt/format.h>

#include "prompt/system_prompt.h"
#include "session/run_context.h"
#include "tools/tool_definitions.h"

namespace tavo {

namespace {

// Ends each hashed part, so bytes moved from the prompt into the tool text still change the hashed
// data.
constexpr char kFingerprintSeparator = '\xff';

// Callers pass only 13, 16, 17, 21 or 32, so neither shift is by 0 or 64, which would be
// undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// Reads n bytes, at most 8, as a little-endian number; bytes 01 02 give 0x0201, and n of 0 gives
// 0, the case of an input whose length is a multiple of 8.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}

// The tool list depends only on these four flags of the run.
ToolSwitches switches_of(const RunContext& run) {
  ToolSwitches switches;
  switches.disable_bash = run.disable_bash;
  switches.disable_sub_agent = run.disable_sub_agent;
  switches.disable_web = run.disable_web;
  switches.disable_python = run.disable_python;
  return switches;
}

}  // namespace

std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1, int compression_rounds,
                      int finalization_rounds) {
  // The key is mixed with four fixed constants; with zero keys the state starts as the constants
  // alone.
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Rounds down to a multiple of 8: for 13 bytes, 8 are hashed here and 5 go into the last block.
  std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = load_le(bytes + i, 8);
    s.v3 ^= m;
    for (int r = 0; r < compression_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  // Last block: the length modulo 256 in the top byte, the 0 to 7 leftover bytes below it; 13
  // bytes give 13 << 56 ORed with the last 5 bytes.
  std::uint64_t last = (static_cast<std::uint64_t>(data.size()) & 0xff) << 56;
  last |= load_le(bytes + whole, data.size() - whole);
  s.v3 ^= last;
  for (int r = 0; r < compression_rounds; ++r) s.round();
  s.v0 ^= last;
  // Marks the switch from compression to finalization rounds.
  s.v2 ^= 0xff;
  for (int r = 0; r < finalization_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string prompt_fingerprint(std::string_view system_prompt, const std::vector<Json>& tools) {
  std::string data;
  std::string tools_text = dump_json(Json(tools));
  // Two extra bytes for the two separators.
  data.reserve(system_prompt.size() + tools_text.size() + 2);
  data.append(system_prompt);
  data.push_back(kFingerprintSeparator);
  data.append(tools_text);
  data.push_back(kFingerprintSeparator);
  // Zero keys make the fingerprint depend only on the inputs; {:x} prints it without zero padding.
  return fmt::format("{:x}", siphash(data, 0, 0, 1, 3));
}

Result<std::string> build_run_system_prompt(const RunContext& run) {
  PromptContext context;
  context.workspace = run.root.string();
  context.home = run.home.string();
  context.skills = run.config.skills;
  context.summary_path = run.summary.string();
  context.plan_path = run.plan.string();
  context.plan_draft_path = run.plan_draft.string();
  // mission_path stays at its default when no mission is configured.
  if (run.config.mission) context.mission_path = run.config.mission->string();
  return build_system_prompt(context);
}

Result<PromptAndTools> prompt_and_tools(RunContext& run) { return prompt_and_tools(run, build_run_system_prompt); }

Result<PromptAndTools> prompt_and_tools(RunContext& run, const SystemPromptBuilder& build) {
  // The lock is held through the build, so concurrent callers wait for one build instead of each
  // building.
  std::lock_guard lock(run.prompt_cache.mutex);
  auto& slot = run.prompt_cache.entry;
  if (slot) {
    // Every hit rehashes the prompt and the JSON text of the tools, so a changed cached entry is
    // caught.
    if (prompt_fingerprint(slot->system_prompt, slot->tools) == slot->fingerprint) {
      return PromptAndTools{slot->system_prompt, slot->tools};
    }
    slot.reset();  // a damaged entry is rebuilt below
  }
  Result<std::string> prompt = build(run);
  // Returning before the slot is written leaves it empty, so the next call builds again.
  if (!prompt) return make_error(prompt.error());
  std::vector<Json> tools = filter_tool_definitions(parse_tool_definitions(), switches_of(run));
  std::string fingerprint = prompt_fingerprint(prompt.value(), tools);
  // The slot gets copies because the prompt and tools are then moved into the returned value.
  slot = PromptCacheEntry{prompt.value(), tools, std::move(fingerprint)};
  return PromptAndTools{std::move(prompt).value(), std::move(tools)};
}

}  // namespace tavo
