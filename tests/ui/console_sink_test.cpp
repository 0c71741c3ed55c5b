/*
 * Tests ConsoleSink and the number formatting used in its status line. Each test captures the
 * sink's standard output and standard error in memory streams, then compares the exact bytes,
 * escape sequences included. The first constructor flag turns on interactive line endings, and the
 * second keeps standard output empty for stream-json mode. The cases show that the sink tracks
 * whether its last output left a line open, and that this state is shared by both streams and by
 * every kind of message.
 */
#include "ui/console_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ui/status_format.h"

namespace tavo {
namespace {

// Captures what a sink writes to its two streams.
class Streams {
 public:
  Streams() {
    // open_memstream grows its own buffer. The pointer and length it fills in are only up to date
    // after fflush or fclose, which is why out_text and err_text flush first.
    out_ = open_memstream(&out_buf_, &out_len_);
    err_ = open_memstream(&err_buf_, &err_len_);
  }
  ~Streams() {
    // Each stream is closed before its buffer is freed, because the stream still writes to that
    // buffer until it is closed.
    std::fclose(out_);
    std::fclose(err_);
    std::free(out_buf_);
    std::free(err_buf_);
  }
  std::FILE* out() { return out_; }
  std::FILE* err() { return err_; }
  std::string out_text() {
    std::fflush(out_);
    return std::string(out_buf_, out_len_);
  }
  std::string err_text() {
    std::fflush(err_);
    return std::string(err_buf_, err_len_);
  }

