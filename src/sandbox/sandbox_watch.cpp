/*
 * Records the states of watched paths in a locked file in the taint record directory while a
 * sandboxed run lives, then moves the paths whose state changed into the taint list when the run
 * finishes. Each record is written to a temporary file, locked, synced and renamed into place, so
 * a record is never seen complete and unlocked while its run holds it. The exclusive flock on the
 * record's descriptor marks the run as alive. settle_stale_watch_records settles every record
 * whose lock it can take at once, because its owner is gone. add_tainted serialises changes to the
 * taint list through a separate lock file.
 */
#include "sandbox/sandbox_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

namespace tavo {

namespace {

constexpr std::string_view kLockName = ".lock";

// Retries writes interrupted by a signal and continues after a short write; a zero-byte or failed
// write returns false.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The process id and the steady-clock tick count, for example "1234-987654321"; O_EXCL at open
// refuses a name that is already taken.
std::string unique_suffix() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return fmt::format("{}-{}", ::getpid(), now);
}

// A new file holding `text`, locked, then renamed to `final_path`; the returned
// descriptor keeps the lock. Invalid on failure, with nothing left behind.
UniqueFd write_locked(const std::string& dir, const std::string& final_path, std::string_view text) {
  const std::string temp = dir + "/.tmp-" + unique_suffix();
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return {};
  // The lock is taken before the rename, so the record never appears unlocked; otherwise a settle
  // pass could take it for a dead run's record.
  if (::flock(fd.get(), LOCK_EX) != 0 || !write_all(fd.get(), text) || ::fsync(fd.get()) != 0 ||
      ::rename(temp.c_str(), final_path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return {};
  }
  return fd;
}

// Taints what changed since the record was written, then drops the record.
void settle_record(const std::string& record) {
  // Tainting comes before the unlink, so a crash in between leaves the record to be settled again
  // rather than lost.
  add_tainted(changed_entries(read_watch_file(record)));
  ::unlink(record.c_str());
}

}  // namespace

WatchRecord WatchRecord::start(const std::vector<std::string>& paths) {
  WatchRecord record;
  const std::string dir = taint_record_dir();
  // An empty directory or path list leaves fd_ invalid, and finish then does nothing.
  if (dir.empty() || paths.empty()) return record;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::vector<WatchedPath> entries;
  for (const auto& path : paths) entries.push_back({path, path_state(path)});
  record.path_ = dir + "/" + std::string(kWatchRecordPrefix) + unique_suffix();
  record.fd_ = write_locked(dir, record.path_, format_watch_entries(entries));
  // A record that could not be written keeps no name.
  if (!record.fd_) record.path_.clear();
  return record;
}

void WatchRecord::finish() {
  if (!fd_) return;
  // Settled while the lock is still held, so a concurrent settle pass skips it; reset then
  // releases the lock.
  settle_record(path_);
  fd_.reset();
}

void add_tainted(const std::vector<WatchedPath>& changed) {
  const std::string dir = taint_record_dir();
  if (dir.empty()) return;
  const std::string lock_path = dir + "/" + std::string(kLockName);
  // The lock lives in its own file because the list is replaced by rename, and a lock on the old
  // list would not cover the new one.
  UniqueFd lock(::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0) return;
  const std::string list = dir + "/" + std::string(kTaintListName);
  // An entry whose file was saved again or removed since is of no use any more.
  std::vector<WatchedPath> kept;
  for (auto& entry : parse_watch_entries(read_watch_file(list))) {
    // Keeps an entry only while its path still has exactly the recorded state.
    if (entry.state.exists && path_state(entry.path) == entry.state) kept.push_back(std::move(entry));
  }
  for (const auto& entry : changed) {
    if (entry.state.exists) kept.push_back(entry);
  }
  // The returned descriptor is dropped at once; the .lock file alone serialises writers.
  write_locked(dir, list, format_watch_entries(kept));
}

void settle_stale_watch_records() {
  const std::string dir = taint_record_dir();
  if (dir.empty()) return;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> records;
  while (const dirent* item = ::readdir(listing)) {
    const std::string_view name(item->d_name);
    if (name.starts_with(kWatchRecordPrefix)) records.push_back(dir + "/" + std::string(name));
  }
  ::closedir(listing);
  for (const auto& record : records) {
    UniqueFd fd(::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // LOCK_NB makes a record held by a live run fail here, so it is skipped.
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat st {};
    // A link count of zero means the owner unlinked the record between the listing and the lock;
    // nothing is left to settle.
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;
    settle_record(record);
  }
}

}  // namespace tavo
