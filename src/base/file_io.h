#pragma once
// File reading and the two safe ways the program writes files: whole-file
// replacement through a temporary file and a rename, and appending one line with
// a single write that is undone when it fails.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tavo {

// Size bounds of the files the program reads as its own input. Settings, stats,
// instructions, missions, skills, plans, snapshots and the history are small texts;
// the two session logs grow with the conversation.
inline constexpr std::uint64_t kSmallFileMaxBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kSessionLogMaxBytes = std::uint64_t{256} << 20;

inline constexpr std::string_view kNotRegularFile = "not a regular file";
inline constexpr std::string_view kFileTooLarge = "file too large ({} bytes > {} bytes)";

// Whether a symbolic link in a file's own place is followed. The session files are
// never followed: a link there could lead a read or a write to any file of the user.
enum class LinkPolicy { Follow, Refuse };

// An opened regular file, or why there is none: `error_number` is the system's error
// code (0 when the file was refused for its type), `reason` the text for either, and
// `not_regular` tells that something other than a regular file is in the file's place.
struct OpenedFile {
  UniqueFd fd;
  int error_number = 0;
  std::string reason;
  bool not_regular = false;

  bool ok() const { return static_cast<bool>(fd); }
};

// Opens `path` with `flags` (with O_CREAT a new file gets `mode` & ~umask) and keeps it
// only when it is a regular file. The open never waits: a FIFO would block it until a
// peer appears, so it is made with O_NONBLOCK, which is cleared once the file is known
// to be regular. A directory is refused with "Is a directory", every other kind of file
// (with LinkPolicy::Refuse a symbolic link too) with "not a regular file".
OpenedFile open_regular_file(const std::filesystem::path& path, int flags, LinkPolicy links, mode_t mode = 0666);

// The outcome of reading a file the program keeps as its input. `error_number` is the
// system's error code when there is one (ENOENT for a missing file), 0 when the file
// was refused for its type or size; `reason` is the text for either.
struct BoundedRead {
  std::string text;
  int error_number = 0;
  std::string reason;
  bool failed = false;

  bool ok() const { return !failed; }
  bool missing() const;
};

// Reads a regular file of at most `max_bytes` bytes. Opening never waits on a FIFO;
// a FIFO, device, socket or directory is refused, and so is a file that is, or
// grows while being read, larger than the bound.
BoundedRead read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                              LinkPolicy links = LinkPolicy::Follow);

// The same for a file the caller has already opened (and possibly locked).
BoundedRead read_regular_fd(int fd, std::uint64_t max_bytes);

// read_regular_file with the error "cannot read {path}: {reason}".
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes = kSmallFileMaxBytes,
                              LinkPolicy links = LinkPolicy::Follow);

// The part of an append-only log that consists of whole lines: a last line without
// its line feed is what an append cut short leaves behind, and is left out.
std::string_view whole_lines(std::string_view text);

// Writes `content` to a temporary file beside `path`, then renames it over `path`,
// so a crash leaves either the old or the new file. New files get mode 0666 & ~umask;
// an existing file keeps its mode. Something other than a regular file in `path`'s
// place (a symbolic link included) is refused, not replaced.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content);

// Appends `line` and a line feed with one write(2) to a regular file, never through a
// symbolic link. A last line without its line feed (left by an append cut short) is
// cut off first, so the file holds only whole lines. A failed or short write cuts the
// file back to its previous size before the error is returned.
Result<void> append_line(const std::filesystem::path& path, std::string_view line);

// Creates the file empty (mode 0666 & ~umask) unless it exists; never truncates. An
// existing file must be a regular file, not a symbolic link.
Result<void> create_file_if_missing(const std::filesystem::path& path);

}  // namespace tavo
