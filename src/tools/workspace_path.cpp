/*
 * Decides where tool file paths point and writes files without leaving the checked place. Paths
 * are joined to the workspace root and normalised by text alone. resolve_write_location walks a
 * path one component at a time with lstat, following symbolic links by hand, to find where a write
 * would really land. check_write_target compares that place with the canonical root or the plan
 * draft. write_file_confined then reopens the same route from the base with O_NOFOLLOW at every
 * step, so a link swapped in after the check makes an open fail, and replace_file_at does the
 * final write.
 */
#include "tools/workspace_path.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace tavo {

namespace {

// Same bound the kernel uses for links followed while resolving one path.
constexpr int kMaxLinkHops = 40;
// Hidden temporary name beside the target. The process id and a counter keep names apart between
// processes and threads, e.g. ".notes.md.tavo-1234-0.tmp".
constexpr std::string_view kTempNameFormat = ".{}.tavo-{}-{}.tmp";

// Empty components are dropped, so "//a///b/" gives {"a", "b"}.
std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// No components gives "/", the root itself.
std::string join_absolute(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out;
}

Error system_error(int code) { return make_error(std::strerror(code)); }

std::string current_directory() {
  char buffer[PATH_MAX];
  // Falls back to the root when the working directory cannot be read.
  if (::getcwd(buffer, sizeof buffer) == nullptr) return "/";
  return buffer;
}

std::string canonical_or_lexical(std::string_view path) {
  std::string text(path);
  char* real = ::realpath(text.c_str(), nullptr);
  // realpath fails when, among other cases, the path does not exist; the text is then normalised
  // without following links.
  if (real == nullptr) return normalize_path_lexically(path);
  std::string out(real);
  ::free(real);
  return out;
}

// Replaces the file named `name` in the directory `dir` with `content`: a temporary
// file beside it renamed over it, so a failed write never leaves a cut-off file.
// Files shared through hard links or owned by someone else are rewritten in place
// instead, so the other names and the owner stay as they were.
Result<std::uint64_t> replace_file_at(int dir, const std::string& name, std::string_view content) {
  static std::atomic<std::uint64_t> temp_counter{0};
  struct stat existing {};
  // AT_SYMLINK_NOFOLLOW makes a link at the final place show up as a link, which is refused with
  // ELOOP, instead of being followed.
  bool exists = ::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISLNK(existing.st_mode)) return system_error(ELOOP);
  if (exists && S_ISDIR(existing.st_mode)) return system_error(EISDIR);
  // Anything that is not a regular file, such as a FIFO, is also written in place, since renaming
  // over it would replace the object instead of writing to it.
  bool in_place = exists && (!S_ISREG(existing.st_mode) || existing.st_nlink > 1 ||
                             existing.st_uid != ::geteuid());
  // A file that exists is replaced only when the process may write the file itself:
  // a rename needs no right on the file, only on its directory, so without this a
  // read-only file would be replaced all the same.
  UniqueFd writable;
  if (exists) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a reader. O_NOFOLLOW refuses a link put
    // there after the fstatat.
    writable.reset(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!writable) return system_error(errno);
  }

  // Loops over partial writes and retries after EINTR.
  auto write_all = [&](int fd) -> Result<void> {
    std::size_t done = 0;
    while (done < content.size()) {
      ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return system_error(errno);
      }
      done += static_cast<std::size_t>(wrote);
    }
    return {};
  };
  // The returned size is read from the file after writing rather than taken from content.
  auto size_of = [](int fd) -> Result<std::uint64_t> {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return system_error(errno);
    return static_cast<std::uint64_t>(info.st_size);
  };

  if (!in_place) {
    std::string temp = fmt::format(fmt::runtime(kTempNameFormat), name, ::getpid(),
                                   temp_counter.fetch_add(1, std::memory_order_relaxed));
    // O_EXCL makes creation fail if a file of that name is already there, so an existing file is
    // never reused as the temporary.
    UniqueFd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) {
      Result<void> written = write_all(fd.get());
      // Only the permission bits (07777) of the replaced file are copied; a new file keeps 0666
      // minus the umask.
      if (written && exists && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) {
        written = system_error(errno);
      }
      Result<std::uint64_t> size = written ? size_of(fd.get()) : Result<std::uint64_t>(make_error(written.error()));
      // The rename replaces the target in one step. On any failure before or in it the temporary
      // is removed, and errno is saved first because unlinkat may change it.
      if (size && ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0) return size;
      int code = errno;
      ::unlinkat(dir, temp.c_str(), 0);
      if (!size) return make_error(size.error());
      return system_error(code);
    }
    // A directory we may not create files in can still hold a writable file.
    if (errno != EACCES && errno != EPERM) return system_error(errno);
  }

  // From here the file itself is written, either in the in-place cases or as the fallback when no
  // temporary could be created. A file opened above is reused; otherwise the name is opened and
  // created if missing.
  UniqueFd fd = std::move(writable);
  if (!fd) {
    fd.reset(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!fd) return system_error(errno);
  }
  struct stat opened {};
  // Truncation is done only on regular files; for other kinds the content is just written.
  if (::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
    return system_error(errno);
  }
  if (auto written = write_all(fd.get()); !written) return make_error(written.error());
  return size_of(fd.get());
}

}  // namespace

// Example: "a/../../b" gives "../b"; "/../x" gives "/x" because ".." at the root is dropped; ""
// and "./." give ".".
std::string normalize_path_lexically(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> kept;
  for (auto& part : split_components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    kept.push_back(std::move(part));
  }
  if (absolute) return join_absolute(kept);
  if (kept.empty()) return ".";
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out;
}

