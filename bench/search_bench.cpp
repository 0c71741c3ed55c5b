// Times the Grep and Glob tools over a large tree (default /usr/include), for comparison
// with `rg -j1` by bench/search_bench.sh. SEARCH_BENCH_ROOT, SEARCH_BENCH_PATTERN and
// SEARCH_BENCH_GLOB choose the tree, the Grep pattern and the Glob pattern.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "tools/dir_walker.h"
#include "tools/glob_pattern.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"

namespace {

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

void run_tool(benchmark::State& state, const tavo::Tool& tool, const tavo::Json& arguments) {
  const tavo::ToolContext context;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto result = tool.execute(arguments, context);
    if (!result.ok()) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    bytes = result.value().output.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

void BM_GrepTool(benchmark::State& state) {
  const tavo::Json arguments = {{"pattern", setting("SEARCH_BENCH_PATTERN", "size_t")},
                                {"path", setting("SEARCH_BENCH_ROOT", "/usr/include")}};
  run_tool(state, tavo::GrepTool(), arguments);
}
BENCHMARK(BM_GrepTool)->Unit(benchmark::kMillisecond);

void BM_GlobTool(benchmark::State& state) {
  const tavo::Json arguments = {{"pattern", setting("SEARCH_BENCH_GLOB", "**/*.h")},
                                {"path", setting("SEARCH_BENCH_ROOT", "/usr/include")}};
  run_tool(state, tavo::GlobTool(), arguments);
}
BENCHMARK(BM_GlobTool)->Unit(benchmark::kMillisecond);

// The Glob tool stops at its output cap; this walks and matches the whole tree, the
// work `rg --files` does.
void BM_GlobWholeTree(benchmark::State& state) {
  const std::string root = setting("SEARCH_BENCH_ROOT", "/usr/include");
  auto glob = tavo::GlobPattern::compile(setting("SEARCH_BENCH_GLOB", "**/*.h"));
  if (!glob.ok()) {
    state.SkipWithError(glob.error().c_str());
    return;
  }
  std::size_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    tavo::walk_directory(root, [&](const tavo::WalkEntry& entry) {
      if (entry.kind != tavo::EntryKind::File) return true;
      std::string_view path = entry.path;
      if (path.starts_with(root)) path.remove_prefix(root.size());
      if (path.starts_with('/')) path.remove_prefix(1);
      if (glob.value().matches(path)) ++matched;
      return true;
    });
    benchmark::DoNotOptimize(matched);
  }
  state.counters["files"] = static_cast<double>(matched);
}
BENCHMARK(BM_GlobWholeTree)->Unit(benchmark::kMillisecond);

}  // namespace
