#include "app/repl.h"

#include <unistd.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/sigint_catcher.h"
#include "prompt/skills.h"
#include "base/unicode_space.h"

namespace tavo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kExit = "exit";
constexpr std::string_view kQuit = "quit";
constexpr std::string_view kHelpCommand = "/help";
constexpr std::string_view kSkillsCommand = "/skills";
constexpr std::string_view kProCommand = "/pro";
constexpr std::string_view kFlashCommand = "/flash";
constexpr std::string_view kCompactCommand = "/compact";
constexpr std::string_view kReplFault = "line mode failed: {}";

void write_out(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

enum class WaitEnd {
  Done,         // the request finished (or its handle was dropped)
  Interrupted,  // the interrupt flag is set; the request may still be running
  Leave,        // a second Ctrl+C: line mode ends
};

// The state shared by the waits of one loop: Ctrl+C handling and the 2-second rule.
class Waits {
 public:
  Waits(const InterruptFlag& interrupt, const ReplIo& io) : interrupt_(interrupt), io_(io) {}

  bool take_interrupt() const { return io_.take_interrupt ? io_.take_interrupt() : SigintCatcher::take(); }

  // A Ctrl+C soon after one that interrupted a running task.
  bool second_press() const {
    return task_interrupted_at_ && Clock::now() - *task_interrupted_at_ <= io_.second_interrupt;
  }

  // Ctrl+C while a task runs: false when it is the second one and line mode must end.
  bool press_during_task() {
    if (second_press()) return false;
    interrupt_->store(true);
    task_interrupted_at_ = Clock::now();
    return true;
  }

  // Waits for a prompt: the interrupt flag is looked at first, then the completion,
  // then it sleeps one poll interval (cut short when the request finishes).
  WaitEnd prompt(CompletionWaiter& waiter) {
    for (;;) {
      if (take_interrupt() && !press_during_task()) return WaitEnd::Leave;
      if (interrupt_->load()) return wind_down(waiter);
      if (wait_completion_for(waiter, io_.poll)) return WaitEnd::Done;
    }
  }

  // An interrupted prompt is let finish before the next prompt is drawn, so that its
  // last output never lands after the new prompt; one still running after the grace
  // gets the prompt anyway. A second Ctrl+C meanwhile still ends line mode.
  WaitEnd wind_down(CompletionWaiter& waiter) {
    const auto until = Clock::now() + io_.interrupt_grace;
    while (!wait_completion_for(waiter, io_.poll)) {
      if (take_interrupt() && !press_during_task()) return WaitEnd::Leave;
      if (Clock::now() >= until) return WaitEnd::Interrupted;
    }
    return WaitEnd::Done;
  }

  // Waits until the request has finished; Ctrl+C sets the interrupt flag but does not
  // end the wait, unless it is the second one.
  WaitEnd until_done(CompletionWaiter& waiter) {
    while (!wait_completion_for(waiter, io_.poll)) {
      if (take_interrupt() && !press_during_task()) return WaitEnd::Leave;
    }
    return WaitEnd::Done;
  }

 private:
  const InterruptFlag& interrupt_;
  const ReplIo& io_;
  std::optional<Clock::time_point> task_interrupted_at_;
};

void show_skills(const ReplIo& io) {
  std::fflush(io.out);
  if (io.list_skills) {
    io.list_skills();
  } else {
    list_skills();
  }
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// Sends one prompt after any interrupted one has finished, and waits for it; false when
// line mode is to end.
bool send_prompt(const std::string& text, const Sender<OrchestratorRequest>& requests,
                 const InterruptFlag& interrupt, Waits& waits, CompletionWaiter& unfinished) {
  if (unfinished.valid()) {
    if (waits.until_done(unfinished) == WaitEnd::Leave) return false;
    unfinished = CompletionWaiter();
  }
  // A stray Ctrl+C at an idle prompt must not end this prompt at once.
  interrupt->store(false);
  auto [handle, waiter] = make_completion();
  requests.send(orchestrator_request::Prompt{text, std::move(handle)});
  const WaitEnd end = waits.prompt(waiter);
  if (end == WaitEnd::Leave) return false;
  if (end == WaitEnd::Interrupted) unfinished = std::move(waiter);
  return true;
}

}  // namespace

void run_editor_loop(LineSource& source, History& history, const std::filesystem::path& history_path,
                     const Sender<OrchestratorRequest>& requests, const ShutdownSignal& shutdown,
                     const InterruptFlag& interrupt, const ReplIo& io) {
  Waits waits(interrupt, io);
  // A prompt whose wait was given up on Ctrl+C; it is let finish before the next one
  // is sent, so clearing the interrupt flag cannot let it run on.
  CompletionWaiter unfinished;  // an interrupted prompt that has not finished yet

  for (;;) {
    // A Ctrl+C pressed between two reads counts as one pressed while reading.
    LineRead read = waits.take_interrupt() ? LineRead{ReadStatus::Interrupted, {}} : source.read_line();
    // Ctrl+C at the prompt only interrupts; it never ends line mode, however soon it
    // follows one that interrupted a prompt.
    if (read.status == ReadStatus::Interrupted) {
      interrupt->store(true);
      continue;
    }
    if (read.status == ReadStatus::End) break;

    const std::string text = trimmed(read.text);
    if (text.empty()) continue;
    if (text == kExit || text == kQuit) break;
    if (text == kHelpCommand) {
      write_out(io.out, kReplHelp);
      continue;
    }
    if (text == kSkillsCommand) {
      show_skills(io);
      continue;
    }
    if (text == kProCommand || text == kFlashCommand) {
      requests.send(orchestrator_request::SwitchTier{text.substr(1)});
      continue;
    }
    if (text == kCompactCommand) {
      auto [handle, waiter] = make_completion();
      requests.send(orchestrator_request::Compact{std::move(handle)});
      if (waits.until_done(waiter) == WaitEnd::Leave) break;
      continue;
    }

    // Anything else, other text beginning with '/' included, is a prompt.
    if (shutdown.is_set()) break;
    if (history.add(text)) source.remember(text);
    (void)history.save(history_path);
    if (!send_prompt(text, requests, interrupt, waits, unfinished)) break;
  }
  (void)history.save(history_path);
}

void run_simple_loop(int fd, const Sender<OrchestratorRequest>& requests, const ShutdownSignal& shutdown,
                     const InterruptFlag& interrupt, const ReplIo& io) {
  Waits waits(interrupt, io);
  CompletionWaiter unfinished;  // an interrupted prompt that has not finished yet
  for (;;) {
    const LineRead read = read_plain_line(fd);
    if (read.status != ReadStatus::Line) break;
    std::string_view line = read.text;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string text = trimmed(line);
    if (text.empty()) continue;

    if (text.front() == '/') {
      if (text == kProCommand || text == kFlashCommand) {
        requests.send(orchestrator_request::SwitchTier{text.substr(1)});
      } else if (text == kHelpCommand) {
        write_out(io.out, kSimpleReplHelp);
      } else if (text == kSkillsCommand) {
        show_skills(io);
      } else if (text == kCompactCommand) {
        auto [handle, waiter] = make_completion();
        requests.send(orchestrator_request::Compact{std::move(handle)});
        SigintCatcher catcher;
        if (waits.until_done(waiter) == WaitEnd::Leave) break;
      }
      continue;
    }
    if (text == kExit || text == kQuit) break;
    if (shutdown.is_set()) break;

    // Ctrl+C is caught only while a request runs; at the read it keeps its default.
    SigintCatcher catcher;
    if (!send_prompt(text, requests, interrupt, waits, unfinished)) break;
  }
}

Result<void> run_repl(const std::filesystem::path& history_path, Sender<OrchestratorRequest> requests,
                      ShutdownSignal shutdown, InterruptFlag interrupt) {
  try {
    History history;
    (void)history.load(history_path);
    std::unique_ptr<LineEditor> editor = LineEditor::create(history);
    if (!editor) {
      std::fputs(std::string(kReadlineFailedNotice).c_str(), stderr);
      std::fflush(stderr);
      run_simple_loop(STDIN_FILENO, requests, shutdown, interrupt);
      return {};
    }
    // Ctrl+C is caught for the whole of the loop: at the prompt it interrupts the
    // read, while a prompt runs it interrupts the prompt.
    SigintCatcher catcher;
    SigintCatcher::take();
    run_editor_loop(*editor, history, history_path, requests, shutdown, interrupt);
    return {};
  } catch (const std::exception& fault) {
    return make_error(fmt::format(fmt::runtime(kReplFault), fault.what()));
  }
}

}  // namespace tavo
