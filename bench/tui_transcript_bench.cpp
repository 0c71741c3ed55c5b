// The cost of adding one entry to a long terminal UI transcript: the entry is pushed and
// the next frame drawn into a cell buffer and diffed, as the UI loop does after every
// tool call. Only the new entry should be wrapped and placed, whatever the length of
// what came before.
//
//   BM_AddEntry/N:  one three-line tool output added below a transcript of about N rows
//                   (a mix of prompts, reasoning, tool calls and outputs, and answers),
//                   then one frame; each run adds a few hundred entries, a small share
//                   of N.
#include <benchmark/benchmark.h>

#include <string>

#include "tui/cell_buffer.h"
#include "tui/render.h"
#include "tui/tui_app.h"

namespace tavo {
namespace {

constexpr std::uint16_t kWidth = 160;
constexpr std::uint16_t kHeight = 48;

// One tool round: a prompt, reasoning, a call, its output and an answer.
void add_round(TuiApp& app, int round) {
  push_entry(app, TranscriptEntry("> please look at module " + std::to_string(round), EntryKind::UserInput));
  push_entry(app, TranscriptEntry("Weighing the options for step " + std::to_string(round), EntryKind::Thinking));
  push_entry(app, TranscriptEntry("[tool] Bash: make test", EntryKind::ToolCall));
  std::string out;
  for (int l = 0; l < 8; ++l) out += "test " + std::to_string(l) + " passed in 0.0" + std::to_string(l) + "s\n";
  TranscriptEntry output(out, EntryKind::ToolOutput);
  output.tool_name = "Bash";
  push_entry(app, std::move(output));
  push_entry(app, TranscriptEntry("The **tests** pass now; the change in `parser.cpp` fixed the bound.\n\n"
                                  "- first point\n- second point",
                                  EntryKind::Assistant));
}

// The number of transcript rows (more than a screen), from the scroll range of a frame:
// the transcript shows the frame height less the status line, the one-row input box and
// the two borders.
std::size_t drawn_rows(TuiApp& app, CellBuffer& frame) {
  CursorState cursor;
  render_into(app, frame, cursor);
  return app.max_scroll + (kHeight - 1u - 3u - 2u);
}

void BM_AddEntry(benchmark::State& state) {
  const auto wanted = static_cast<std::size_t>(state.range(0));
  TuiApp app;
  app.cwd_label = "project";
  CellBuffer previous(kWidth, kHeight);
  constexpr int kFirstRounds = 100;
  for (int round = 0; round < kFirstRounds; ++round) add_round(app, round);
  const std::size_t per_round = drawn_rows(app, previous) / kFirstRounds;
  for (int round = kFirstRounds; static_cast<std::size_t>(round) * per_round < wanted; ++round) add_round(app, round);
  state.counters["rows"] = static_cast<double>(drawn_rows(app, previous));

  CellBuffer frame(kWidth, kHeight);
  CursorState cursor;
  std::string bytes;
  int added = 0;
  for (auto _ : state) {
    TranscriptEntry entry("line one\nline two " + std::to_string(++added) + "\nline three", EntryKind::ToolOutput);
    entry.tool_name = "Read";
    push_entry(app, std::move(entry));
    bytes.clear();
    render_into(app, frame, cursor);
    append_frame_diff(bytes, previous, frame, cursor);
    std::swap(previous, frame);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_AddEntry)->Arg(10'000)->Arg(100'000)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavo
