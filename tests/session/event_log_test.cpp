/*
 * Checks the event log writers: each log_* call appends one JSON object per line to the run's
 * events.jsonl, with keys in sorted order, and echoes that same line to standard output when
 * stream_json is on. The table from event_cases drives the format tests; the fixture builds a
 * RunContext that points into a temporary directory and reads the file back afterwards. Further
 * tests cover log_events being off, a compaction usage writer that ignores both settings,
 * unwritable paths, a write cut short by a file-size limit, and appending to text already there.
 */
#include "session/event_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "base/file_io.h"
#include "session/run_context.h"
#include "file_size_limit.h"
#include "temp_dir.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using testing_support::FileSizeLimit;
using testing_support::TempDir;

// Each test gets a fresh TempDir, so events.jsonl starts absent and every expectation covers the
// whole file.
class EventLogTest : public ::testing::Test {
 protected:
  // Builds the context the writers read: log_events decides whether anything is written,
  // stream_json whether it is also echoed, and events names the target file.
  RunContext run(bool log_events, bool stream_json) const {
    RunContext context;
    context.config.log_events = log_events;
    context.config.stream_json = stream_json;
    context.events = tmp_.path() / "events.jsonl";
    return context;
  }
  std::string file() const {
    auto text = read_file(tmp_.path() / "events.jsonl");
    // A missing or unreadable file yields the "<missing>" marker, so a comparison against an
    // expected log fails visibly instead of matching an empty string.
    return text.ok() ? text.value() : "<missing>";
  }

  TempDir tmp_;
};

// One table row: a label for failure messages, the call that writes one event, and the exact line
// it must add, without its newline.
struct EventCase {
  std::string name;
  std::function<void(const RunContext&)> write;
  std::string line;
};

// Rows are written in table order, so after each row the expected file is the concatenation of
// that row's line and every earlier line.
std::vector<EventCase> event_cases() {
  // NaN and infinity are used as belief and severity to show that non-finite numbers are written
  // as JSON null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  SessionEvent plain;
  plain.signal_kind = "ToolError";
  plain.severity = 0.8;
  plain.source_tool = "Bash";
  plain.message = "command failed";
  // full copies plain and then sets the optional fields, so the two signal rows differ only in
  // exit_code, matched_pattern and severity; the fields plain leaves unset appear as null.
  SessionEvent full = plain;
  full.exit_code = -2;
  full.matched_pattern = "error:";
  full.severity = inf;
  // In the usage row, {1, 2, 3, 4} traces to input 1, output 2, cache read 3 and cache creation 4,
  // with kind agent; in the last row the invalid byte comes out as the three bytes of the
  // replacement character.
  return {
      {"session_start", [](const RunContext& r) { log_session_start(r, "20240101-000000-abcd"); },
       R"({"session_id":"20240101-000000-abcd","type":"session_start"})"},
      {"turn_start", [](const RunContext& r) { log_turn_start(r, 0.75, std::nullopt, "deepseek-v4-flash"); },
       R"({"belief":0.75,"forced_model":null,"model":"deepseek-v4-flash","type":"turn_start"})"},
      {"turn_start forced, non-finite belief",
       [nan](const RunContext& r) { log_turn_start(r, nan, std::string("pro"), "deepseek-v4-pro"); },
       R"({"belief":null,"forced_model":"pro","model":"deepseek-v4-pro","type":"turn_start"})"},
      {"user_input", [](const RunContext& r) { log_user_input(r, "fix the \"bug\"\n"); },
       R"({"content":"fix the \"bug\"\n","type":"user_input"})"},
      {"thinking", [](const RunContext& r) { log_thinking(r, "hmm"); }, R"({"content":"hmm","type":"thinking"})"},
      {"text", [](const RunContext& r) { log_text(r, "Done."); }, R"({"content":"Done.","type":"text"})"},
      {"tool_call",
       [](const RunContext& r) { log_tool_call(r, "call_1", Json{{"path", "a"}, {"limit", 3}}, "Read"); },
       R"({"id":"call_1","input":{"limit":3,"path":"a"},"name":"Read","type":"tool_call"})"},
      {"usage", [](const RunContext& r) { log_usage(r, {1, 2, 3, 4}); },
       R"({"cache_creation_input_tokens":4,"cache_read_input_tokens":3,"input_tokens":1,"kind":"agent","output_tokens":2,"type":"usage"})"},
      {"retry", [](const RunContext& r) { log_retry(r); }, R"({"type":"retry"})"},
      {"stop", [](const RunContext& r) { log_stop(r, "interrupted"); }, R"({"reason":"interrupted","type":"stop"})"},
      {"error", [](const RunContext& r) { log_error(r, "overloaded"); },
       R"({"message":"overloaded","type":"error"})"},
      {"tool_result", [](const RunContext& r) { log_tool_result(r, "ok", "Bash", "call_2"); },
       R"({"content":"ok","name":"Bash","tool_use_id":"call_2","type":"tool_result"})"},
      {"signal", [plain](const RunContext& r) { log_event(r, plain); },
       R"({"exit_code":null,"matched_pattern":null,"message":"command failed","severity":0.8,"signal_kind":"ToolError","source_tool":"Bash","type":"signal","version":1})"},
      {"signal with exit code and pattern", [full](const RunContext& r) { log_event(r, full); },
       R"({"exit_code":-2,"matched_pattern":"error:","message":"command failed","severity":null,"signal_kind":"ToolError","source_tool":"Bash","type":"signal","version":1})"},
      {"signal_recovery_guard", [](const RunContext& r) { log_signal_recovery_guard(r, "Write", "call_3"); },
       R"({"action":"blocked_first_mutation","reason":"SIGNAL_RECOVERY requires inspection before the first file mutation","tool":"Write","tool_use_id":"call_3","type":"signal_recovery_guard"})"},
      {"scavenge", [](const RunContext& r) { log_scavenge(r, "scavenged 1 from text"); },
       R"({"note":"scavenged 1 from text","type":"scavenge"})"},
      {"compact", [](const RunContext& r) { log_compact(r, "Compacted."); },
       R"({"result":"Compacted.","trigger":"manual","type":"compact"})"},
      {"turn_tracking", [](const RunContext& r) { log_turn_tracking(r, 0.5, "Stop", "deepseek-v4-flash", 3, 1); },
       R"({"belief":0.5,"decision":"Stop","model":"deepseek-v4-flash","tool_call_count":3,"tool_error_count":1,"type":"turn_tracking"})"},
      {"turn_error",
       [](const RunContext& r) { log_turn_error(r, 0.25, "Network", "timed out", "deepseek-v4-pro", "Error"); },
       R"({"belief":0.25,"category":"Network","error":"timed out","model":"deepseek-v4-pro","severity":"Error","type":"turn_error"})"},
      {"built object, keys sorted",
       [](const RunContext& r) { append_event(r, Json{{"type", "x"}, {"zeta", 1}, {"alpha", Json::array({2})}}); },
       R"({"alpha":[2],"type":"x","zeta":1})"},
      {"invalid UTF-8", [](const RunContext& r) { log_text(r, "a\xFF" "b"); },
       "{\"content\":\"a\xEF\xBF\xBD" "b\",\"type\":\"text\"}"},
  };
}

// Writes the cases one at a time and checks the whole file after each one, so the first failing
// row is the one named and earlier lines must stay intact.
TEST_F(EventLogTest, EveryEventTypeIsOneLineWithSortedKeys) {
  const RunContext context = run(true, false);
  std::string expected;
  for (const auto& c : event_cases()) {
    c.write(context);
    expected += c.line + "\n";
    // Compare line by line first for a readable failure.
    EXPECT_EQ(file(), expected) << c.name;
    // Later comparisons would all fail as well because expected keeps growing, so the test stops
    // at the first mismatch.
    if (file() != expected) return;
  }
}

// With both flags on, standard output must carry exactly the bytes written to the file, including
// newlines, in the same order.
TEST_F(EventLogTest, StreamJsonEchoesEachLineToStandardOutput) {
  const RunContext context = run(true, true);
  std::string expected;
  ::testing::internal::CaptureStdout();
  for (const auto& c : event_cases()) {
    c.write(context);
    expected += c.line + "\n";
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, expected);
  EXPECT_EQ(file(), expected);
}

TEST_F(EventLogTest, WithoutStreamJsonNothingIsEchoed) {
  ::testing::internal::CaptureStdout();
  log_stop(run(true, false), "end_turn");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(file(), "{\"reason\":\"end_turn\",\"type\":\"stop\"}\n");
}

// log_events off wins over stream_json: nothing is echoed and the file is not even created.
TEST_F(EventLogTest, LogEventsOffWritesNothingAnywhere) {
  const RunContext context = run(false, true);
  ::testing::internal::CaptureStdout();
  for (const auto& c : event_cases()) c.write(context);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(tmp_.path() / "events.jsonl"));
}

// append_compact_usage takes a bare path instead of a RunContext, so neither flag applies, and its
// usage line carries kind compact instead of agent.
TEST_F(EventLogTest, CompactionUsageIsWrittenWhateverTheSettingAndNeverEchoed) {
  ::testing::internal::CaptureStdout();
  append_compact_usage(tmp_.path() / "events.jsonl", {10, 20, 30, 40});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(file(),
            "{\"cache_creation_input_tokens\":40,\"cache_read_input_tokens\":30,\"input_tokens\":10,"
            "\"kind\":\"compact\",\"output_tokens\":20,\"type\":\"usage\"}\n");
  // An unwritable place is ignored silently.
  std::ofstream(tmp_.path() / "file") << "x";
  // The parent is a regular file, so the open fails; the test only needs the call to return
  // without throwing.
  append_compact_usage(tmp_.path() / "file" / "events.jsonl", {1, 1, 1, 1});
}

TEST_F(EventLogTest, UnwritableLogStillEchoes) {
  // A regular file named session stands where the directory must be, so the append fails while the
  // echo still has to happen.
  std::ofstream(tmp_.path() / "session") << "a file where the session directory should be";
  RunContext context = run(true, true);
  context.events = tmp_.path() / "session" / "events.jsonl";
  ::testing::internal::CaptureStdout();
  log_stop(context, "interrupted");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\"reason\":\"interrupted\",\"type\":\"stop\"}\n");
}

TEST_F(EventLogTest, FailedWriteLeavesNoHalfLine) {
  const RunContext context = run(true, false);
  log_retry(context);
  {
    // After the 17-byte retry line the cap is 22 bytes, so at most five bytes of the 100-character
    // text line could land.
    FileSizeLimit limit(file().size() + 5);  // the next line only fits in part
    log_text(context, std::string(100, 'x'));
  }
  // Only the first line remains, so none of the partial bytes were left behind.
  EXPECT_EQ(file(), "{\"type\":\"retry\"}\n");
  // Once the limit is lifted, the next line starts cleanly after the first; a leftover fragment
  // without a newline would have joined the two.
  log_retry(context);
  EXPECT_EQ(file(), "{\"type\":\"retry\"}\n{\"type\":\"retry\"}\n");
}

TEST_F(EventLogTest, AppendsToWhatIsThere) {
  // Existing content must be kept, so the writer has to append rather than truncate.
  std::ofstream(tmp_.path() / "events.jsonl") << "{\"type\":\"retry\"}\n";
  log_retry(run(true, false));
  EXPECT_EQ(file(), "{\"type\":\"retry\"}\n{\"type\":\"retry\"}\n");
}

}  // namespace
}  // namespace tavo
