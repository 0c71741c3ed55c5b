// Argument repair on adversarial input: long comma runs and deep nesting.
#include <benchmark/benchmark.h>

#include <string>

#include "repair/repair.h"

namespace {

// The input is '[' followed by N commas and a closing ']'; at N = 12800 the text is 12802 bytes.
// SetComplexityN passes N to the oN fit, which compares the timings against a line through them.
void BM_RepairCommasBeforeBracket(benchmark::State& state) {
  std::string text(static_cast<std::size_t>(state.range(0)) + 2, ',');
  text.front() = '[';
  text.back() = ']';
  for (auto _ : state) benchmark::DoNotOptimize(tavo::repair_json_args(text));
  state.SetComplexityN(state.range(0));
}
// The doubling range gives four sizes: 12800, 25600, 51200 and 102400.
BENCHMARK(BM_RepairCommasBeforeBracket)
    ->RangeMultiplier(2)
    ->Range(12800, 102400)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// The input is N opening brackets and none closed. The repair has to deal with every one of them,
// so nesting depth equals input length.
void BM_RepairNestedBrackets(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), '[');
  for (auto _ : state) benchmark::DoNotOptimize(tavo::repair_json_args(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RepairNestedBrackets)
    ->RangeMultiplier(2)
    ->Range(12500, 100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// A typical cut-off call: a long file body ending inside its string.
void BM_RepairCutOffWrite(benchmark::State& state) {
  // The object and its "content" string are never closed. The repeated body has escaped quotes,
  // brackets and trailing commas inside the string, and these must stay text rather than be read
  // as structure. Each "\\n" in the C++ source is a JSON backslash-n escape.
  std::string text = R"({"path": "src/main.rs", "content": ")";
  for (int i = 0; i < 2000; ++i) text += "fn line() { println!(\"x\", [1, 2,]); }\\n";
  for (auto _ : state) benchmark::DoNotOptimize(tavo::repair_json_args(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RepairCutOffWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