// Example: root "/w" and "src/./a" give "/w/src/a"; a root without a trailing slash gets one.
Result<std::string> resolve_tool_path(std::string_view root, std::string_view path) {
  if (path.empty()) return make_error(std::string(kNoPathProvided));
  if (path.front() == '/') return normalize_path_lexically(path);
  std::string joined(root);
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined.append(path);
  return normalize_path_lexically(joined);
}

Result<std::string> resolve_write_location(std::string_view path) {
  std::string start(path);
  // A relative path is taken from the process's working directory, as the kernel would take it.
  if (start.empty() || start.front() != '/') start = current_directory() + "/" + start;
  std::deque<std::string> pending;
  for (auto& part : split_components(start)) pending.push_back(std::move(part));

  std::vector<std::string> resolved;
  int hops = 0;
  // pending holds the components still to walk and resolved the real directories walked so far. A
  // link's target is pushed onto the front of pending so it is walked before the rest.
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // ".." at the root stays at the root.
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    std::string candidate = join_absolute(resolved) ;
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(part);
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) != 0) {
      // From here on nothing exists: the rest is created as written.
      resolved.push_back(std::move(part));
      std::vector<std::string> rest;
      for (auto& tail : pending) rest.push_back(std::move(tail));
      pending.clear();
      for (auto& tail : rest) {
        if (tail == ".") continue;
        if (tail == "..") {
          if (!resolved.empty()) resolved.pop_back();
          continue;
        }
        resolved.push_back(std::move(tail));
      }
      break;
    }
    if (S_ISLNK(info.st_mode)) {
      if (++hops > kMaxLinkHops) return system_error(ELOOP);
      // A link's st_size is its target length; a zero size falls back to PATH_MAX.
      std::vector<char> buffer(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1);
      ssize_t got = ::readlink(candidate.c_str(), buffer.data(), buffer.size());
      if (got < 0) return system_error(errno);
      std::string_view target(buffer.data(), static_cast<std::size_t>(got));
      // An absolute target restarts from the root. A relative one is walked from the link's
      // directory, since the link itself was never added to resolved: /w/out linking to "../data"
      // resolves to "/data".
      if (!target.empty() && target.front() == '/') resolved.clear();
      auto target_parts = split_components(target);
      for (auto it = target_parts.rbegin(); it != target_parts.rend(); ++it) pending.push_front(*it);
      continue;
    }
    resolved.push_back(std::move(part));
  }
  return join_absolute(resolved);
}

// Because components are compared whole, "/work2" does not lie within "/work"; a base of "/"
// contains every path.
bool path_lies_within(std::string_view path, std::string_view base) {
  auto path_parts = split_components(path);
  auto base_parts = split_components(base);
  if (base_parts.size() > path_parts.size()) return false;
  for (std::size_t i = 0; i < base_parts.size(); ++i) {
    if (path_parts[i] != base_parts[i]) return false;
  }
  return true;
}

Result<WriteTarget> check_write_target(std::string_view root, std::string_view plan_draft,
                                       std::string_view target) {
  // The root is made canonical too, so a root reached through a link compares correctly with the
  // fully resolved target.
  std::string canonical_root = canonical_or_lexical(root);
  std::string lexical_target = normalize_path_lexically(target);
  auto location = resolve_write_location(lexical_target);
  // A location that cannot be resolved (a loop of links) is never written.
  std::string shown = location ? location.value() : lexical_target;
  if (location && path_lies_within(location.value(), canonical_root)) {
    return WriteTarget{location.value(), canonical_root};
  }
  // The plan draft is allowed only when it resolves to the very same place. Its base is "/", so
  // write_file_confined walks the whole path from the root.
  if (location && !plan_draft.empty()) {
    auto draft = resolve_write_location(normalize_path_lexically(plan_draft));
    if (draft && draft.value() == location.value()) return WriteTarget{location.value(), "/"};
  }
  return make_error(fmt::format(fmt::runtime(kWriteBlocked), shown));
}

Result<void> check_write_inside_workspace(std::string_view root, std::string_view target) {
  // An empty plan draft turns off the draft exception.
  auto checked = check_write_target(root, {}, target);
  if (!checked) return make_error(checked.error());
  return {};
}

Result<std::uint64_t> write_file_confined(const WriteTarget& target, std::string_view content) {
  auto base_parts = split_components(target.base);
  auto path_parts = split_components(target.path);
  // The path must lie strictly below the base so that a file name is left after the directories;
  // the base itself is a directory.
  if (path_parts.size() <= base_parts.size() || !path_lies_within(target.path, target.base)) {
    return system_error(EISDIR);
  }
  UniqueFd dir(::open(target.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return system_error(errno);
  for (std::size_t i = base_parts.size(); i + 1 < path_parts.size(); ++i) {
    const std::string& part = path_parts[i];
    constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // O_NOFOLLOW with O_DIRECTORY makes the open fail on a link or a non-directory, so every step
    // stays on the checked route.
    UniqueFd next(::openat(dir.get(), part.c_str(), kDirFlags));
    if (!next && errno == ENOENT) {
      // EEXIST means the directory appeared in the meantime; the open that follows handles both
      // cases.
      if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return system_error(errno);
      next.reset(::openat(dir.get(), part.c_str(), kDirFlags));
    }
    if (!next) return system_error(errno);
    dir = std::move(next);
  }
  // The last component is the file name, written relative to the last directory opened.
  return replace_file_at(dir.get(), path_parts.back(), content);
}

}  // namespace tavo
