// Building the request body for a long stored conversation (about 4 MB of JSON).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "llm/request_body.h"

namespace {

// The result is exactly `bytes` long. The line is repeated and the last copy is cut short. Its
// quotes, tab and newline all need escaping in JSON, so the serializer does escaping work and not
// only plain copies. `seed` marks which field the text belongs to.
std::string filler(std::size_t bytes, char seed) {
  std::string text;
  text.reserve(bytes);
  while (text.size() < bytes) {
    text += "line ";
    text += seed;
    text += " with \"quotes\", a tab\tand some ordinary source text;\n";
  }
  text.resize(bytes);
  return text;
}

// A conversation of tool rounds: reasoning, text, a tool call with an argument, its result.
std::vector<tavo::Json> make_conversation(std::size_t target_bytes) {
  std::vector<tavo::Json> messages;
  messages.push_back({{"role", "user"}, {"content", "Refactor the parser and run the tests."}});
  // `total` counts only the serialized tool rounds and leaves out the opening user message.
  std::size_t total = 0;
  // Generation stops at the first round that reaches the target, so the conversation overshoots by
  // at most one round. Each round holds 1200 + 300 + 800 + 800 + 6000 = 9100 filler bytes before
  // escaping, so 4 MiB takes a few hundred rounds.
  for (int round = 0; total < target_bytes; ++round) {
    const std::string id = "call_" + std::to_string(round);
    tavo::Json assistant = {
        {"role", "assistant"},
        {"content",
         tavo::Json::array({
             {{"type", "thinking"}, {"thinking", filler(1200, 'a' + round % 26)}},
             {{"type", "text"}, {"text", filler(300, 'b')}},
             {{"type", "tool_use"},
              {"id", id},
              {"name", "Edit"},
              {"input", {{"path", "src/parser.cpp"}, {"old_string", filler(800, 'c')}, {"new_string", filler(800, 'd')}}}},
         })}};
    tavo::Json result = {
        {"role", "user"},
        {"content", tavo::Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", filler(6000, 'e')}}})}};
    // Serializing here only measures size, and it runs before timing starts.
    total += tavo::dump_json(assistant).size() + tavo::dump_json(result).size();
    messages.push_back(std::move(assistant));
    messages.push_back(std::move(result));
  }
  return messages;
}

std::vector<tavo::Json> make_tools() {
  std::vector<tavo::Json> tools;
  // There are 14 tool definitions, each with a 400-byte description and a one-property schema.
  for (int i = 0; i < 14; ++i) {
    tools.push_back({{"name", "Tool" + std::to_string(i)},
                     {"description", filler(400, 't')},
                     {"input_schema", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}});
  }
  return tools;
}

void BM_RequestBody4MB(benchmark::State& state) {
  const auto messages = make_conversation(4 * 1024 * 1024);
  const auto tools = make_tools();
  const std::string system_prompt = filler(12000, 's');
  std::size_t bytes = 0;
  std::size_t capacity = 0;
  for (auto _ : state) {
    auto body = tavo::build_request_body("deepseek-v4-flash", messages, tools, system_prompt, 81920);
    // All inputs are const, so every iteration builds the same body. The last iteration's size and
    // capacity stand for all of them in the counters.
    bytes = body.value().size();
    capacity = body.value().capacity();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  // Above 1 means the buffer was reserved once, with no regrowth while writing.
  state.counters["reserved_ratio"] = static_cast<double>(capacity) / static_cast<double>(bytes);
  // Throughput is iterations times the body size, i.e. bytes written, not bytes of input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RequestBody4MB)->Unit(benchmark::kMillisecond);

}  // namespace
