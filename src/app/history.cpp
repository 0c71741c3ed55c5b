/*
 * Keeps the REPL's prompt history in memory and moves it to and from its file. Entries enter
 * through push, which refuses empty lines and a repeat of the newest entry, and trims to
 * HISTORY_MAX_ENTRIES. add marks the history unsaved; entries read by load through add_file_text
 * do not. save writes file_text under an exclusive flock and load reads under a shared one, so
 * callers of these two never see a half-written file.
 */
#include "app/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/unique_fd.h"

namespace tavo {

namespace {

constexpr std::string_view kOpenFailed = "cannot open history file {}: {}";
constexpr std::string_view kLockFailed = "cannot lock history file {}: {}";
constexpr std::string_view kReadFailed = "cannot read history file {}: {}";
constexpr std::string_view kWriteFailed = "cannot write history file {}: {}";

// Formats with the strerror text of the errno value the caller captured.
std::string failure(std::string_view format, const std::filesystem::path& path, int error) {
  return fmt::format(fmt::runtime(format), path.string(), std::strerror(error));
}

// Retries when a signal interrupts the wait. Any other failure returns false with errno left for
// the caller to report.
bool lock(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

std::string escape_history_entry(std::string_view entry) {
  std::string out;
  out.reserve(entry.size());
  for (char c : entry) {
    // Doubling the backslash keeps the escape reversible. An entry holding a backslash then 'n' is
    // written as two backslashes then 'n', which unescape reads back as one backslash then 'n',
    // not as a line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape_history_entry(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    // The pair is consumed as one unit, so in two backslashes followed by 'n' the second backslash
    // is never joined with the 'n'.
    if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n')) {
      out += line[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

bool History::push(std::string entry) {
  if (entry.empty()) return false;
  if (!entries_.empty() && entries_.back() == entry) return false;
  entries_.push_back(std::move(entry));
  while (entries_.size() > HISTORY_MAX_ENTRIES) entries_.pop_front();
  return true;
}

bool History::add(std::string_view line) {
  if (!push(std::string(line))) return false;
  unsaved_ = true;
  return true;
}

void History::add_file_text(std::string_view text) {
  bool first = true;
  bool escaped = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // start can pass the end after the last line, which stops the loop; a final line without a
    // line feed is still taken.
    start = end + 1;
    if (first) {
      first = false;
      // The header counts only on the first line. A later "#V2" line is an ordinary entry, and a
      // file without the header is read as plain lines with no unescaping.
      if (line == kHistoryHeader) {
        escaped = true;
        continue;
      }
    }
    if (line.empty()) continue;
    push(escaped ? unescape_history_entry(line) : std::string(line));
  }
}

std::string History::file_text() const {
  std::string text(kHistoryHeader);
  text += '\n';
  for (const auto& entry : entries_) {
    text += escape_history_entry(entry);
    text += '\n';
  }
  return text;
}

Result<void> History::load(const std::filesystem::path& path) {
  // Opened without waiting: a FIFO in the history's place must not hold up the start.
  OpenedFile file = open_regular_file(path, O_RDONLY, LinkPolicy::Follow);
  if (!file.ok()) return make_error(fmt::format(fmt::runtime(kOpenFailed), path.string(), file.reason));
  const UniqueFd& fd = file.fd;
  // A shared lock allows several readers at once, but none while a save holds the exclusive lock.
  if (!lock(fd.get(), LOCK_SH)) return make_error(failure(kLockFailed, path, errno));
  BoundedRead read = read_regular_fd(fd.get(), kSmallFileMaxBytes);
  if (!read.ok()) return make_error(fmt::format(fmt::runtime(kReadFailed), path.string(), read.reason));
  // Entries go through push, so they join any already held and the limit applies; unsaved_ stays
  // as it was.
  add_file_text(read.text);
  return {};
}

Result<void> History::save(const std::filesystem::path& path) {
  // Nothing is written unless something was added since the last successful save, so a session
  // that only loaded history leaves the file untouched.
  if (!unsaved_) return {};
  // Not O_TRUNC: another process may hold the lock and be writing; the file is cut
  // only once this one holds the exclusive lock.
  OpenedFile file = open_regular_file(path, O_WRONLY | O_CREAT, LinkPolicy::Follow, 0600);
  if (!file.ok()) return make_error(fmt::format(fmt::runtime(kOpenFailed), path.string(), file.reason));
  const UniqueFd& fd = file.fd;
  // The 0600 passed to the open applies only when the file is created; fchmod narrows an existing
  // file's mode as well.
  if (::fchmod(fd.get(), 0600) != 0) return make_error(failure(kWriteFailed, path, errno));
  if (!lock(fd.get(), LOCK_EX)) return make_error(failure(kLockFailed, path, errno));
  if (::ftruncate(fd.get(), 0) != 0) return make_error(failure(kWriteFailed, path, errno));
  const std::string text = file_text();
  std::size_t written = 0;
  // Writes may be partial or interrupted; each pass continues from where the last one stopped.
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(failure(kWriteFailed, path, errno));
    }
    written += static_cast<std::size_t>(n);
  }
  // Cleared only after the whole text is written, so a failed save leaves the entries marked for
  // the next attempt.
  unsaved_ = false;
  return {};
}

}  // namespace tavo
