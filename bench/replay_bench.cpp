// Line-mode replay of a stored session of 10,000 events: the event log is read, every
// line parsed, and the stretch from the tenth-last prompt on written out (to /dev/null).
//
//   BM_ReplayWholeSession: ten prompts in all, so every one of the 10,000 events is shown.
//   BM_ReplayLongHistory:  a prompt every ten events, so only the last hundred or so are
//                          shown and the parsing of the rest dominates.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "ui/replay.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;

constexpr int kEvents = 10000;

// One event of a typical turn, chosen by its position inside a group of ten.
Json event_at(int i, int events_per_prompt) {
  const int k = i % events_per_prompt;
  if (k == 0) return Json{{"type", "user_input"}, {"content", "please fix the failing test in src/parser.cpp " + std::to_string(i)}};
  switch (i % 10) {
    case 0:
    case 1: return Json{{"type", "thinking"}, {"content", "Looking at the parser; the loop bound seems off by one. "}};
    case 2: return Json{{"type", "text"}, {"content", "I will read the file first.\n"}};
    case 3:
      return Json{{"type", "tool_call"}, {"id", "call_" + std::to_string(i)}, {"name", "Read"},
                  {"input", Json{{"path", "src/parser.cpp"}, {"offset", 10}, {"limit", 40}}}};
    case 4:
      return Json{{"type", "usage"}, {"input_tokens", 1200}, {"output_tokens", 80}, {"cache_read_input_tokens", 4000},
                  {"cache_creation_input_tokens", 0}, {"kind", "agent"}};
    case 5: return Json{{"type", "stop"}, {"reason", "tool_calls"}};
    case 6:
      return Json{{"type", "tool_result"}, {"tool_use_id", "call_" + std::to_string(i - 3)}, {"name", "Read"},
                  {"content", "Read(src/parser.cpp) [412 lines, 12034 bytes]\n" + std::string(600, 'x')}};
    case 7:
      return Json{{"type", "tool_call"}, {"id", "call_" + std::to_string(i)}, {"name", "Bash"},
                  {"input", Json{{"command", "make -C build test 2>&1 | tail -20"}}}};
    case 8:
      return Json{{"type", "tool_result"}, {"tool_use_id", "call_" + std::to_string(i - 1)}, {"name", "Bash"},
                  {"content", std::string(400, 'y') + "\n[100%] tests passed\n"}};
    default: return Json{{"type", "text"}, {"content", "The test passes now."}};
  }
}

fs::path write_session(int events_per_prompt, const char* name) {
  const fs::path dir = fs::temp_directory_path() /
                      (std::string("tavo-replay-bench-") + name + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "events.jsonl";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < kEvents; ++i) out << dump_json(event_at(i, events_per_prompt)) << '\n';
  return path;
}

void replay(benchmark::State& state, int events_per_prompt, const char* name) {
  const fs::path path = write_session(events_per_prompt, name);
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  for (auto _ : state) replay_session(path, sink, sink);
  std::fclose(sink);
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
  state.SetItemsProcessed(state.iterations() * kEvents);
  std::error_code ec;
  fs::remove_all(path.parent_path(), ec);
}

void BM_ReplayWholeSession(benchmark::State& state) { replay(state, kEvents / 10, "whole"); }
void BM_ReplayLongHistory(benchmark::State& state) { replay(state, 10, "long"); }

BENCHMARK(BM_ReplayWholeSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayLongHistory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo
