/*
 * Implements Terminal on POSIX. open saves the settings, arms the shared restore, installs the
 * signal and terminate handlers, and then enters raw mode and the alternate screen. restore undoes
 * all of this once, and the destructor also calls it. The signal handlers only touch atomics and
 * write a byte to a non-blocking self-pipe. poll_input watches that pipe together with the input
 * fd and turns a resize byte into a ResizeEvent. draw keeps the last frame it wrote so that it can
 * send only the differences.
 */
#include "tui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include "tui/terminal_restore.h"

namespace tavo {

namespace {

constexpr std::string_view kInitError = "failed to initialize terminal";
// The byte on_winch writes to the self-pipe; drain_signal_pipe turns it into resize_pending_.
constexpr char kResizeByte = 'W';
constexpr std::size_t kReadChunk = 4096;

// Signals after which the process ends: the terminal is given back first, then the
// signal goes on to the action that was there before. A hang-up is one of them: the
// terminal is gone, and the program ends by it as it does on the others.
constexpr std::array<int, 18> kFatalSignals = {
    SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGABRT, SIGTERM, SIGQUIT,   SIGHUP,  SIGINT,
    SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGPROF, SIGVTALRM, SIGPWR,  SIGIO,
};

// Set by open and cleared by restore; because open uses exchange, a second open fails while a
// terminal is open.
std::atomic<bool> g_terminal_open{false};
// -1 while no terminal is open, so a handler that runs then writes nothing.
std::atomic<int> g_signal_pipe_write{-1};
// The earlier actions, indexed like kFatalSignals; they are put back before a signal is raised
// again and by remove_handlers.
struct sigaction g_previous_fatal[kFatalSignals.size()];
struct sigaction g_previous_winch {};
std::terminate_handler g_previous_terminate = nullptr;

// errno is saved and put back so the interrupted code does not see it change. The pipe is
// non-blocking, so when it is full the byte is dropped, and one pending byte is enough to report a
// resize.
void notify_pipe(char byte) {
  const int saved_errno = errno;
  const int fd = g_signal_pipe_write.load();
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved_errno;
}

void on_winch(int) { notify_pipe(kResizeByte); }

// The signal is raised again after the previous action is put back. With SA_NODEFER the signal is
// not blocked inside this handler, so it reaches that action at once, and the default action ends
// the process.
void on_fatal_signal(int sig) {
  restore_terminal();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == sig) (void)::sigaction(sig, &g_previous_fatal[i], nullptr);
  }
  (void)::raise(sig);
}

// restore_terminal runs once per arming, so any later restore from elsewhere does nothing.
[[noreturn]] void on_terminate() {
  restore_terminal();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void install_handlers() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  // SA_RESTART keeps a resize from making blocking calls elsewhere fail with EINTR.
  action.sa_flags = SA_RESTART;
  action.sa_handler = on_winch;
  (void)::sigaction(SIGWINCH, &action, &g_previous_winch);
  // SA_NODEFER lets the raise inside on_fatal_signal be delivered while the handler is still
  // running.
  action.sa_flags = SA_NODEFER;
  action.sa_handler = on_fatal_signal;
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) (void)::sigaction(kFatalSignals[i], &action, &g_previous_fatal[i]);
  g_previous_terminate = std::set_terminate(on_terminate);
}

void remove_handlers() {
  std::set_terminate(g_previous_terminate);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) (void)::sigaction(kFatalSignals[i], &g_previous_fatal[i], nullptr);
  (void)::sigaction(SIGWINCH, &g_previous_winch, nullptr);
}

// Writes until every byte is out: partial writes advance the view, EINTR retries, and EAGAIN waits
// up to 100 ms for room before retrying. A non-blocking output fd therefore still receives the
// whole frame.
Result<void> write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, 100);
        continue;
      }
      return make_error(std::string("terminal write failed: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Terminal::Terminal(int input_fd, int output_fd) : input_fd_(input_fd), output_fd_(output_fd) {}

Terminal::~Terminal() { restore(); }

Result<std::unique_ptr<Terminal>> Terminal::open(int input_fd, int output_fd) {
  struct termios saved {};
  // Checked before any process-wide state changes, so a descriptor that is not a terminal fails
  // without side effects.
  if (::tcgetattr(input_fd, &saved) != 0) return make_error(std::string(kInitError));
  if (g_terminal_open.exchange(true)) return make_error(std::string(kInitError));
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    // No Terminal exists yet to clear the flag in restore, so it is cleared here.
    g_terminal_open.store(false);
    return make_error(std::string(kInitError));
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Terminal> terminal(new Terminal(input_fd, output_fd));
  terminal->signal_read_.reset(fds[0]);
  terminal->signal_write_.reset(fds[1]);
  // The pipe ends are owned by the terminal first, so restore closes them on every failure path
  // below.
  g_signal_pipe_write.store(fds[1]);

  // Armed before anything changes, so that every later failure or crash gives it back.
  arm_terminal_restore(input_fd, output_fd, saved);
  // Installed after arming, so on_fatal_signal always has settings to give back.
  install_handlers();
  terminal->handlers_installed_ = true;

  struct termios raw = saved;
  ::cfmakeraw(&raw);
  // read returns once at least one byte is there, with no inter-byte timer; all waiting is left to
  // poll.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSAFLUSH also drops any input that was typed but not yet read.
  if (::tcsetattr(input_fd, TCSAFLUSH, &raw) != 0) {
    terminal->restore();
    return make_error(std::string(kInitError));
  }
  // Noted before the bytes are written, so a crash during the write still leaves the alternate
  // screen.
  note_alternate_screen();
  std::string enter(kEnterAlternateScreen);
  enter += kHideCursor;
  enter += kClearScreen;
  // Reading the size once here makes open fail on a terminal whose size cannot be read.
  if (!terminal->write_all(enter).ok() || !terminal->size().ok()) {
    terminal->restore();
    return make_error(std::string(kInitError));
  }
  return terminal;
}

Result<void> Terminal::enable_input_modes() {
  // Noted before writing, for the same reason as note_alternate_screen in open.
  input_modes_on_ = true;
  note_input_modes();
  std::string bytes(kEnableMouse);
  bytes += kEnablePaste;
  return write_all(bytes);
}

void Terminal::disable_input_modes() {
  if (!input_modes_on_) return;
  input_modes_on_ = false;
  note_input_modes_off();
  // Paste goes off first; if that write fails, the mouse write is skipped.
  if (write_all(kDisablePaste).ok()) (void)write_all(kDisableMouse);
}

// restored_ makes the destructor's call after an explicit restore do nothing.
void Terminal::restore() {
  if (restored_) return;
  restored_ = true;
  disable_input_modes();
  // disable_input_modes has already noted the modes off, so restore_terminal does not write them a
  // second time.
  restore_terminal();
  if (handlers_installed_) {
    remove_handlers();
    handlers_installed_ = false;
  }
  // Cleared before the pipe closes, so a handler never writes to a closed or reused descriptor.
  g_signal_pipe_write.store(-1);
  signal_write_.reset();
  signal_read_.reset();
  g_terminal_open.store(false);
}

Result<TerminalSize> Terminal::size() const {
  struct winsize ws {};
  // The output fd is tried first and then the input fd; it fails only when both fail, with errno
  // from the second call.
  if (::ioctl(output_fd_, TIOCGWINSZ, &ws) != 0 && ::ioctl(input_fd_, TIOCGWINSZ, &ws) != 0) {
    return make_error(std::string("cannot read the terminal size: ") + std::strerror(errno));
  }
  return TerminalSize{ws.ws_col, ws.ws_row};
}

Result<void> Terminal::write_all(std::string_view bytes) { return write_fd(output_fd_, bytes); }

Result<void> Terminal::draw(const CellBuffer& frame, const CursorState& cursor) {
  frame_bytes_.clear();
  if (have_previous_) {
    append_frame_diff(frame_bytes_, previous_, frame, cursor);
  } else {
    append_full_redraw(frame_bytes_, frame, cursor);
  }
  // Counted before the write, so the count is set even when the write fails.
  last_frame_bytes_ = frame_bytes_.size();
  auto written = write_all(frame_bytes_);
  if (!written.ok()) {
    // After a failed write, what the screen shows is unknown, so the next draw redraws everything.
    have_previous_ = false;
    return written;
  }
  previous_ = frame;
  have_previous_ = true;
  return {};
}

// Reads until the non-blocking pipe is empty; several resize bytes collapse into one pending flag.
void Terminal::drain_signal_pipe() {
  char bytes[64];
  while (true) {
    const ssize_t n = ::read(signal_read_.get(), bytes, sizeof bytes);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] == kResizeByte) resize_pending_ = true;
    }
  }
}

// One read per call; the bytes reach the decoder together with their arrival time, which the Esc
// time-out is measured from.
void Terminal::read_input() {
  char bytes[kReadChunk];
  const ssize_t n = ::read(input_fd_, bytes, sizeof bytes);
  if (n > 0) {
    decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(n)), InputDecoder::Clock::now());
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    hung_up_ = true;  // end of input, or the terminal is gone (EIO)
  }
}

// Each pass checks in order: buffered events, then a pending resize, then a hang-up, and only then
// polls.
TerminalInput Terminal::poll_input(std::chrono::milliseconds timeout) {
  using Clock = InputDecoder::Clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    const Clock::time_point now = Clock::now();
    if (auto event = decoder_.next(now)) return *event;
    if (resize_pending_) {
      resize_pending_ = false;
      have_previous_ = false;  // the terminal may have moved or cleared what it showed
      // If the size cannot be read, the resize is dropped and waiting goes on.
      if (auto s = size(); s.ok()) return InputEvent{ResizeEvent{s->columns, s->rows}};
    }
    if (hung_up_) return InputHangUp{};

    Clock::duration wait = deadline > now ? deadline - now : Clock::duration::zero();
    // The decoder's pending time-out, such as a lone Esc, shortens the wait so its event comes out
    // on time.
    if (auto due = decoder_.time_until_timeout(now)) wait = std::min(wait, *due);
    // Rounding up makes a 0.4 ms wait into 1 ms rather than 0, so poll does not spin.
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    std::array<pollfd, 2> fds{{{input_fd_, POLLIN, 0}, {signal_read_.get(), POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait_ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return InputTimeout{};
    }
    // The pipe is drained first, so a resize that comes in the same wake-up is seen at the top of
    // the next pass.
    if (fds[1].revents & POLLIN) drain_signal_pipe();
    if (fds[0].revents & POLLIN) {
      read_input();
    } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      hung_up_ = true;
    }
    if (Clock::now() >= deadline) {
      // One more look: an Esc time-out may have passed together with the deadline.
      if (auto event = decoder_.next(Clock::now())) return *event;
      return InputTimeout{};
    }
  }
}

}  // namespace tavo
