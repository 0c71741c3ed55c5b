// Edit of a 1 MiB file: a one-line change, and the whole file rewritten (every line
// differs, the costliest diff): read, replace, diff and write.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "tools/file_tools.h"

namespace {

namespace fs = std::filesystem;

struct EditFixture {
  EditFixture() {
    dir = fs::temp_directory_path() / ("tavo_edit_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (int i = 0; original.size() < (1u << 20); ++i) {
      original += fmt::format("    value_{:06} = compute(value_{:06}, {});\n", i, i > 0 ? i - 1 : 0, i % 97);
    }
    file = dir / "big.cpp";
  }
  ~EditFixture() { fs::remove_all(dir); }

  void reset() const {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << original;
  }

  fs::path dir;
  fs::path file;
  std::string original;
};

// Times one Edit call with `arguments` per iteration, on the original file each time.
void time_edits(benchmark::State& state, const EditFixture& fixture, const tavo::Json& arguments) {
  tavo::ToolContext context;
  context.root = fixture.dir.string();
  context.max_write_bytes = 2u << 20;
  tavo::EditTool tool;
  for (auto _ : state) {
    state.PauseTiming();
    fixture.reset();
    state.ResumeTiming();
    auto out = tool.execute(arguments, context);
    if (!out.ok()) {
      state.SkipWithError(out.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->output);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fixture.original.size()));
}

void BM_EditOneLineOfOneMebibyte(benchmark::State& state) {
  EditFixture fixture;
  // A line in the middle of the file.
  tavo::Json arguments = {{"path", "big.cpp"},
                          {"old_string", "    value_010000 = compute(value_009999, 9);\n"},
                          {"new_string", "    value_010000 = compute_fast(value_009999, 9);\n"}};
  time_edits(state, fixture, arguments);
}
BENCHMARK(BM_EditOneLineOfOneMebibyte)->Unit(benchmark::kMillisecond);

void BM_EditRewritesOneMebibyteWhole(benchmark::State& state) {
  EditFixture fixture;
  std::string rewritten;
  for (int i = 0; rewritten.size() < fixture.original.size(); ++i) {
    rewritten += fmt::format("    result_{:06} = transform(result_{:06}, {});\n", i, i + 1, i % 89);
  }
  tavo::Json arguments = {{"path", "big.cpp"}, {"old_string", fixture.original}, {"new_string", rewritten}};
  time_edits(state, fixture, arguments);
}
BENCHMARK(BM_EditRewritesOneMebibyteWhole)->Unit(benchmark::kMillisecond);

}  // namespace
