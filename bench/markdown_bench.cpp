// Markdown rendering of a streamed answer, as the terminal UI re-renders its stream buffer
// while it grows: one call of render_markdown_blocks over the whole text.
//
//   BM_RenderAnswer/N:     a typical answer (paragraphs with inline markup, a list, a code
//                          block, a table) repeated to N bytes.
//   BM_RenderLongLine/N:   one line of N bytes full of unclosed markers ('[', '](', '*',
//                          '`', '('), the worst case for the inline scanner; it must stay
//                          linear.
//   BM_SplitLinesReference/N: the reference: copying the same answer line by line into
//                          one unstyled span per line, the least any renderer does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tui/markdown/block.h"
#include "tui/text_style.h"

namespace tavo {
namespace {

constexpr std::string_view kAnswerPiece =
    "## Fixing the parser\n"
    "The loop in `parse_header` reads one byte past the end when the **input ends early**; "
    "see [the report](https://example.com/issue(42)) and *the test* below.\n"
    "\n"
    "1. Bound the loop by `size()`.\n"
    "2. Return an error instead of reading on.\n"
    "- keeps the fast path\n"
    "> note: the old behaviour was *undefined*\n"
    "```cpp\n"
    "for (std::size_t i = 0; i < text.size(); ++i) {\n"
    "  if (text[i] == '\\n') break;\n"
    "}\n"
    "```\n"
    "| case | before | after |\n"
    "|:--|:-:|--:|\n"
    "| empty input | crash | error |\n"
    "| one byte | crash | ok |\n"
    "\n";

std::string answer_of_size(std::size_t size) {
  std::string text;
  while (text.size() < size) text += kAnswerPiece;
  text.resize(size);
  return text;
}

std::string long_line_of_size(std::size_t size) {
  static constexpr std::string_view kNoise = "word [link](a(b *em `x ** ";
  std::string text;
  while (text.size() < size) text += kNoise;
  text.resize(size);
  return text;
}

void BM_RenderAnswer(benchmark::State& state) {
  const std::string text = answer_of_size(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<StyledLine> lines;
    render_markdown_blocks(lines, text, TextStyle{}, 100);
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RenderLongLine(benchmark::State& state) {
  const std::string text = long_line_of_size(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<StyledLine> lines;
    render_markdown_blocks(lines, text, TextStyle{}, 100);
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_SplitLinesReference(benchmark::State& state) {
  const std::string text = answer_of_size(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<StyledLine> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.emplace_back(text.substr(start, end - start), TextStyle{});
      start = end + 1;
    }
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_RenderAnswer)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitLinesReference)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderLongLine)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavo
