#include "tools/process_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "base/unique_fd.h"
#include "tools/process_group_registry.h"
#include "tools/unix_socket_filter.h"

extern char** environ;

namespace tavo {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from one pipe before the loop looks at the clock and the flag again.
constexpr std::size_t kReadBurstBytes = 1u << 20;
// Longest limit the clock arithmetic accepts; longer limits behave as this one.
constexpr auto kLongestLimit = std::chrono::hours(24 * 365 * 100);

// Length of an unfinished UTF-8 sequence at the end of `text` (0 when it ends on a
// character boundary).
std::size_t unfinished_suffix(std::string_view text) {
  const std::size_t look = std::min<std::size_t>(text.size(), 3);
  for (std::size_t back = 1; back <= look; ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
    std::size_t needed = 1;
    if ((byte & 0xE0) == 0xC0) needed = 2;
    else if ((byte & 0xF0) == 0xE0) needed = 3;
    else if ((byte & 0xF8) == 0xF0) needed = 4;
    return needed > back ? back : 0;
  }
  return 0;
}

std::size_t leading_continuations(std::string_view text) {
  std::size_t count = 0;
  while (count < text.size() && count < 3 &&
         (static_cast<unsigned char>(text[count]) & 0xC0) == 0x80) {
    ++count;
  }
  return count;
}

std::string system_message(int error_number) { return std::strerror(error_number); }

// The program's path: as given when it holds a '/', else the first executable
// regular file of that name along PATH.
std::optional<std::string> resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::string_view search = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    std::string candidate = dir.empty() ? name : fmt::format("{}/{}", dir, name);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

struct PipePair {
  UniqueFd read_end;
  UniqueFd write_end;
};

std::optional<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The started child: kills its group and reaps it unless it was reaped already.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (!reaped_) {
      kill_group();
      wait_blocking();
    }
    // A killed group is gone; one whose leader exited may have left a background job
    // running, which the program then ends on its way out.
    if (killed_) {
      untrack_process_group(pid_);
    } else {
      untrack_process_group_if_empty(pid_);
    }
  }

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }

  void kill_group() {
    // The group outlives its leader while any member is left, and its id is not
    // handed out again before the group is empty.
    ::kill(-pid_, SIGKILL);
    if (!reaped_) ::kill(pid_, SIGKILL);
    killed_ = true;
  }

  // True once the child has ended and been reaped; -1 in `error` on failure.
  bool try_reap(int& error) {
    error = 0;
    if (reaped_) return true;
    while (true) {
      const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        return true;
      }
      if (done == 0) return false;
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
  }

  void wait_blocking() {
    if (reaped_) return;
    while (::waitpid(pid_, &status_, 0) < 0) {
      if (errno != EINTR) break;
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  int status_ = 0;
  bool reaped_ = false;
  bool killed_ = false;
};

struct Spawned {
  std::unique_ptr<ChildProcess> child;
  UniqueFd standard_output;
  UniqueFd standard_error;
};

std::variant<Spawned, ProcessFailure> spawn(const std::vector<std::string>& argv, ProcessGroupOwner owner) {
  auto start_failure = [](int error_number) {
    return ProcessFailure{ProcessFailureStage::kStart, system_message(error_number)};
  };
  if (argv.empty()) return start_failure(EINVAL);
  for (const std::string& arg : argv) {
    // A C string would silently end at the NUL and run something else.
    if (arg.find('\0') != std::string::npos) {
      return ProcessFailure{ProcessFailureStage::kStart, std::string(kNulInArgument)};
    }
  }
  const std::optional<std::string> program = resolve_program(argv[0]);
  if (!program) return start_failure(ENOENT);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  auto out_pipe = make_pipe();
  auto err_pipe = make_pipe();
  auto report_pipe = make_pipe();  // carries errno from a failed exec
  if (!out_pipe || !err_pipe || !report_pipe) return start_failure(errno);
  // The child never reads the terminal: it has none, and in no mode is there anyone to
  // answer it.
  UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_input) return start_failure(errno);

  const UnixSocketFilter socket_filter = UnixSocketFilter::for_tool_children();
  const pid_t parent = ::getpid();
  // No signal handler of the program may run in the child before its own are set.
  sigset_t all_signals;
  sigset_t parent_mask;
  ::sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &parent_mask);
  const pid_t pid = ::fork();
  if (pid != 0) {
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &parent_mask, nullptr);
    if (pid < 0) return start_failure(fork_error);
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on. A session of its own: no
    // controlling terminal, so nothing the command runs can reach the user's terminal
    // (read it, write to it or push input into it), and the terminal's signals never
    // reach it; it leads a process group of its own as well.
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int sources[3] = {null_input.get(), out_pipe->write_end.get(), err_pipe->write_end.get()};
    for (int k = 0; k < 3; ++k) {
      if (sources[k] == targets[k]) {
        ::fcntl(targets[k], F_SETFD, 0);
      } else if (::dup2(sources[k], targets[k]) < 0) {
        const int error_number = errno;
        [[maybe_unused]] auto written = ::write(report_pipe->write_end.get(), &error_number, sizeof error_number);
        ::_exit(127);
      }
    }
    const int filter_error = socket_filter.install();
    if (filter_error == 0) ::execve(program->c_str(), args.data(), environ);
    const int error_number = filter_error != 0 ? filter_error : errno;
    [[maybe_unused]] auto written = ::write(report_pipe->write_end.get(), &error_number, sizeof error_number);
    ::_exit(127);
  }

  // The group exists once the child has called setsid(), which it does before exec; the
  // wait for exec below is therefore also the wait for the group. Until then a kill of
  // the child itself reaches all there is.
  (void)track_process_group(pid, owner);
  auto child = std::make_unique<ChildProcess>(pid);
  out_pipe->write_end.reset();
  err_pipe->write_end.reset();
  report_pipe->write_end.reset();

  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report_pipe->read_end.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    child->wait_blocking();
    return start_failure(exec_error);
  }
  return Spawned{std::move(child), std::move(out_pipe->read_end), std::move(err_pipe->read_end)};
}

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
#else
  (void)pid;
#endif
  return UniqueFd();
}

// One pipe being drained into its capture.
struct Drain {
  UniqueFd fd;
  BoundedCapture* capture;
  bool at_end = false;
};

// Reads what the pipe has now, up to one burst. Returns errno on a read failure.
int read_available(Drain& drain) {
  if (drain.at_end) return 0;
  char buffer[65536];
  std::size_t taken = 0;
  while (taken < kReadBurstBytes) {
    const ssize_t got = ::read(drain.fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      drain.capture->append(std::string_view(buffer, static_cast<std::size_t>(got)));
      taken += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) {
      drain.at_end = true;
      drain.fd.reset();
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    const int error_number = errno;
    drain.at_end = true;
    drain.fd.reset();
    return error_number;
  }
  return 0;
}

void fill_exit_status(ProcessResult& result, int status) {
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
}

}  // namespace

BoundedCapture::BoundedCapture(std::size_t head_limit, std::size_t tail_limit)
    : head_limit_(head_limit), tail_limit_(tail_limit) {}

void BoundedCapture::append(std::string_view bytes) {
  total_ += bytes.size();
  if (head_.size() < head_limit_) {
    const std::size_t take = std::min(bytes.size(), head_limit_ - head_.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return;
  tail_.append(bytes);
  // Trim in large steps so that keeping the tail stays linear in the output size.
  if (tail_.size() > 2 * tail_limit_ + 65536) tail_.erase(0, tail_.size() - tail_limit_);
}

std::string_view BoundedCapture::kept_tail() const {
  std::string_view tail = tail_;
  if (tail.size() > tail_limit_) tail.remove_prefix(tail.size() - tail_limit_);
  return tail;
}

std::uint64_t BoundedCapture::omitted_bytes() const {
  return total_ - head_.size() - kept_tail().size();
}

std::uint64_t BoundedCapture::text_size() const {
  std::string_view tail = kept_tail();
  const std::uint64_t omitted = omitted_bytes();
  if (omitted == 0) return head_.size() + tail.size();
  const std::size_t head_cut = unfinished_suffix(head_);
  const std::size_t tail_cut = leading_continuations(tail);
  const std::string note = fmt::format(fmt::runtime(kOmittedOutputNote), omitted + head_cut + tail_cut);
  return head_.size() - head_cut + note.size() + tail.size() - tail_cut;
}

std::optional<std::uint64_t> full_output_length(std::uint64_t text_size, const ProcessResult& result) {
  const BoundedCapture* captures[] = {&result.standard_output, &result.standard_error};
  bool dropped = false;
  std::uint64_t full = text_size;
  for (const BoundedCapture* capture : captures) {
    if (capture->omitted_bytes() == 0) continue;
    dropped = true;
    // The omission note stands in the text in place of the dropped bytes.
    full = full - capture->text_size() + capture->total_bytes();
  }
  if (!dropped) return std::nullopt;
  return full;
}

std::string BoundedCapture::bytes() const {
  std::string_view tail = kept_tail();
  const std::uint64_t omitted = omitted_bytes();
  if (omitted == 0) return head_ + std::string(tail);
  std::string_view head = head_;
  const std::size_t head_cut = unfinished_suffix(head);
  head.remove_suffix(head_cut);
  const std::size_t tail_cut = leading_continuations(tail);
  tail.remove_prefix(tail_cut);
  std::string text(head);
  text += fmt::format(fmt::runtime(kOmittedOutputNote), omitted + head_cut + tail_cut);
  text += tail;
  return text;
}

ProcessOutcome run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  auto spawned = spawn(argv, options.group_owner);
  if (auto* failure = std::get_if<ProcessFailure>(&spawned)) return std::move(*failure);
  Spawned& started = std::get<Spawned>(spawned);
  ChildProcess& child = *started.child;

  ProcessResult result;
  result.standard_output = BoundedCapture(options.capture_head_bytes, options.capture_tail_bytes);
  result.standard_error = BoundedCapture(options.capture_head_bytes, options.capture_tail_bytes);
  Drain drains[2] = {{std::move(started.standard_output), &result.standard_output},
                     {std::move(started.standard_error), &result.standard_error}};
  for (Drain& drain : drains) {
    const int flags = ::fcntl(drain.fd.get(), F_GETFL);
    ::fcntl(drain.fd.get(), F_SETFL, flags | O_NONBLOCK);
  }
  UniqueFd pidfd = open_pidfd(child.pid());

  const auto start = Clock::now();
  const auto deadline = start + std::min<std::chrono::nanoseconds>(options.time_limit, kLongestLimit);
  const auto tick = std::max(options.cancel_poll_interval, std::chrono::milliseconds(1));
  auto wait_failure = [](int error_number) {
    return ProcessFailure{ProcessFailureStage::kWait, system_message(error_number)};
  };

  while (true) {
    // The clock is read before the child is asked: a child that ends between the
    // two is then seen as ended, not as one that ran past the limit.
    const auto now = Clock::now();
    int wait_error = 0;
    const bool exited = child.try_reap(wait_error);
    if (wait_error != 0) return wait_failure(wait_error);
    // Under kExit an exited child still has its pipes read to their end, within
    // the same limit and interrupt checks.
    if (exited && drains[0].at_end && drains[1].at_end) break;

    const bool interrupted = options.cancel && options.cancel->load(std::memory_order_acquire);
    const bool timed_out = now >= deadline;
    if (interrupted || timed_out) {
      child.kill_group();
      child.wait_blocking();
      // What was written before the kill is still kept.
      for (Drain& drain : drains) (void)read_available(drain);
      if (!(exited && options.completion == CompletionRule::kExit)) {
        result.end = interrupted ? ProcessEnd::kInterrupted : ProcessEnd::kTimedOut;
      }
      break;
    }

    pollfd fds[3];
    nfds_t count = 0;
    for (Drain& drain : drains) {
      if (!drain.at_end) fds[count++] = pollfd{drain.fd.get(), POLLIN, 0};
    }
    if (!exited && pidfd) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const auto wait = std::min<std::chrono::milliseconds>(remaining, tick);
    if (::poll(fds, count, static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) < 0 &&
        errno != EINTR) {
      return wait_failure(errno);
    }
    for (Drain& drain : drains) {
      if (const int error_number = read_available(drain); error_number != 0) {
        return wait_failure(error_number);
      }
    }
  }

  fill_exit_status(result, child.status());
  return result;
}

}  // namespace tavo
