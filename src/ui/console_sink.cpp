/*
 * Writes agent progress as coloured terminal text. Thinking, answer text, tool lines and sub-agent
 * reports go to the output stream; errors, retry marks, notices, the window-title status and
 * prompt marks go to the error stream. Each stream has its own mutex. A third mutex guards the
 * shared cell state: the last character sent to the output stream, and whether a thinking block is
 * open. The show methods read and update that state so that answer text, tool lines and turn ends
 * after thinking or an unfinished line start on a fresh line.
 */
#include "ui/console_sink.h"

#include <fmt/format.h>

#include "ui/status_format.h"

namespace tavo {

namespace {

// Each format wraps its value in an ANSI colour sequence that ends with a reset, so colour never
// carries into the next write.
constexpr const char* kThinkingFormat = "\x1b[90m{}\x1b[0m";
constexpr const char* kToolCallFormat = "\x1b[33m[tool] {}\x1b[0m\n";
constexpr const char* kErrorFormat = "\x1b[31mError: {}\x1b[0m\n";
constexpr const char* kRetryText = "RETRY\n";
constexpr const char* kInfoFormat = "\x1b[36m{}\x1b[0m\n";
// The second slot takes the optional belief suffix, which brings its own leading space, so an
// absent belief leaves no gap before T:.
constexpr const char* kTitleFormat = "\x1b]0;{}{} T:{} R:{} I:{}({}) O:{} C:{}({}) {}\x07";
constexpr const char* kBeliefFormat = " B:{:.2f}";
constexpr const char* kSubAgentLiveFormat = "\x1b[35m[sub-agent {}] {} (in={}, out={})\x1b[0m\n";
constexpr const char* kSubAgentFailedFormat = "\x1b[31m[sub-agent {}] failed\x1b[0m\n";
constexpr const char* kSubAgentReportFormat = "[sub-agent {}] {} (in={}, out={})\n";
constexpr const char* kThinkingHeading = "\u2500\u2500 Thinking \u2500\u2500\n";
constexpr const char* kTextHeading = "\u2500\u2500 Text \u2500\u2500\n";
constexpr const char* kPromptMark = "\x1b[32m> \x1b[0m";
// A carriage return to column zero, then an ANSI erase of the whole line, removes the prompt mark
// wherever the cursor is.
constexpr const char* kClearLine = "\r\x1b[2K";

// Carriage returns become line feeds; in line mode (raw-ish terminal) every line
// feed is written as CR LF.
std::string normalise_newlines(std::string_view text, bool interactive) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      // A CR LF pair collapses to one line feed, so "a\r\nb\r" becomes "a\nb\n", or "a\r\nb\r\n"
      // in interactive mode.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      c = '\n';
    }
    if (c == '\n' && interactive) out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

ConsoleSink::ConsoleSink(bool interactive, bool stream_json, std::FILE* out, std::FILE* err)
    : out_(out), err_(err), interactive_(interactive), stream_json_(stream_json) {}

void ConsoleSink::write_text(std::string_view text) {
  if (stream_json_) return;
  // Normalising before the lock keeps the mutex held only for the write itself; in stream-json
  // mode nothing reaches the output stream.
  const std::string normalised = normalise_newlines(text, interactive_);
  std::lock_guard lock(out_lock_);
  std::fwrite(normalised.data(), 1, normalised.size(), out_);
  std::fflush(out_);
}

void ConsoleSink::write_flush(std::string_view text) {
  std::lock_guard lock(err_lock_);
  std::fwrite(text.data(), 1, text.size(), err_);
  std::fflush(err_);
}

void ConsoleSink::remember_last_char(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(cell_lock_);
  last_.assign(1, text.back());
}

// Emits a line feed only when the output does not already end in one, then records it, so
// back-to-back calls add at most one break.
void ConsoleSink::break_line_if_needed() {
  {
    std::lock_guard lock(cell_lock_);
    if (last_ == "\n") return;
  }
  write_text("\n");
  std::lock_guard lock(cell_lock_);
  last_ = "\n";
}

bool ConsoleSink::reasoning_open() {
  std::lock_guard lock(cell_lock_);
  return reasoning_;
}

void ConsoleSink::set_reasoning(bool open) {
  std::lock_guard lock(cell_lock_);
  reasoning_ = open;
}

void ConsoleSink::show_thinking(std::string_view text) {
  write_text(fmt::format(kThinkingFormat, text));
  remember_last_char(text);
  set_reasoning(true);
}

void ConsoleSink::show_text(std::string_view text) {
  // Answer text after a thinking block starts on its own line, while text following text joins
  // without a break.
  if (reasoning_open()) break_line_if_needed();
  write_text(text);
  remember_last_char(text);
  set_reasoning(false);
}

void ConsoleSink::show_tool_call(std::string_view, std::string_view summary) {
  // Tool lines always start on a fresh line and end with a line feed, which is recorded directly
  // rather than read back from the text.
  break_line_if_needed();
  write_text(fmt::format(kToolCallFormat, summary));
  std::lock_guard lock(cell_lock_);
  last_ = "\n";
  reasoning_ = false;
}

void ConsoleSink::show_tool_output(std::string_view, std::string_view output) {
  // Empty output still closes an open thinking block but writes and records nothing.
  if (reasoning_open()) break_line_if_needed();
  set_reasoning(false);
  if (output.empty()) return;
  write_text(output);
  remember_last_char(output);
}

void ConsoleSink::show_tool_result(const ToolResultView& result) {
  show_tool_output(result.tool_name, result.digest);
  // A result is a block of its own: what follows (answer text, the next tool line)
  // starts on a new line also when the result, such as a failed Edit's error, has no
  // line feed of its own.
  if (!result.digest.empty()) break_line_if_needed();
}

void ConsoleSink::show_turn_end() { break_line_if_needed(); }

void ConsoleSink::show_error(std::string_view message) {
  // The cell lock is held across both writes. If the output line is still open, a line feed goes
  // to the error stream first so the error does not run on after it.
  std::lock_guard lock(cell_lock_);
  if (last_ != "\n") write_flush("\n");
  write_flush(fmt::format(kErrorFormat, message));
}

void ConsoleSink::show_retry() { write_flush(kRetryText); }

void ConsoleSink::show_info(std::string_view message) { write_flush(fmt::format(kInfoFormat, message)); }

void ConsoleSink::show_status(std::string_view tier_label, const StatusSnapshot& s) {
  // The belief shows only when positive: 0.734 gives " B:0.73". The input figure includes cache
  // reads, followed by their share of that sum, so 300 input and 100 cached print 400(25%). C is
  // the context size with its percentage of max_context.
  const std::string belief = s.belief > 0.0 ? fmt::format(kBeliefFormat, s.belief) : std::string();
  write_flush(fmt::format(kTitleFormat, tier_label, belief, format_thousands(s.turns), format_thousands(s.requests),
                          format_compact_count(s.input_tokens + s.cache_read_tokens),
                          format_share_percent(s.input_tokens, s.cache_read_tokens),
                          format_compact_count(s.output_tokens), format_compact_count(s.context_tokens),
                          format_percent(s.context_tokens, s.max_context),
                          format_cost(s.flash_cost_micros, s.pro_cost_micros)));
}

void ConsoleSink::show_sub_agent_status(std::string_view id, std::string_view status, std::uint64_t input_tokens,
                                        std::uint64_t output_tokens) {
  // Launched, running and ok print with token counts; any other status prints only the failed
  // line.
  if (status == "launched" || status == "running" || status == "ok") {
    write_flush(fmt::format(kSubAgentLiveFormat, id, status, input_tokens, output_tokens));
  } else {
    write_flush(fmt::format(kSubAgentFailedFormat, id));
  }
}

void ConsoleSink::show_sub_agent_report(std::string_view id, std::string_view status, std::string_view thinking,
                                        std::string_view text, std::uint64_t input_tokens,
                                        std::uint64_t output_tokens) {
  // The report goes through write_text, so it is newline-normalised and suppressed in stream-json
  // mode. It does not update the last-character cell.
  write_text(fmt::format(kSubAgentReportFormat, id, status, input_tokens, output_tokens));
  const auto section = [&](const char* heading, std::string_view body) {
    if (body.empty()) return;
    write_text(heading);
    write_text(body);
    if (body.back() != '\n') write_text("\n");
  };
  section(kThinkingHeading, thinking);
  section(kTextHeading, text);
}

void ConsoleSink::show_prompt() { write_flush(kPromptMark); }

void ConsoleSink::clear_prompt_line() { write_flush(kClearLine); }

}  // namespace tavo
