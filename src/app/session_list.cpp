/*
 * Builds and prints the table of saved sessions for one project. read_session_rows scans the
 * project's session directory and keeps each subdirectory as a row with its name, a preview taken
 * from its summary file, and its own modification time. format_session_list sorts those rows
 * newest first and lays them out in fixed-width columns. print_session_list joins the two for the
 * working directory and writes the text to standard output. No state is shared; the rows pass by
 * value from reader to formatter.
 */
#include "app/session_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "base/file_io.h"
#include "base/utf8.h"
#include "session/session_paths.h"
#include "base/unicode_space.h"

namespace tavo {

namespace {

constexpr std::string_view kNoSessions = "No sessions found.\n";
constexpr std::size_t kNameWidth = 40;
constexpr std::size_t kTimeWidth = 16;
constexpr std::size_t kPreviewMaxBytes = 60;
// 57 bytes plus the three-dot suffix is exactly kPreviewMaxBytes, so a shortened preview is never
// longer than one that fit.
constexpr std::size_t kPreviewCutBytes = 57;

Error system_error(std::string_view what, const std::filesystem::path& path, int err) {
  return make_error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// Pads to `width` characters (code points); longer text is kept whole.
std::string pad_right(std::string_view text, std::size_t width) {
  // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx); "é" is two bytes but one
  // character, so "NAMEé" counts 5.
  std::size_t chars = 0;
  for (unsigned char c : text) {
    if ((c & 0xc0) != 0x80) ++chars;
  }
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// The first line of summary.txt that is not blank, trimmed; empty when unreadable.
std::string read_preview(const std::filesystem::path& session_dir) {
  auto text = read_file(session_dir / kSummaryFile, kSmallFileMaxBytes, LinkPolicy::Refuse);
  // A missing, unreadable or oversized summary, one that is not valid UTF-8, or a symbolic link in
  // its place (never followed) all give an empty preview rather than an error.
  if (!text.ok() || !is_valid_utf8(text.value())) return {};
  std::string_view rest = text.value();
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim_unicode_whitespace(rest.substr(0, end));
    if (!line.empty()) return std::string(line);
    // A last line without a line feed was already taken whole by substr(0, npos), so the scan
    // stops there.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

std::string format_minutes_utc(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  struct tm parts {};
  // A time gmtime_r cannot convert gives an empty string, which pad_right turns into a blank
  // column.
  if (::gmtime_r(&t, &parts) == nullptr) return {};
  char buf[64];
  // With a four-digit year the format gives 16 characters, matching kTimeWidth.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &parts);
  return std::string(buf, n);
}

// Lets unique_ptr close the directory stream on every return, including the error returns inside
// the loop.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Result<std::vector<SessionRow>> read_session_rows(const std::filesystem::path& project_dir) {
  std::vector<SessionRow> rows;
  struct stat project_stat {};
  // Any failure to stat the project directory, not only its absence, gives an empty list rather
  // than an error.
  if (::stat(project_dir.c_str(), &project_stat) != 0) return rows;

  std::unique_ptr<DIR, DirCloser> dir(::opendir(project_dir.c_str()));
  if (!dir) return system_error("cannot open", project_dir, errno);
  for (;;) {
    // readdir returns null both at the end and on error; errno is cleared first so only a changed
    // value marks an error.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return system_error("cannot read", project_dir, errno);
      break;
    }
    const std::string_view file_name = entry->d_name;
    if (file_name == "." || file_name == "..") continue;
    const std::filesystem::path path = project_dir / std::string(file_name);

    struct stat target {};
    // stat follows links, so a symbolic link to a directory counts as a session; plain files and
    // broken links are skipped silently.
    if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) continue;
    // The time is the entry's own (a symbolic link's own time, not its target's).
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) return system_error("cannot read", path, errno);

    SessionRow row;
    // The entry name may hold any bytes; it passes through sanitize_utf8 before display.
    row.name = sanitize_utf8(file_name);
    row.preview = read_preview(path);
    row.modified_seconds = own.st_mtim.tv_sec;
    row.modified_nanoseconds = own.st_mtim.tv_nsec;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string format_session_list(std::vector<SessionRow> rows) {
  if (rows.empty()) return std::string(kNoSessions);
  // Newest first by seconds, then nanoseconds; the stable sort keeps equal times in directory-read
  // order.
  std::stable_sort(rows.begin(), rows.end(), [](const SessionRow& a, const SessionRow& b) {
    if (a.modified_seconds != b.modified_seconds) return a.modified_seconds > b.modified_seconds;
    return a.modified_nanoseconds > b.modified_nanoseconds;
  });
  std::string out = fmt::format("{} {} PREVIEW\n", pad_right("NAME", kNameWidth),
                                pad_right("MODIFIED", kTimeWidth));
  for (const auto& row : rows) {
    std::string preview = row.preview;
    // Only a preview longer than 60 bytes is cut: 70 bytes become at most 57 bytes, the cut point
    // taken from utf8_floor, plus "...".
    if (preview.size() > kPreviewMaxBytes) {
      preview = preview.substr(0, utf8_floor(preview, kPreviewCutBytes)) + "...";
    }
    out += fmt::format("{} {} {}\n", pad_right(row.name, kNameWidth),
                       pad_right(format_minutes_utc(row.modified_seconds), kTimeWidth), preview);
  }
  return out;
}

Result<void> print_session_list(const std::filesystem::path& home,
                                const std::filesystem::path& working_dir) {
  const std::filesystem::path project_dir =
      session_root(home) / encode_project_dir(working_dir);
  auto rows = read_session_rows(project_dir);
  if (!rows.ok()) return make_error(rows.error());
  const std::string text = format_session_list(std::move(rows.value()));
  // The flush puts the whole table out before the program goes on.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace tavo
