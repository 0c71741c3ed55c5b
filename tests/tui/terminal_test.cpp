#include "tui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "tui/terminal_restore.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the terminal layer gets the slave end, the test plays the user and
// the screen on the master end.
class Pty {
 public:
  Pty() {
    struct winsize ws {};
    ws.ws_col = 80;
    ws.ws_row = 24;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }
  void close_master() {
    ::close(master_);
    master_ = -1;
  }

  void type(std::string_view bytes) const { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

  // Reads what the program wrote until `needle` shows up; fails after a deadline.
  std::string read_until(std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (seen_.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no " << testing::PrintToString(std::string(needle)) << " in " << testing::PrintToString(seen_);
        break;
      }
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    std::string out = std::move(seen_);
    seen_.clear();
    return out;
  }

  // Everything written until the slave end is closed by every process.
  std::string read_to_end() {
    std::string out = std::move(seen_);
    seen_.clear();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string seen_;
};

// Waits for one input event, failing after a deadline instead of hanging.
TerminalInput next_input(Terminal& terminal) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    TerminalInput input = terminal.poll_input(100ms);
    if (!std::holds_alternative<InputTimeout>(input)) return input;
  }
  ADD_FAILURE() << "no input event before the deadline";
  return InputTimeout{};
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

TEST(Terminal, FullScreenModesOnAndEveryOneOffAgain) {
  Pty pty;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
  {
    auto opened = Terminal::open(pty.slave(), pty.slave());
    ASSERT_TRUE(opened.ok()) << opened.error();
    Terminal& terminal = **opened;
    EXPECT_NE(pty.read_until(kEnterAlternateScreen).find(kEnterAlternateScreen), std::string::npos);

    termios raw{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ISIG | ICANON | ECHO | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);

    // A second terminal cannot be opened while this one is.
    EXPECT_FALSE(Terminal::open(pty.slave(), pty.slave()).ok());

    ASSERT_TRUE(terminal.enable_input_modes().ok());
    const std::string enabled = pty.read_until(kEnablePaste);
    EXPECT_EQ(enabled, "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h\x1b[?2004h");
    EXPECT_EQ(kEnableMouse.size(), 40u);

    const auto size = terminal.size();
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, (TerminalSize{80, 24}));

    terminal.restore();
    const std::string restored = pty.read_until(kShowCursor);
    EXPECT_EQ(restored, "\x1b[?2004l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?1049l\x1b[?25h");
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
    EXPECT_TRUE(same_settings(before, after));

    terminal.restore();  // a second time writes nothing
  }
  // The destructor after restore() writes nothing either, and a new terminal can open.
  ASSERT_EQ(::write(pty.slave(), "END", 3), 3);
  EXPECT_EQ(pty.read_until("END"), "END");
  auto again = Terminal::open(pty.slave(), pty.slave());
  EXPECT_TRUE(again.ok());
}

TEST(Terminal, KeysPasteAndResizeArriveAsEvents) {
  Pty pty;
  auto opened = Terminal::open(pty.slave(), pty.slave());
  ASSERT_TRUE(opened.ok()) << opened.error();
  Terminal& terminal = **opened;

  // With signals off, Ctrl+C is a key.
  pty.type("\x03");
  TerminalInput input = next_input(terminal);
  ASSERT_TRUE(std::holds_alternative<InputEvent>(input));
  const auto* key = std::get_if<KeyEvent>(&std::get<InputEvent>(input));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->ch, U'c');
  EXPECT_TRUE(key->mods.ctrl());

  // A paste that arrives in two writes is one event.
  pty.type("\x1b[200~one\r\ntw");
  EXPECT_TRUE(std::holds_alternative<InputTimeout>(terminal.poll_input(30ms)));
  pty.type("o\x1b[201~");
  input = next_input(terminal);
  ASSERT_TRUE(std::holds_alternative<InputEvent>(input));
  EXPECT_EQ(std::get<InputEvent>(input), InputEvent(PasteEvent{"one\ntwo"}));

  // A lone Esc becomes the key after its short time-out.
  pty.type("\x1b");
  input = next_input(terminal);
  ASSERT_TRUE(std::holds_alternative<InputEvent>(input));
  EXPECT_EQ(std::get<KeyEvent>(std::get<InputEvent>(input)).code, KeyCode::Esc);

  // A size change comes through the signal pipe.
  struct winsize ws {};
  ws.ws_col = 100;
  ws.ws_row = 30;
  ASSERT_EQ(::ioctl(pty.master(), TIOCSWINSZ, &ws), 0);
  ASSERT_EQ(::raise(SIGWINCH), 0);
  input = next_input(terminal);
  ASSERT_TRUE(std::holds_alternative<InputEvent>(input));
  EXPECT_EQ(std::get<InputEvent>(input), InputEvent(ResizeEvent{100, 30}));

  // Nothing typed: a time-out, not an event.
  EXPECT_TRUE(std::holds_alternative<InputTimeout>(terminal.poll_input(0ms)));
}

TEST(Terminal, HangUpEndsInput) {
  Pty pty;
  auto opened = Terminal::open(pty.slave(), pty.slave());
  ASSERT_TRUE(opened.ok()) << opened.error();
  pty.type("a");
  EXPECT_TRUE(std::holds_alternative<InputEvent>(next_input(**opened)));
  pty.close_master();
  EXPECT_TRUE(std::holds_alternative<InputHangUp>(next_input(**opened)));
  // Giving back a terminal that is gone neither fails nor blocks.
  (*opened)->restore();
}

TEST(Terminal, DrawWritesTheChangeOnly) {
  Pty pty;
  auto opened = Terminal::open(pty.slave(), pty.slave());
  ASSERT_TRUE(opened.ok()) << opened.error();
  Terminal& terminal = **opened;
  pty.read_until(kClearScreen);
  CellBuffer frame(80, 24);
  frame.put_str(0, 0, std::string(80, '='), TextStyle{});
  ASSERT_TRUE(terminal.draw(frame, CursorState{true, 2, 3}).ok());
  const std::size_t first = terminal.last_frame_bytes();
  EXPECT_GT(first, 80u);
  EXPECT_NE(pty.read_until(kShowCursor).find(std::string(80, '=')), std::string::npos);
  frame.put_str(5, 10, "x", TextStyle{});
  ASSERT_TRUE(terminal.draw(frame, CursorState{}).ok());
  EXPECT_LT(terminal.last_frame_bytes(), 40u);
  // After invalidate() (as after a size change) the whole screen is drawn again.
  terminal.invalidate();
  ASSERT_TRUE(terminal.draw(frame, CursorState{}).ok());
  EXPECT_GT(terminal.last_frame_bytes(), 80u);
  EXPECT_NE(pty.read_until(std::string(kClearScreen) + "[1;1H"), "");
}

// Runs `crash` in a child that has the terminal in full-screen mode; returns what the
// child wrote to the terminal and how it ended.
std::pair<std::string, int> crash_in_child(void (*crash)()) {
  Pty pty;
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto opened = Terminal::open(pty.slave(), pty.slave());
    if (!opened.ok()) ::_exit(3);
    if (!(*opened)->enable_input_modes().ok()) ::_exit(4);
    crash();
    ::_exit(5);
  }
  ::close(pty.slave());
  int status = 0;
  std::string out = pty.read_until(kShowCursor);
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return {out, status};
}

TEST(Terminal, CrashesGiveTheTerminalBack) {
  struct Case {
    const char* name;
    void (*crash)();
    int signal;
  };
  const Case cases[] = {
      {"segmentation fault", [] { ::raise(SIGSEGV); }, SIGSEGV},
      {"terminate", [] { std::terminate(); }, SIGABRT},
      {"SIGTERM", [] { ::raise(SIGTERM); }, SIGTERM},
      // Every signal that ends the process gives the terminal back, a hang-up included.
      {"SIGHUP", [] { ::raise(SIGHUP); }, SIGHUP},
      {"SIGINT", [] { ::raise(SIGINT); }, SIGINT},
      {"SIGUSR1", [] { ::raise(SIGUSR1); }, SIGUSR1},
      {"SIGUSR2", [] { ::raise(SIGUSR2); }, SIGUSR2},
      {"SIGALRM", [] { ::raise(SIGALRM); }, SIGALRM},
      {"SIGXCPU", [] { ::raise(SIGXCPU); }, SIGXCPU},
  };
  for (const auto& c : cases) {
    const auto [out, status] = crash_in_child(c.crash);
    EXPECT_NE(out.find("\x1b[?2004l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l"), std::string::npos)
        << c.name << ": " << testing::PrintToString(out);
    EXPECT_NE(out.find("\x1b[?1049l\x1b[?25h"), std::string::npos) << c.name;
    // The crash goes on to the handler that was there before: the default action, or a
    // sanitizer's report (which exits instead).
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << c.name << ": the crash did not end the process";
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;
    }
  }
}

TEST(Terminal, NotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto opened = Terminal::open(fds[0], fds[1]);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "failed to initialize terminal");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tavo
