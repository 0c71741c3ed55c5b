/*
 * Decides whether a settings file is in a state that a sandboxed run left behind, by reading watch
 * records and the taint list. States come from lstat. format_watch_entries writes them as text
 * lines and parse_watch_entries reads them back. is_tainted first compares the file's current
 * state with the taint list. It then scans the run- records in the record directory whose lock is
 * free, and treats any entry that changed since it was recorded as tainted. Every file read uses
 * O_NOFOLLOW and stops once more than 1 MiB has been read.
 */
#include "config/sandbox_taint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "config/environment.h"

namespace tavo {

namespace {

constexpr std::string_view kRecordDirName = "sandbox-watch";
// 1 MiB; read_fd stops after the chunk that passes it, so a text can exceed it by at most 4096
// bytes.
constexpr std::size_t kRecordMaxBytes = 1 << 20;

std::string read_fd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; any other error, or end of file, ends the text
    // with what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kRecordMaxBytes) break;
  }
  return text;
}

}  // namespace

std::string read_watch_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  return read_fd(fd.get());
}

std::vector<WatchedPath> changed_entries(std::string_view text) {
  std::vector<WatchedPath> out;
  for (auto& entry : parse_watch_entries(text)) {
    PathState now = path_state(entry.path);
    // An entry is kept when any field differs, including exists flipping either way; for example,
    // a path recorded as "-" that now exists is returned with its new state.
    if (now != entry.state) out.push_back({std::move(entry.path), now});
  }
  return out;
}

std::string taint_record_dir() {
  std::string data;
  if (auto home = env_text("TAVO_HOME")) {
    data = *home;
  } else if (auto user = env_text("HOME")) {
    data = *user + "/.tavo";
  } else {
    data = "/tmp/.tavo";
  }
  // An empty data directory (an empty TAVO_HOME) or "/" yields no record directory, which
  // is_tainted treats as nothing tainted.
  if (data.empty() || data == "/") return {};
  return (std::filesystem::path(data) / kRecordDirName).string();
}

PathState path_state(const std::string& path) {
  PathState state;
  struct stat st {};
  // Any lstat failure, not only absence, yields the default state with exists false.
  if (::lstat(path.c_str(), &st) != 0) return state;
  state.exists = true;
  state.dev = st.st_dev;
  state.ino = st.st_ino;
  state.size = static_cast<std::uint64_t>(st.st_size);
  // Both times are folded into nanoseconds, so two states compare with a single equality.
  state.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  state.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return state;
}

std::string format_watch_entries(const std::vector<WatchedPath>& entries) {
  std::string out;
  for (const auto& [path, s] : entries) {
    if (s.exists) {
      out += fmt::format("{} {} {} {} {}\t{}\n", s.dev, s.ino, s.size, s.mtime_ns, s.ctime_ns, path);
    } else {
      out += fmt::format("-\t{}\n", path);
    }
  }
  return out;
}

std::vector<WatchedPath> parse_watch_entries(std::string_view text) {
  std::vector<WatchedPath> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // A line without its newline was cut short and is left out.
    if (end == std::string_view::npos) break;
    const std::string line(text.substr(0, end));
    text.remove_prefix(end + 1);
    const auto tab = line.find('\t');
    // Lines with no tab, or with an empty path after it, are skipped.
    if (tab == std::string::npos || tab + 1 == line.size()) continue;
    WatchedPath entry;
    entry.path = line.substr(tab + 1);
    const std::string numbers = line.substr(0, tab);
    if (numbers != "-") {
      unsigned long long dev = 0, ino = 0, size = 0;
      long long mtime = 0, ctime = 0;
      // A line whose five numbers do not all parse is dropped rather than read as a missing path.
      if (std::sscanf(numbers.c_str(), "%llu %llu %llu %lld %lld", &dev, &ino, &size, &mtime, &ctime) != 5) continue;
      entry.state = {true, dev, ino, size, mtime, ctime};
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<WatchedPath> changed_in_unlocked_record(const std::string& record) {
  std::vector<WatchedPath> out;
  UniqueFd fd(::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return out;
  // Its run holds the lock while its sandbox lives.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return out;
  struct stat st {};
  // Removed meanwhile: its run has listed what changed already.
  if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return out;
  return changed_entries(read_fd(fd.get()));
}

bool is_tainted(const std::string& path) {
  const std::string dir = taint_record_dir();
  if (dir.empty()) return false;
  const PathState now = path_state(path);
  // A missing file is never tainted, so removing a file clears its taint.
  if (!now.exists) return false;
  // The same file in the same state, under whatever name the run saw it.
  for (const auto& entry : parse_watch_entries(read_watch_file(dir + "/" + std::string(kTaintListName)))) {
    if (entry.state == now) return true;
  }
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return false;
  bool tainted = false;
  // The scan stops at the first record with a match, and the listing is closed on either exit.
  while (!tainted) {
    const dirent* item = ::readdir(listing);
    if (item == nullptr) break;
    const std::string_view name(item->d_name);
    // Only run- names are watch records; the tainted list, "." and ".." are passed over here.
    if (!name.starts_with(kWatchRecordPrefix)) continue;
    for (const auto& entry : changed_in_unlocked_record(dir + "/" + std::string(name))) {
      if (entry.state == now) tainted = true;
    }
  }
  ::closedir(listing);
  return tainted;
}

std::string tainted_warning(const std::string& path) {
  return fmt::format(fmt::runtime(kTaintedFileWarning), path);
}

}  // namespace tavo