 private:
  std::FILE* out_;
  std::FILE* err_;
  char* out_buf_ = nullptr;
  char* err_buf_ = nullptr;
  std::size_t out_len_ = 0;
  std::size_t err_len_ = 0;
};

TEST(StatusFormat, Table) {
  // The largest 64-bit value shows that grouping works through all twenty digits.
  EXPECT_EQ(format_thousands(0), "0");
  EXPECT_EQ(format_thousands(999), "999");
  EXPECT_EQ(format_thousands(1000), "1,000");
  EXPECT_EQ(format_thousands(1234567), "1,234,567");
  EXPECT_EQ(format_thousands(18446744073709551615ull), "18,446,744,073,709,551,615");

  // The compact form cuts instead of rounding: 1999 gives "1.9K" and 999999 gives "999.9K".
  // Millions get two decimals.
  EXPECT_EQ(format_compact_count(999), "999");
  EXPECT_EQ(format_compact_count(1000), "1.0K");
  EXPECT_EQ(format_compact_count(1999), "1.9K");
  EXPECT_EQ(format_compact_count(999999), "999.9K");
  EXPECT_EQ(format_compact_count(1000000), "1.00M");
  EXPECT_EQ(format_compact_count(1234567), "1.23M");
  EXPECT_EQ(format_compact_count(2050000), "2.05M");

  // A zero denominator gives an em dash. The share is the second value over the sum, so 4800 of
  // 6000 gives 80%. format_percent cuts as well: 6000 of 1000000 is 0.6%, shown as "0%". The
  // max/max case gives 100%.
  EXPECT_EQ(format_share_percent(0, 0), "\u2014");
  EXPECT_EQ(format_share_percent(1200, 4800), "80%");
  EXPECT_EQ(format_percent(5, 0), "\u2014");
  EXPECT_EQ(format_percent(6000, 1000000), "0%");
  EXPECT_EQ(format_percent(3, 2), "150%");
  EXPECT_EQ(format_percent(18446744073709551615ull, 18446744073709551615ull), "100%");

  // The two arguments are added together, as 600 + 600 giving "0.001" shows. Below 1000 the cost
  // shows "0.00", up to a million it shows three decimals, and from a million two. 1500 gives
  // "0.002", and 999999 gives "1.000".
  EXPECT_EQ(format_cost(999, 0), "\u00a50.00");
  EXPECT_EQ(format_cost(1000, 0), "\u00a50.001");
  EXPECT_EQ(format_cost(999999, 0), "\u00a51.000");
  EXPECT_EQ(format_cost(1000000, 0), "\u00a51.00");
  EXPECT_EQ(format_cost(1500, 0), "\u00a50.002");
  EXPECT_EQ(format_cost(600, 600), "\u00a50.001");
}

TEST(ConsoleSink, ReasoningThenTextBreaksTheLineOnce) {
  Streams s;
  ConsoleSink sink(false, false, s.out(), s.err());
  sink.show_thinking("abc");
  sink.show_text("def");
  // Reasoning is wrapped in SGR 90 and a reset. Text after it gets one line feed only when the
  // reasoning did not already end with one; in the second case that line feed sits before the
  // reset.
  EXPECT_EQ(s.out_text(), "\x1b[90mabc\x1b[0m\ndef");

  Streams t;
  ConsoleSink sink2(false, false, t.out(), t.err());
  sink2.show_thinking("abc\n");
  sink2.show_text("def");
  EXPECT_EQ(t.out_text(), "\x1b[90mabc\n\x1b[0mdef");
}

TEST(ConsoleSink, FirstToolCallIsPrecededByALineFeed) {
  Streams s;
  ConsoleSink sink(false, false, s.out(), s.err());
  sink.show_tool_call("Read", "Read a.txt");
  sink.show_tool_call("Read", "Read b.txt");
  // Only the first tool call gets a leading line feed. Each call is a yellow "[tool] " line ending
  // in a line feed.
  EXPECT_EQ(s.out_text(), "\n\x1b[33m[tool] Read a.txt\x1b[0m\n\x1b[33m[tool] Read b.txt\x1b[0m\n");
}

TEST(ConsoleSink, InteractiveModeWritesCrLf) {
  // In interactive mode LF, CRLF and lone CR all become CRLF. Otherwise they all become LF.
  for (const char* text : {"a\nb", "a\r\nb", "a\rb"}) {
    Streams s;
    ConsoleSink sink(true, false, s.out(), s.err());
    sink.show_text(text);
    EXPECT_EQ(s.out_text(), "a\r\nb") << text;
  }
  Streams s;
  ConsoleSink sink(false, false, s.out(), s.err());
  sink.show_text("a\r\nb\rc");
  EXPECT_EQ(s.out_text(), "a\nb\nc");
}

TEST(ConsoleSink, StreamJsonKeepsStandardOutputClean) {
  Streams s;
  ConsoleSink sink(false, true, s.out(), s.err());
  sink.show_thinking("x");
  sink.show_text("y");
  sink.show_tool_call("Bash", "Bash ls");
  ToolResultView view{0, "Bash", "digest\n", "content", "id1"};
  sink.show_tool_result(view);
  sink.show_sub_agent_report("a", "ok", "t", "x", 1, 2);
  sink.show_turn_end();
  sink.show_error("boom");
  sink.show_retry();
  sink.show_info("note");
  sink.show_sub_agent_status("a", "launched", 0, 0);
  // In stream-json mode, thinking, text, tool calls and results, reports and turn end print
  // nothing. Errors, retry, info and sub-agent status still go to standard error.
  EXPECT_EQ(s.out_text(), "");
  EXPECT_EQ(s.err_text(),
            "\x1b[31mError: boom\x1b[0m\nRETRY\n\x1b[36mnote\x1b[0m\n"
            "\x1b[35m[sub-agent a] launched (in=0, out=0)\x1b[0m\n");
}

TEST(ConsoleSink, ErrorAfterOpenLineBreaksOnStandardError) {
  Streams s;
  ConsoleSink sink(false, false, s.out(), s.err());
  sink.show_text("partial");
  sink.show_error("bad");
  // The text is left unterminated on standard output, so the sink starts the error with a line
  // feed on standard error. After "done\n" it adds none.
  EXPECT_EQ(s.out_text(), "partial");
  EXPECT_EQ(s.err_text(), "\n\x1b[31mError: bad\x1b[0m\n");

  Streams t;
  ConsoleSink sink2(false, false, t.out(), t.err());
  sink2.show_text("done\n");
  sink2.show_error("bad");
  EXPECT_EQ(t.err_text(), "\x1b[31mError: bad\x1b[0m\n");
}

TEST(ConsoleSink, WindowTitle) {
  Streams s;
  ConsoleSink sink(false, false, s.out(), s.err());
  StatusSnapshot snap;
  snap.turns = 3;
  snap.requests = 12;
  snap.input_tokens = 1200;
  snap.cache_read_tokens = 4800;
  snap.output_tokens = 950;
  snap.context_tokens = 6000;
  snap.max_context = 1000000;
  snap.flash_cost_micros = 1500;
  snap.belief = 0.75;
  sink.show_status("flash", snap);
  snap.belief = 0.0;
  sink.show_status("pro", snap);
  // The title is an OSC 0 sequence ended by BEL on standard error. I: is input plus cache-read
  // tokens (1200 + 4800), and its percentage is the cache share. C: is the context as a part of
  // max_context. The B: field shows for 0.75 and is left out for 0.0.
  EXPECT_EQ(s.err_text(),
            "\x1b]0;flash B:0.75 T:3 R:12 I:6.0K(80%) O:950 C:6.0K(0%) \u00a50.002\x07"
            "\x1b]0;pro T:3 R:12 I:6.0K(80%) O:950 C:6.0K(0%) \u00a50.002\x07");
}

TEST(ConsoleSink, SubAgentLines) {
  Streams s;
  ConsoleSink sink(false, false, s.out(), s.err());
  sink.show_sub_agent_status("sub_1", "ok", 10, 20);
  sink.show_sub_agent_status("sub_1", "failed", 10, 20);
  sink.show_sub_agent_report("sub_1", "ok", "think", "answer\n", 10, 20);
  sink.show_sub_agent_report("sub_2", "ok", "", "", 0, 0);
  // Status "ok" is magenta and shows the token counts, while "failed" is red and shows none.
  // Reports go to standard output, with a Thinking or Text section only when that text is not
  // empty. The answer's own final line feed is not doubled.
  EXPECT_EQ(s.err_text(),
            "\x1b[35m[sub-agent sub_1] ok (in=10, out=20)\x1b[0m\n\x1b[31m[sub-agent sub_1] failed\x1b[0m\n");
  EXPECT_EQ(s.out_text(),
            "[sub-agent sub_1] ok (in=10, out=20)\n\u2500\u2500 Thinking \u2500\u2500\nthink\n"
            "\u2500\u2500 Text \u2500\u2500\nanswer\n[sub-agent sub_2] ok (in=0, out=0)\n");
}

TEST(ConsoleSink, ToolOutputClosesReasoningAndSkipsEmpty) {
  Streams s;
  ConsoleSink sink(false, false, s.out(), s.err());
  sink.show_thinking("r");
  sink.show_tool_output("Bash", "");
  sink.show_tool_output("Bash", "out\n");
  sink.show_turn_end();
  // Tool output first closes the open reasoning with a reset and a line feed. Empty output writes
  // nothing, and turn end adds nothing after a line that already ended.
  EXPECT_EQ(s.out_text(), "\x1b[90mr\x1b[0m\nout\n");
}

// A tool result is a block of its own: what comes next starts on a new line, whether or
// not the result ends with one, and an empty result writes nothing.
TEST(ConsoleSink, ToolResultEndsItsLine) {
  struct Case {
    bool interactive;
    const char* digest;
    const char* expected;
  };
  // Only the digest appears in the output. The line break added after a result that has no line
  // feed is CRLF in interactive mode.
  const Case cases[] = {
      {false, "Error: file not found: /w/nosuch.txt", "Error: file not found: /w/nosuch.txt\ndone"},
      {false, "diff line\n", "diff line\ndone"},
      {false, "", "done"},
      {true, "Error: file not found: /w/nosuch.txt", "Error: file not found: /w/nosuch.txt\r\ndone"},
  };
  for (const Case& c : cases) {
    Streams s;
    ConsoleSink sink(c.interactive, false, s.out(), s.err());
    sink.show_tool_result(ToolResultView{std::nullopt, "Edit", c.digest, c.digest, "id1"});
    sink.show_text("done");
    EXPECT_EQ(s.out_text(), c.expected) << c.digest;
  }
}

}  // namespace
}  // namespace tavo
