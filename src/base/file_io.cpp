/*
 * Implements bounded, type-checked file reading and two ways of writing. open_regular_file is the
 * gate used by reading, appending and creating: it opens without blocking, keeps only regular
 * files and clears O_NONBLOCK afterwards. read_regular_fd then enforces the size bound;
 * write_file_atomic writes a temporary file and renames it over the target; append_line locks the
 * file, cuts a partial last line found by whole_lines_end, and writes one line in a single call.
 * Errors come back as text built from strerror.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace tavo {

namespace {

constexpr std::size_t kReadChunk = 65536;

// Reads errno when called, so it must come before any other call that could change errno; callers
// that unlink first restore errno.
Error errno_error(const std::string& what, const std::filesystem::path& path) {
  return make_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// write may take fewer bytes than asked, so the loop resumes at the remainder; EINTR retries.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

BoundedRead failure(int error_number, std::string reason) {
  BoundedRead out;
  out.failed = true;
  out.error_number = error_number;
  out.reason = std::move(reason);
  return out;
}

BoundedRead system_failure(int error_number) { return failure(error_number, std::strerror(error_number)); }

// error_number 0 marks a refusal by size, as the header promises.
BoundedRead too_large(std::uint64_t size, std::uint64_t max_bytes) {
  return failure(0, fmt::format(fmt::runtime(kFileTooLarge), size, max_bytes));
}

// Size of the file once a last line without its line feed is cut off: the end of
// the last line feed, found by reading backwards from the end.
Result<off_t> whole_lines_end(int fd, off_t size) {
  char last = 0;
  if (size == 0) return size;
  // A one-byte look at the end settles the usual case, a file ending in a line feed, without
  // scanning.
  if (::pread(fd, &last, 1, size - 1) != 1) return make_error(std::strerror(errno));
  if (last == '\n') return size;
  std::vector<char> buffer(kReadChunk);
  off_t end = size;
  while (end > 0) {
    // Scans backwards in 64 KiB chunks. Size 100000 with its last feed at offset 30000: the first
    // chunk covers 34464..100000 and finds none, the next covers 0..34464 and yields 30001.
    const off_t begin = end > static_cast<off_t>(buffer.size()) ? end - static_cast<off_t>(buffer.size()) : 0;
    const auto want = static_cast<std::size_t>(end - begin);
    const ssize_t got = ::pread(fd, buffer.data(), want, begin);
    if (got < 0) {
      // begin and end are unchanged, so the same chunk is read again.
      if (errno == EINTR) continue;
      return make_error(std::strerror(errno));
    }
    // A short read is reported as an error rather than retried.
    if (static_cast<std::size_t>(got) != want) return make_error("short read");
    const void* feed = ::memrchr(buffer.data(), '\n', want);
    if (feed != nullptr) return begin + (static_cast<const char*>(feed) - buffer.data()) + 1;
    end = begin;
  }
  // No line feed anywhere: the whole file is one cut-off line and the result is 0.
  return off_t{0};
}

}  // namespace

OpenedFile open_regular_file(const std::filesystem::path& path, int flags, LinkPolicy links, mode_t mode) {
  OpenedFile out;
  // Closes any descriptor and marks the file refused for its type; a nonzero error_number keeps
  // its system text, 0 gets kNotRegularFile.
  const auto refuse = [&out](int error_number) {
    out.fd.reset();
    out.not_regular = true;
    out.error_number = error_number;
    out.reason = error_number != 0 ? std::strerror(error_number) : std::string(kNotRegularFile);
    return std::move(out);
  };
  // O_NOCTTY: a terminal device never becomes the controlling terminal.
  int open_flags = flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link.
  if (links == LinkPolicy::Refuse) open_flags |= O_NOFOLLOW;
  out.fd.reset(::open(path.c_str(), open_flags, mode));
  if (!out.fd) {
    const int saved = errno;
    if (saved == EISDIR) return refuse(EISDIR);
    // ELOOP: a link where none is followed; ENXIO: a FIFO without a reader opened
    // for writing, or a socket. Either way something other than a regular file.
    if (saved == ELOOP || saved == ENXIO) {
      struct stat st {};
      // Under Refuse, lstat examines the link itself. If the stat fails or shows a regular file,
      // the original open error is reported instead.
      const int found = links == LinkPolicy::Refuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
      if (found == 0 && !S_ISREG(st.st_mode)) return refuse(0);
    }
    out.error_number = saved;
    out.reason = std::strerror(saved);
    return out;
  }
  struct stat st {};
  // fstat checks the object actually opened, not whatever the path names at a later moment.
  if (::fstat(out.fd.get(), &st) != 0) {
    out.error_number = errno;
    out.reason = std::strerror(out.error_number);
    out.fd.reset();
    return out;
  }
  if (S_ISDIR(st.st_mode)) return refuse(EISDIR);
  if (!S_ISREG(st.st_mode)) return refuse(0);
  // Reads and writes of a regular file wait as usual.
  const int status = ::fcntl(out.fd.get(), F_GETFL);
  // If O_NONBLOCK cannot be cleared, the descriptor is dropped and the fcntl error reported;
  // not_regular stays false.
  if (status == -1 || ::fcntl(out.fd.get(), F_SETFL, status & ~O_NONBLOCK) == -1) {
    out.error_number = errno;
    out.reason = std::strerror(out.error_number);
    out.fd.reset();
  }
  return out;
}

// Only ENOENT counts as missing; a permission error or a refusal is not.
bool BoundedRead::missing() const { return failed && error_number == ENOENT; }

BoundedRead read_regular_fd(int fd, std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_failure(errno);
  if (S_ISDIR(st.st_mode)) return system_failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return failure(0, std::string(kNotRegularFile));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The size from fstat refuses a large file before any byte is read.
  if (size > max_bytes) return too_large(size, max_bytes);
  BoundedRead out;
  out.text.reserve(static_cast<std::size_t>(size));
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (n == 0) break;
    // Checked again while reading because the file may grow after fstat: with a 16 MiB bound, a
    // file that reaches 16 MiB plus one byte is refused with the running total.
    if (out.text.size() + static_cast<std::size_t>(n) > max_bytes) {
      return too_large(out.text.size() + static_cast<std::size_t>(n), max_bytes);
    }
    out.text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

BoundedRead read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes, LinkPolicy links) {
  OpenedFile file = open_regular_file(path, O_RDONLY, links);
  // The refusal flag is not carried over; a type refusal shows as error_number 0.
  if (!file.ok()) return failure(file.error_number, std::move(file.reason));
  return read_regular_fd(file.fd.get(), max_bytes);
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes, LinkPolicy links) {
  BoundedRead read = read_regular_file(path, max_bytes, links);
  if (!read.ok()) return make_error("cannot read " + path.string() + ": " + read.reason);
  return std::move(read.text);
}

std::string_view whole_lines(std::string_view text) {
  const std::size_t last_feed = text.rfind('\n');
  // "a\nb" gives "a\n"; text with no line feed gives an empty view.
  return last_feed == std::string_view::npos ? std::string_view() : text.substr(0, last_feed + 1);
}
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content) {
  mode_t mode = 0666;
  struct stat st {};
  // lstat, so a symbolic link at the path is refused rather than followed or replaced.
  bool existed = ::lstat(path.c_str(), &st) == 0;
  if (existed && !S_ISREG(st.st_mode)) {
    return make_error("cannot write " + path.string() + ": " + std::string(kNotRegularFile));
  }
  // Keeps all permission bits, including set-id and sticky bits.
  if (existed) mode = st.st_mode & 07777;

  std::random_device rd;
  // The temporary sits in the same directory so the rename stays within one file system; the pid
  // and a random number make the name unlikely to collide, and O_EXCL refuses any file already
  // there.
  const auto tmp = path.parent_path() /
                   ("." + path.filename().string() + ".tmp" + std::to_string(::getpid()) + "-" +
                    std::to_string(rd()));
  // For an existing file the temporary starts at 0600 and fchmod gives it the old bits exactly,
  // untouched by umask; a new file gets 0666 less umask.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : 0666));
  if (!fd) return errno_error("cannot write", path);
  if (existed) ::fchmod(fd.get(), mode);
  auto written = write_all(fd.get(), content);
  if (!written) {
    ::unlink(tmp.c_str());
    return make_error("cannot write " + path.string() + ": " + written.error());
  }
  // close can report a write error, so its result is checked; release keeps UniqueFd from closing
  // the descriptor a second time.
  if (::close(fd.release()) != 0) {
    ::unlink(tmp.c_str());
    return errno_error("cannot write", path);
  }
  // rename replaces the target in one step; errno is saved because unlink may overwrite it.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return errno_error("cannot replace", path);
  }
  return {};
}

Result<void> append_line(const std::filesystem::path& path, std::string_view line) {
  // Read-write rather than write-only because whole_lines_end reads the tail with pread; O_APPEND
  // places every write at the current end.
  OpenedFile file = open_regular_file(path, O_RDWR | O_APPEND | O_CREAT, LinkPolicy::Refuse);
  if (!file.ok()) return make_error("cannot append to " + path.string() + ": " + file.reason);
  const UniqueFd& fd = file.fd;
  struct stat st {};
  // Appenders of one file, in this process or another, take turns: the check for a
  // cut-off last line must not see another append half done.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    // EINTR retries the lock; the lock lasts until the descriptor closes when the function
    // returns.
    if (errno != EINTR) return errno_error("cannot lock", path);
  }
  // The size is read under the lock, so it includes every append another holder finished.
  if (::fstat(fd.get(), &st) != 0) return errno_error("cannot stat", path);
  auto end = whole_lines_end(fd.get(), st.st_size);
  if (!end.ok()) return make_error("cannot read " + path.string() + ": " + end.error());
  // "a\nbc" has size 4 and whole-line end 2, so it is cut to 2 before the new line is written.
  if (end.value() != st.st_size) {
    if (::ftruncate(fd.get(), end.value()) != 0) return errno_error("cannot repair", path);
    // The new size is the point a failed write is cut back to.
    st.st_size = end.value();
  }
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  ssize_t n;
  // One write for the line and its feed, so the line is never split across two calls; EINTR
  // retries.
  do {
    n = ::write(fd.get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  // Only a full count is success; anything shorter is undone below.
  if (n == static_cast<ssize_t>(buf.size())) return {};
  const int saved = errno;
  // Never leave half a line behind: it would break every later load.
  if (::ftruncate(fd.get(), st.st_size) != 0) {
    // nothing more can be done; report the original failure
  }
  // A negative result is a system error; otherwise the write was short.
  if (n < 0) {
    errno = saved;
    return errno_error("cannot append to", path);
  }
  return make_error("cannot append to " + path.string() + ": short write");
}

Result<void> create_file_if_missing(const std::filesystem::path& path) {
  // O_CREAT without O_TRUNC or O_EXCL leaves an existing regular file unchanged; a symbolic link
  // or other file type in its place is refused.
  OpenedFile file = open_regular_file(path, O_WRONLY | O_CREAT, LinkPolicy::Refuse);
  if (!file.ok()) return make_error("cannot open " + path.string() + ": " + file.reason);
  return {};
}

}  // namespace tavo
