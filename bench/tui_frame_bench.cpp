// Frames of the terminal UI drawn into a cell buffer and turned into the bytes a terminal
// would receive (the diff against the previous frame), without a terminal.
//
//   BM_FirstFrame10k:     a 10,000-entry transcript drawn the first time (every entry
//                         wrapped once), with the full-redraw bytes.
//   BM_LaterFrame10k:     the same transcript drawn again at the bottom (caches reused).
//   BM_StreamingFrame/N:  a frame after one more streamed piece, with N bytes of answer
//                         in the stream buffer (markdown re-rendered as it grows).
//   BM_GrowingLineBytes:  bytes written per frame while one streamed line grows by a
//                         word, next to the bytes of a full redraw of the same screen.
#include <benchmark/benchmark.h>

#include <string>

#include "tui/cell_buffer.h"
#include "tui/render.h"
#include "tui/tui_app.h"

namespace tavo {
namespace {

constexpr std::uint16_t kWidth = 160;
constexpr std::uint16_t kHeight = 48;

TuiApp transcript_app(int entries) {
  TuiApp app;
  app.cwd_label = "project";
  for (int i = 0; i < entries; ++i) {
    switch (i % 5) {
      case 0: push_entry(app, TranscriptEntry("> please look at module " + std::to_string(i), EntryKind::UserInput)); break;
      case 1: push_entry(app, TranscriptEntry("Weighing the options for step " + std::to_string(i), EntryKind::Thinking)); break;
      case 2: push_entry(app, TranscriptEntry("[tool] Bash: make test", EntryKind::ToolCall)); break;
      case 3: {
        std::string out;
        for (int l = 0; l < 8; ++l) out += "test " + std::to_string(l) + " passed in 0.0" + std::to_string(l) + "s\n";
        TranscriptEntry entry(out, EntryKind::ToolOutput);
        entry.tool_name = "Bash";
        push_entry(app, std::move(entry));
        break;
      }
      default:
        push_entry(app, TranscriptEntry("The **tests** pass now; the change in `parser.cpp` fixed the bound.\n\n"
                                        "- first point\n- second point",
                                        EntryKind::Assistant));
    }
  }
  return app;
}

std::string answer_text(std::size_t bytes) {
  const std::string paragraph =
      "Streaming answers mix **bold** words, `code spans` and plain prose so that the renderer "
      "has real work to do on every line of the growing buffer.\n\n";
  std::string text;
  while (text.size() < bytes) text += paragraph;
  text.resize(bytes);
  return text;
}

void BM_FirstFrame10k(benchmark::State& state) {
  const TuiApp fresh = transcript_app(10000);
  std::string bytes;
  for (auto _ : state) {
    state.PauseTiming();
    TuiApp app = fresh;
    CellBuffer frame(kWidth, kHeight);
    CursorState cursor;
    bytes.clear();
    state.ResumeTiming();
    render_into(app, frame, cursor);
    append_full_redraw(bytes, frame, cursor);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_FirstFrame10k)->Unit(benchmark::kMillisecond);

void BM_LaterFrame10k(benchmark::State& state) {
  TuiApp app = transcript_app(10000);
  CellBuffer previous(kWidth, kHeight);
  CellBuffer frame(kWidth, kHeight);
  CursorState cursor;
  render_into(app, previous, cursor);
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    render_into(app, frame, cursor);
    append_frame_diff(bytes, previous, frame, cursor);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_LaterFrame10k)->Unit(benchmark::kMicrosecond);

void BM_StreamingFrame(benchmark::State& state) {
  TuiApp app = transcript_app(100);
  apply_ui_event(app, UiEvent{ui_event::Text{answer_text(static_cast<std::size_t>(state.range(0)))}});
  CellBuffer previous(kWidth, kHeight);
  CellBuffer frame(kWidth, kHeight);
  CursorState cursor;
  render_into(app, previous, cursor);
  std::string bytes;
  for (auto _ : state) {
    // One more piece: the stream rows are built again, as in the loop.
    app.stream_buffer += "x";
    ++app.stream_generation;
    bytes.clear();
    render_into(app, frame, cursor);
    append_frame_diff(bytes, previous, frame, cursor);
    std::swap(previous, frame);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_StreamingFrame)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_GrowingLineBytes(benchmark::State& state) {
  TuiApp app = transcript_app(100);
  apply_ui_event(app, UiEvent{ui_event::Text{"A line that grows"}});
  CellBuffer previous(kWidth, kHeight);
  CellBuffer frame(kWidth, kHeight);
  CursorState cursor;
  render_into(app, previous, cursor);
  std::string diff;
  std::string full;
  double diff_total = 0;
  double frames = 0;
  for (auto _ : state) {
    if (app.stream_buffer.size() > 100) app.stream_buffer.resize(17);
    app.stream_buffer += " word";
    ++app.stream_generation;
    diff.clear();
    render_into(app, frame, cursor);
    append_frame_diff(diff, previous, frame, cursor);
    std::swap(previous, frame);
    diff_total += static_cast<double>(diff.size());
    frames += 1;
  }
  full.clear();
  append_full_redraw(full, previous, cursor);
  state.counters["diff_bytes_per_frame"] = diff_total / frames;
  state.counters["full_redraw_bytes"] = static_cast<double>(full.size());
}
BENCHMARK(BM_GrowingLineBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavo
