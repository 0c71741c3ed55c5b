#include "app/repl.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/line_editor.h"
#include "app/sigint_catcher.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

LineRead line(std::string text) { return {ReadStatus::Line, std::move(text)}; }
LineRead ctrl_c() { return {ReadStatus::Interrupted, {}}; }

// One request as the fake orchestrator saw it.
struct Seen {
  std::string kind;  // "prompt", "tier", "compact"
  std::string text;
  bool interrupt_flag_at_receipt = false;
};

// Serves the REPL's requests on a thread of its own. A prompt is finished at once,
// unless `hold_prompts` is set: then it runs until the interrupt flag is set (like an
// interrupted turn) or `release()` is called. Compactions take `compact_time`.
class FakeOrchestrator {
 public:
  explicit FakeOrchestrator(InterruptFlag interrupt)
      : channel_(std::make_shared<Channel<OrchestratorRequest>>()), interrupt_(std::move(interrupt)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeOrchestrator() { drain(); }

  // Serves what is still queued, then stops; seen() is complete afterwards.
  void drain() {
    channel_->close();
    release();
    if (thread_.joinable()) thread_.join();
  }

  Sender<OrchestratorRequest> sender() { return Sender<OrchestratorRequest>(channel_); }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int finished_prompts() const { return finished_.load(); }
  // Held prompts that neither an interrupt nor release() ended.
  std::atomic<int> hold_timeouts{0};
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

  bool hold_prompts = false;
  std::string hold_only;  // when set, only prompts with this text are held
  bool drop_prompt_handles = false;
  std::chrono::milliseconds compact_time{0};
  std::chrono::milliseconds wind_down{50};  // how long a held prompt takes to end
  std::function<void(const Seen&)> on_request;

 private:
  void record(Seen seen) {
    if (on_request) on_request(seen);
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }

  void serve() {
    while (auto request = channel_->recv()) {
      std::visit(
          [&](auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, orchestrator_request::Prompt>) {
              record({"prompt", r.text, interrupt_->load()});
              if (hold_prompts && (hold_only.empty() || hold_only == r.text)) {
                std::unique_lock lock(mutex_);
                // The flag is polled, as a turn does.
                const auto deadline = std::chrono::steady_clock::now() + 5s;
                while (!released_ && !interrupt_->load()) {
                  if (std::chrono::steady_clock::now() > deadline) {
                    ++hold_timeouts;
                    break;
                  }
                  cv_.wait_for(lock, 5ms);
                }
                // An interrupted turn takes a moment to wind down.
                lock.unlock();
                std::this_thread::sleep_for(wind_down);
              }
              ++finished_;
              if (drop_prompt_handles) {
                CompletionHandle dropped = std::move(r.done);
              } else {
                r.done.set_value(RequestEnd::Finished);
              }
            } else if constexpr (std::is_same_v<T, orchestrator_request::SwitchTier>) {
              record({"tier", r.tier, interrupt_->load()});
            } else {
              record({"compact", "", interrupt_->load()});
              std::this_thread::sleep_for(compact_time);
              r.done.set_value(RequestEnd::Finished);
            }
          },
          *request);
    }
  }

  std::shared_ptr<Channel<OrchestratorRequest>> channel_;
  InterruptFlag interrupt_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Seen> seen_;
  std::atomic<int> finished_{0};
  std::thread thread_;
};

// Scripted lines; each read can run a hook first (to look at the state the REPL left).
class ScriptedSource : public LineSource {
 public:
  explicit ScriptedSource(std::vector<LineRead> reads) : reads_(reads.begin(), reads.end()) {}
  LineRead read_line() override {
    if (before_read) before_read(reads_done_);
    ++reads_done_;
    if (reads_.empty()) return {ReadStatus::End, {}};
    LineRead next = std::move(reads_.front());
    reads_.pop_front();
    return next;
  }
  void remember(std::string_view entry) override { remembered.emplace_back(entry); }

  std::size_t left() const { return reads_.size(); }
  std::function<void(int)> before_read;
  std::vector<std::string> remembered;

 private:
  std::deque<LineRead> reads_;
  int reads_done_ = 0;
};

// Presses Ctrl+C on demand: take_interrupt reports the presses queued so far.
struct FakeCtrlC {
  std::atomic<int> pending{0};
  bool take() { return pending.exchange(0) > 0; }
};

class ReplLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavo-repl-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    history_path_ = dir_ / "history";
    out_ = std::tmpfile();
    io_.out = out_;
    io_.list_skills = [this] { ++skill_listings_; };
    io_.take_interrupt = [this] { return ctrl_c_.take(); };
    io_.poll = 10ms;
  }
  void TearDown() override {
    std::fclose(out_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string output() {
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out_)) text.append(buffer, n);
    return text;
  }

  void run(ScriptedSource& source, FakeOrchestrator& orchestrator) {
    run_editor_loop(source, history_, history_path_, orchestrator.sender(), shutdown_, interrupt_, io_);
  }

  fs::path dir_, history_path_;
  std::FILE* out_ = nullptr;
  ReplIo io_;
  int skill_listings_ = 0;
  FakeCtrlC ctrl_c_;
  History history_;
  ShutdownSignal shutdown_;
  InterruptFlag interrupt_ = make_interrupt_flag();
};

TEST_F(ReplLoopTest, CommandsPromptsAndLeaving) {
  FakeOrchestrator orchestrator(interrupt_);
  ScriptedSource source({line("  /help  "), line("/flash"), line("/pro"), line("/skills"), line(""), line("   \t"),
                         line("/quit"), line("/exit"), line("EXIT"), line("/unknown thing"), line("  hello  "),
                         line(" exit "), line("never read")});
  run(source, orchestrator);
  orchestrator.drain();

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"tier", "flash"},  {"tier", "pro"},    {"prompt", "/quit"},          {"prompt", "/exit"},
      {"prompt", "EXIT"}, {"prompt", "/unknown thing"}, {"prompt", "hello"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : orchestrator.seen()) got.emplace_back(s.kind, s.text);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(output(), kReplHelp);
  EXPECT_EQ(skill_listings_, 1);
  EXPECT_EQ(source.left(), 1u);  // stopped at " exit "
  // Only prompts are kept, trimmed, and each was handed to the editor for recall.
  EXPECT_EQ(slurp(history_path_), "#V2\n/quit\n/exit\nEXIT\n/unknown thing\nhello\n");
  EXPECT_EQ(source.remembered, (std::vector<std::string>{"/quit", "/exit", "EXIT", "/unknown thing", "hello"}));
}

TEST_F(ReplLoopTest, LeavesOnQuitAndOnEndOfInput) {
  for (const char* last : {"quit", "exit"}) {
    FakeOrchestrator orchestrator(interrupt_);
    ScriptedSource source({line("one"), line(last), line("two")});
    run(source, orchestrator);
    EXPECT_EQ(orchestrator.seen().size(), 1u) << last;
    EXPECT_EQ(source.left(), 1u) << last;
  }
  FakeOrchestrator orchestrator(interrupt_);
  ScriptedSource source({line("only")});
  run(source, orchestrator);
  EXPECT_EQ(orchestrator.seen().size(), 1u);
}

TEST_F(ReplLoopTest, HistoryIsSavedAfterEachPromptAndRepeatsAreStoredOnce) {
  FakeOrchestrator orchestrator(interrupt_);
  std::vector<std::string> file_when_sent;
  orchestrator.on_request = [&](const Seen&) { file_when_sent.push_back(slurp(history_path_)); };
  ScriptedSource source({line("same"), line("same"), line("a\\nb"), line("/pro")});
  run(source, orchestrator);
  orchestrator.drain();
  ASSERT_EQ(file_when_sent.size(), 4u);
  EXPECT_EQ(file_when_sent[0], "#V2\nsame\n");  // written before the prompt went out
  EXPECT_EQ(file_when_sent[2], "#V2\nsame\na\\\\nb\n");
  EXPECT_EQ(slurp(history_path_), "#V2\nsame\na\\\\nb\n");
  EXPECT_EQ(source.remembered, (std::vector<std::string>{"same", "a\\nb"}));
}

TEST_F(ReplLoopTest, WaitsForEachPromptBeforeReadingTheNextLine) {
  FakeOrchestrator orchestrator(interrupt_);
  orchestrator.hold_prompts = true;
  ScriptedSource source({line("slow one"), line("second")});
  std::vector<int> finished_at_read;
  source.before_read = [&](int) { finished_at_read.push_back(orchestrator.finished_prompts()); };
  std::thread releaser([&] {
    std::this_thread::sleep_for(150ms);
    orchestrator.release();
  });
  run(source, orchestrator);
  releaser.join();
  ASSERT_GE(finished_at_read.size(), 2u);
  EXPECT_EQ(finished_at_read[1], 1);  // the second line was read only after the first finished
}

TEST_F(ReplLoopTest, CtrlCAtThePromptSetsTheFlagWhichIsClearedBeforeTheNextPrompt) {
  FakeOrchestrator orchestrator(interrupt_);
  ScriptedSource source({ctrl_c(), line("after a stray Ctrl+C")});
  bool flag_after_ctrl_c = false;
  source.before_read = [&](int n) {
    if (n == 1) flag_after_ctrl_c = interrupt_->load();
  };
  run(source, orchestrator);
  EXPECT_TRUE(flag_after_ctrl_c);
  const auto seen = orchestrator.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].interrupt_flag_at_receipt);
  EXPECT_EQ(orchestrator.finished_prompts(), 1);  // waited for it, not ended at once
}

TEST_F(ReplLoopTest, CtrlCDuringAPromptInterruptsItAndTheSessionGoesOn) {
  FakeOrchestrator orchestrator(interrupt_);
  orchestrator.hold_prompts = true;
  orchestrator.hold_only = "long task";
  orchestrator.on_request = [&](const Seen& seen) {
    if (seen.text == "long task") ctrl_c_.pending = 1;  // pressed while it runs
  };
  ScriptedSource source({line("long task"), line("next")});
  bool flag_at_second_read = false;
  source.before_read = [&](int n) {
    if (n == 1) flag_at_second_read = interrupt_->load();
  };
  run(source, orchestrator);

  EXPECT_TRUE(flag_at_second_read);
  EXPECT_EQ(orchestrator.hold_timeouts, 0);  // the interrupt ended the running prompt
  const auto seen = orchestrator.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The interrupted prompt had finished and the flag was cleared before "next" went out.
  EXPECT_EQ(seen[1].text, "next");
  EXPECT_FALSE(seen[1].interrupt_flag_at_receipt);
}

TEST_F(ReplLoopTest, AnInterruptedPromptWindsDownBeforeTheNextPromptIsDrawn) {
  // Killing its tools and writing its last output can take a while on a loaded
  // machine; the next prompt comes after that, or after the grace at the latest.
  struct Case {
    std::chrono::milliseconds wind_down;
    std::chrono::milliseconds grace;
    int finished_at_next_read;
  };
  for (const Case& c : {Case{300ms, 5000ms, 1}, Case{1500ms, 100ms, 0}}) {
    SCOPED_TRACE(c.wind_down.count());
    io_.interrupt_grace = c.grace;
    FakeOrchestrator orchestrator(interrupt_);
    orchestrator.hold_prompts = true;
    orchestrator.hold_only = "long task";
    orchestrator.wind_down = c.wind_down;
    orchestrator.on_request = [&](const Seen& seen) {
      if (seen.text == "long task") ctrl_c_.pending = 1;
    };
    ScriptedSource source({line("long task"), line("next")});
    int finished_at_next_read = -1;
    source.before_read = [&](int n) {
      if (n == 1) finished_at_next_read = orchestrator.finished_prompts();
    };
    run(source, orchestrator);
    EXPECT_EQ(finished_at_next_read, c.finished_at_next_read);
    orchestrator.drain();
    // Either way "next" went out only after the interrupted prompt had ended.
    const auto seen = orchestrator.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[1].interrupt_flag_at_receipt);
  }
}

TEST_F(ReplLoopTest, CtrlCAtThePromptNeverEndsLineModeEvenSoonAfterAnInterrupt) {
  FakeOrchestrator orchestrator(interrupt_);
  orchestrator.hold_prompts = true;
  orchestrator.hold_only = "long task";
  orchestrator.on_request = [&](const Seen& seen) {
    if (seen.text == "long task") ctrl_c_.pending = 1;
  };
  // The second press comes at the prompt, well within the two seconds, as when it
  // clears a half-typed line; the interrupted prompt may still be winding down.
  ScriptedSource source({line("long task"), ctrl_c(), line("still here")});
  run(source, orchestrator);
  ASSERT_EQ(orchestrator.seen().size(), 2u);
  EXPECT_EQ(orchestrator.seen()[1].text, "still here");
  EXPECT_EQ(source.left(), 0u);
}

TEST_F(ReplLoopTest, SecondCtrlCWhileThePromptStillRunsEndsLineMode) {
  FakeOrchestrator orchestrator(interrupt_);
  orchestrator.hold_prompts = true;
  orchestrator.hold_only = "long task";
  orchestrator.on_request = [&](const Seen& seen) {
    if (seen.text == "long task") ctrl_c_.pending = 1;
  };
  // The first press gives up the wait; the second comes while the REPL waits for the
  // interrupted prompt before sending the next one.
  ScriptedSource source({line("long task"), line("next"), line("never")});
  source.before_read = [&](int n) {
    if (n == 1) ctrl_c_.pending = 1;
  };
  run(source, orchestrator);
  // Either way the loop ended on the second press and "never" was not read.
  EXPECT_EQ(source.left(), 1u);
}

TEST_F(ReplLoopTest, IdleCtrlCPressesNeverEndTheLoop) {
  FakeOrchestrator orchestrator(interrupt_);
  ScriptedSource source({ctrl_c(), ctrl_c(), ctrl_c(), line("still here")});
  run(source, orchestrator);
  ASSERT_EQ(orchestrator.seen().size(), 1u);
  EXPECT_EQ(orchestrator.seen()[0].text, "still here");
}

TEST_F(ReplLoopTest, CompactBlocksUntilTheCompactionIsDone) {
  FakeOrchestrator orchestrator(interrupt_);
  orchestrator.compact_time = 200ms;
  ScriptedSource source({line("/compact"), line("after")});
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration second_read_at{};
  source.before_read = [&](int n) {
    if (n == 1) second_read_at = std::chrono::steady_clock::now() - start;
  };
  run(source, orchestrator);
  EXPECT_GE(second_read_at, 200ms);
  ASSERT_EQ(orchestrator.seen().size(), 2u);
  EXPECT_EQ(orchestrator.seen()[0].kind, "compact");
  EXPECT_EQ(slurp(history_path_), "#V2\nafter\n");  // commands are not history
}

TEST_F(ReplLoopTest, NothingIsSentOnceShutdownHasFired) {
  FakeOrchestrator orchestrator(interrupt_);
  shutdown_.fire();
  ScriptedSource source({line("/pro"), line("a prompt"), line("more")});
  run(source, orchestrator);
  orchestrator.drain();
  ASSERT_EQ(orchestrator.seen().size(), 1u);  // the tier switch still went out
  EXPECT_EQ(orchestrator.seen()[0].kind, "tier");
  EXPECT_EQ(source.left(), 1u);
}

TEST_F(ReplLoopTest, DroppedCompletionHandleEndsTheWait) {
  FakeOrchestrator orchestrator(interrupt_);
  orchestrator.drop_prompt_handles = true;
  ScriptedSource source({line("one"), line("two")});
  run(source, orchestrator);
  EXPECT_EQ(orchestrator.seen().size(), 2u);
}

// A pipe whose write end the test fills.
struct Pipe {
  int read_fd = -1, write_fd = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~Pipe() {
    if (read_fd >= 0) ::close(read_fd);
    close_write();
  }
  void write(std::string_view text) const { EXPECT_EQ(::write(write_fd, text.data(), text.size()), (ssize_t)text.size()); }
  void close_write() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
};

TEST_F(ReplLoopTest, SimpleLoopIgnoresUnknownSlashTextAndKeepsNoHistory) {
  FakeOrchestrator orchestrator(interrupt_);
  orchestrator.compact_time = 50ms;
  Pipe input;
  input.write("/help\n/unknown\n/exit\n/pro\n/skills\n/compact\n  hello  \r\n\n/flash\nquit\nafter\n");
  input.close_write();
  run_simple_loop(input.read_fd, orchestrator.sender(), shutdown_, interrupt_, io_);
  orchestrator.drain();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : orchestrator.seen()) got.emplace_back(s.kind, s.text);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"tier", "pro"}, {"compact", ""}, {"prompt", "hello"}, {"tier", "flash"}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(output(), kSimpleReplHelp);
  EXPECT_EQ(skill_listings_, 1);
  EXPECT_FALSE(fs::exists(history_path_));
  // "after" was never read.
  char rest[16] = {};
  EXPECT_EQ(::read(input.read_fd, rest, sizeof rest), 6);
}

TEST_F(ReplLoopTest, SimpleLoopEndsAtEndOfInputAndOnShutdown) {
  {
    FakeOrchestrator orchestrator(interrupt_);
    Pipe input;
    input.write("last without line feed");
    input.close_write();
    run_simple_loop(input.read_fd, orchestrator.sender(), shutdown_, interrupt_, io_);
    ASSERT_EQ(orchestrator.seen().size(), 1u);
    EXPECT_EQ(orchestrator.seen()[0].text, "last without line feed");
  }
  FakeOrchestrator orchestrator(interrupt_);
  shutdown_.fire();
  Pipe input;
  input.write("not sent\nnot read\n");
  input.close_write();
  run_simple_loop(input.read_fd, orchestrator.sender(), shutdown_, interrupt_, io_);
  EXPECT_TRUE(orchestrator.seen().empty());
}

TEST(LineEditorMode, ChosenFromTerminalAndTerm) {
  struct Case {
    bool tty;
    std::optional<std::string_view> term;
    EditorMode mode;
  };
  const Case cases[] = {
      {false, "xterm", EditorMode::PlainSilent}, {false, "dumb", EditorMode::PlainSilent},
      {true, "xterm-256color", EditorMode::Edit}, {true, std::nullopt, EditorMode::Edit},
      {true, "dumb", EditorMode::PlainPrompt},   {true, "DUMB", EditorMode::PlainPrompt},
      {true, "Cons25", EditorMode::PlainPrompt}, {true, "emacs", EditorMode::PlainPrompt},
      {true, "dumber", EditorMode::Edit},        {true, "", EditorMode::Edit},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_editor_mode(c.tty, c.term), c.mode) << c.tty << " " << c.term.value_or("<unset>");
  }
}

TEST(PlainLineReading, ReadsLineByLineAndStopsAtTheEnd) {
  Pipe input;
  input.write("first\nsecond line\n\nlast");
  input.close_write();
  const std::vector<std::pair<ReadStatus, std::string>> expected = {
      {ReadStatus::Line, "first"}, {ReadStatus::Line, "second line"}, {ReadStatus::Line, ""},
      {ReadStatus::Line, "last"},  {ReadStatus::End, ""},             {ReadStatus::End, ""}};
  for (const auto& [status, text] : expected) {
    const LineRead read = read_plain_line(input.read_fd);
    EXPECT_EQ(read.status, status);
    EXPECT_EQ(read.text, text);
  }
}

TEST(PlainLineReading, CtrlCInterruptsABlockedRead) {
  Pipe input;  // nothing written: the read blocks
  SigintCatcher catcher;
  SigintCatcher::take();
  std::atomic<bool> done{false};
  LineRead result;
  std::thread reader([&] {
    result = read_plain_line(input.read_fd);
    done = true;
  });
  const pthread_t handle = reader.native_handle();
  // Ctrl+C until the read gives up; a read that ignores it is released by the end of
  // input after the deadline, so the test fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ::pthread_kill(handle, SIGINT);
    std::this_thread::sleep_for(20ms);
  }
  if (!done) input.close_write();
  reader.join();
  EXPECT_EQ(result.status, ReadStatus::Interrupted);
}

TEST(LineEditorCreation, PipeInputReadsPlainLinesWithoutAPrompt) {
  Pipe input;
  input.write("from a pipe\n");
  input.close_write();
  std::FILE* in = ::fdopen(::dup(input.read_fd), "r");
  std::FILE* out = std::tmpfile();
  History history;
  auto editor = LineEditor::create(history, in, out, out);
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->mode(), EditorMode::PlainSilent);
  const LineRead read = editor->read_line();
  EXPECT_EQ(read.status, ReadStatus::Line);
  EXPECT_EQ(read.text, "from a pipe");
  EXPECT_EQ(editor->read_line().status, ReadStatus::End);
  EXPECT_EQ(std::ftell(out), 0);  // no prompt was written
  std::fclose(in);
  std::fclose(out);
}

}  // namespace
}  // namespace tavo
