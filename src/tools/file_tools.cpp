/*
 * Implements the Read, Write and Edit tools. Read opens the resolved path without blocking, then
 * reads the whole text, selects lines from it, or, for large files given an offset or limit, scans
 * for line starts and reads only that byte window. Any range longer than twice `keep` is cut to
 * its two ends, with the gap recorded in omitted_at and omitted_bytes. Edit reads the whole file
 * through read_regular_file, replaces the first match of old_string, renders a coloured unified
 * diff and writes the result. Both writers use an atomic write when the target's base is "/" and a
 * confined write otherwise.
 */
#include "tools/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "tools/myers_diff.h"
#include "tools/tool_args.h"

namespace tavo {

namespace {

constexpr std::string_view kPathKey = "path";
constexpr std::string_view kOffsetKey = "offset";
constexpr std::string_view kLimitKey = "limit";
constexpr std::string_view kContentKey = "content";
constexpr std::string_view kOldStringKey = "old_string";
constexpr std::string_view kNewStringKey = "new_string";
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
// Unified-diff headers; the path is filled in without its leading slashes, so "/src/x" gives "---
// a/src/x".
constexpr std::string_view kDiffOldHeader = "--- a/{}\n";
constexpr std::string_view kDiffNewHeader = "+++ b/{}\n";
constexpr std::string_view kHunkHeader = "@@ -{},{} +{},{} @@\n";
constexpr std::string_view kEditResult = "{}\n{}\n";

// Size of the scratch buffer that each read loop below reuses.
constexpr std::size_t kReadChunk = 65536;

// Turns an errno value into an error carrying the system's text for it.
Error system_error(int code) { return make_error(std::strerror(code)); }

// Fills `info` from the open descriptor, so the checks apply to the file actually opened. Anything
// but a regular file fails: a directory with EISDIR, anything else (FIFO, device, socket) with
// EINVAL.
Result<UniqueFd> open_regular(const std::string& path, struct stat& info) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return system_error(errno);
  if (::fstat(fd.get(), &info) != 0) return system_error(errno);
  if (!S_ISREG(info.st_mode)) return system_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  return fd;
}

// One UTF-8 character: a window cut this much wider than the cap still lets the cap
// fall on a character boundary.
constexpr std::uint64_t kCharSlack = 4;

// Uses pread, so the descriptor's position is not moved. A read returning 0 ends the loop early
// and the string shrinks to what arrived, so a file that shrank gives fewer bytes rather than an
// error. EINTR is retried.
Result<std::string> read_range(int fd, std::uint64_t begin, std::uint64_t length) {
  std::string data;
  data.resize(static_cast<std::size_t>(length));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t got = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(begin + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  data.resize(done);
  return data;
}

// Reads on from the current position until `data` holds `bound` bytes or the file ends;
// true when it ended.
Result<bool> read_until(int fd, std::string& data, std::uint64_t bound) {
  std::vector<char> buffer(kReadChunk);
  while (data.size() < bound) {
    // Each request is capped so `data` never passes `bound`. Reaching exactly `bound` returns
    // false even if the file ends there, which is why ReadTool asks for one byte past its limit.
    // read() also advances the descriptor's position.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bound - data.size()));
    ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (got == 0) return true;
    data.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return false;
}

// True when `text` is UTF-8 apart from a character cut at a window edge: up to three
// continuation bytes at the front (`cut_front`) and an unfinished sequence at the end
// (`cut_back`).
bool valid_utf8_window(std::string_view text, bool cut_front, bool cut_back) {
  // At most three continuation bytes are dropped, since a UTF-8 character has at most three after
  // its lead byte; a fourth stays and fails validation.
  if (cut_front) {
    std::size_t skip = 0;
    while (skip < 3 && skip < text.size() && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) ++skip;
    text.remove_prefix(skip);
  }
  if (cut_back) text = text.substr(0, utf8_floor(text, text.size()));
  return is_valid_utf8(text);
}

// The text of `length` bytes from `begin`, holding at most its two ends of `keep`
// bytes each when it is longer than both together; the runner's cap then cuts it
// and names the whole length.
Result<ToolOutput> read_capped_range(int fd, std::uint64_t begin, std::uint64_t length, std::uint64_t keep) {
  ToolOutput out;
  // A range short enough to keep whole must be valid UTF-8 throughout, with no allowance at its
  // edges.
  if (length <= 2 * keep) {
    auto text = read_range(fd, begin, length);
    if (!text) return make_error(text.error());
    if (!is_valid_utf8(text.value())) return make_error(std::string(kInvalidUtf8));
    out.output = std::move(text).value();
    return out;
  }
  // Example: length 10 and keep 3 read bytes 0–2 and 7–9, so omitted_at is 3 and omitted_bytes is
  // 4.
  auto head = read_range(fd, begin, keep);
  if (!head) return make_error(head.error());
  auto tail = read_range(fd, begin + length - keep, keep);
  if (!tail) return make_error(tail.error());
  // Both cuts fall at arbitrary byte offsets, so the head may end mid-character and the tail may
  // start mid-character.
  if (!valid_utf8_window(head.value(), false, true) || !valid_utf8_window(tail.value(), true, false)) {
    return make_error(std::string(kInvalidUtf8));
  }
  out.output = std::move(head).value();
  out.omitted_at = out.output.size();
  out.omitted_bytes = length - out.output.size() - tail->size();
  out.output += tail.value();
  return out;
}

// Line windows of a large file: the byte positions of line `start` and of line
// `start + limit`, found by scanning from the top without holding the file.
struct LineScan {
  std::uint64_t lines = 0;        // line starts found (at most the number wanted)
  std::uint64_t begin = 0;        // start of line `start` when found
  std::uint64_t wanted_last = 0;  // start of the last wanted line when all were found
  std::uint64_t end = 0;          // bytes scanned
};

// A line start is counted at byte 0 and after every '\n' that is followed by another byte, so a
// final newline adds no empty line. The scan stops at the `wanted`-th start. Example: "a\nb\nc"
// with start 1 and wanted 3 finds starts 0, 2 and 4, giving begin 2 and wanted_last 4.
Result<LineScan> scan_line_starts(int fd, std::uint64_t start, std::uint64_t wanted) {
  LineScan found;
  std::vector<char> buffer(kReadChunk);
  std::uint64_t position = 0;
  bool at_line_start = true;
  while (found.lines < wanted) {
    ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(position));
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (at_line_start) {
        const std::uint64_t here = position + static_cast<std::uint64_t>(i);
        if (found.lines == start) found.begin = here;
        ++found.lines;
        at_line_start = false;
        if (found.lines == wanted) {
          found.wanted_last = here;
          // Leaves the chunk early, but position still advances by the whole chunk, so `end`
          // counts bytes fetched rather than bytes examined.
          break;
        }
      }
      if (buffer[static_cast<std::size_t>(i)] == '\n') at_line_start = true;
    }
    position += static_cast<std::uint64_t>(got);
  }
  found.end = position;
  return found;
}

// Offsets 0 and 1 both mean the first line. begin is where line `offset` starts; end is where the
// line after the window starts, or the end of the file.
Result<ToolOutput> read_window(int fd, std::uint64_t file_size, std::optional<std::uint64_t> offset,
                               std::optional<std::uint64_t> limit, const std::string& shown, std::uint64_t keep) {
  std::uint64_t start = offset && *offset >= 1 ? *offset - 1 : 0;
  std::uint64_t wanted = std::numeric_limits<std::uint64_t>::max();
  // Asks for one line start past the window, to learn where the window ends. The checks keep start
  // + limit + 1 from overflowing; a limit too large leaves the scan running to the end of the
  // file.
  if (limit && *limit < wanted - 1 && start < wanted - 1 - *limit) wanted = start + *limit + 1;
  auto scanned = scan_line_starts(fd, start, wanted);
  if (!scanned) return make_error(scanned.error());
  const std::uint64_t lines = scanned->lines;
  // An offset of 1 or less never errors here; an empty file then gives an empty output at the next
  // check.
  if (offset && *offset > 1 && lines < *offset) {
    return make_error(fmt::format(fmt::runtime(kOffsetExceeds), *offset, lines, shown));
  }
  if (start >= lines) return ToolOutput{};
  std::uint64_t available = lines - start;
  std::uint64_t end_line = start + (limit ? std::min(*limit, available) : available);
  std::uint64_t begin = scanned->begin;
  std::uint64_t end = 0;
  // True only when the scan found all `wanted` starts, so wanted_last is where the line after the
  // window starts. A limit of 0 makes end equal begin, and the output is empty.
  if (end_line < lines) {
    end = scanned->wanted_last;
  } else if (lines < wanted) {
    end = scanned->end;  // the scan reached the end of the file
  } else {
    end = std::max(file_size, scanned->end);
  }
  if (end <= begin) return ToolOutput{};
  return read_capped_range(fd, begin, end - begin, keep);
}

// Splits on '\n', so a trailing newline adds no empty line, and drops the newline after the last
// selected line. An offset of 2 or more past the line count fails through `status`. A missing
// limit, or a limit of 0, keeps every line from the offset on. Example: "a\nb\nc\n" with offset 2
// and limit 1 gives "b".
std::string select_lines(std::string_view text, std::optional<std::uint64_t> offset,
                         std::optional<std::uint64_t> limit, const std::string& shown, Result<void>& status) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t nl = text.find('\n', begin);
    if (nl == std::string_view::npos) {
      if (begin < text.size()) lines.push_back(text.substr(begin));
      break;
    }
    lines.push_back(text.substr(begin, nl - begin));
    begin = nl + 1;
  }
  std::uint64_t count = lines.size();
  if (offset && *offset >= 2 && *offset > count) {
    status = make_error(fmt::format(fmt::runtime(kOffsetExceeds), *offset, count, shown));
    return {};
  }
  // The check above keeps start at or below count, so count - start cannot wrap.
  std::uint64_t start = offset && *offset >= 1 ? *offset - 1 : 0;
  std::uint64_t end = count;
  if (limit && *limit >= 1 && *limit < count - start) end = start + *limit;
  std::string out;
  for (std::uint64_t i = start; i < end; ++i) {
    if (i > start) out.push_back('\n');
    out.append(lines[static_cast<std::size_t>(i)]);
  }
  return out;
}

// Lets absolute paths fit after the a/ and b/ prefixes of the diff headers.
std::string strip_leading_slashes(std::string_view path) {
  std::size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  return std::string(path.substr(i));
}

// Colours the sign and the text separately, resetting after each, so every diff line ends
// uncoloured.
void append_changed_line(std::string& out, std::string_view colour, char sign, std::string_view line) {
  out.append(colour);
  out.push_back(sign);
  out.append(kDiffReset);
  out.append(colour);
  out.append(line);
  out.append(kDiffReset);
  out.push_back('\n');
}

// The diff lines keep their '\n'. It is dropped here because the renderer appends its own, which
// also ends an unterminated last line with a newline. A '\r' before it stays.
std::string_view without_line_feed(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// The Edit algorithm on an already checked write target; `shown` names the file
// in messages and in the diff.
Result<std::string> edit_file(std::string_view shown, const WriteTarget& target, std::string_view old_string,
                              std::string_view new_string, std::uint64_t cap) {
  if (shown.empty()) return make_error(std::string(kNoPathProvided));
  if (old_string.empty()) return make_error(std::string(kEmptyOldString));
  // Requires UTF-8 and caps the size at `cap`. Any failure but TooLarge, invalid UTF-8 included,
  // is reported as file not found.
  RegularFileRead read = read_regular_file(target.path, cap, true);
  if (read.error) {
    if (read.error->kind == FileReadFailure::TooLarge) {
      return make_error(fmt::format(fmt::runtime(kEditFileTooLarge), read.error->size, cap));
    }
    return make_error(fmt::format(fmt::runtime(kEditFileNotFound), shown));
  }
  const std::string& text = read.text;
  // Only the first occurrence is replaced; later ones stay.
  std::size_t found = text.find(old_string);
  if (found == std::string::npos) return make_error(fmt::format(fmt::runtime(kOldStringNotFound), shown));
  std::string result;
  result.reserve(text.size() - old_string.size() + new_string.size());
  result.append(text, 0, found);
  result.append(new_string);
  result.append(text, found + old_string.size(), std::string::npos);
  // Checked before writing, so an edit that would empty the file leaves it untouched.
  if (result.empty()) return make_error(std::string(kEditEmptyResult));

  // Zeroed here because render_edit_diff only increments them. An edit that changes nothing gives
  // an empty diff and zero counts, and the file is still written.
  std::size_t added = 0, removed = 0;
  std::string diff;
  if (result != text) diff = render_edit_diff(shown, text, result, added, removed);

  if (target.base == "/") {
    if (auto written = write_file_atomic(target.path, result); !written) return make_error(written.error());
  } else if (auto written = write_file_confined(target, result); !written) {
    return make_error(written.error());
  }
  std::string summary = fmt::format(fmt::runtime(kEditSummary), shown, added, removed);
  return fmt::format(fmt::runtime(kEditResult), summary, diff);
}

}  // namespace

// The size is checked first with fstat and again as bytes arrive, since st_size can understate a
// file. Open and read failures both become Unavailable, with no size.
RegularFileRead read_regular_file(const std::string& path, std::uint64_t max_bytes, bool require_utf8) {
  RegularFileRead result;
  struct stat info {};
  auto fd = open_regular(path, info);
  if (!fd) {
    result.error = FileReadError{FileReadFailure::Unavailable};
    return result;
  }
  auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > max_bytes) {
    result.error = FileReadError{FileReadFailure::TooLarge, size};
    return result;
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(size));
  std::vector<char> buffer(kReadChunk);
  while (true) {
    ssize_t got = ::read(fd->get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      result.error = FileReadError{FileReadFailure::Unavailable};
      return result;
    }
    if (got == 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(got));
    if (data.size() > max_bytes) {  // grew while being read
      result.error = FileReadError{FileReadFailure::TooLarge, data.size()};
      return result;
    }
  }
  if (require_utf8 && !is_valid_utf8(data)) {
    result.error = FileReadError{FileReadFailure::NotUtf8};
    return result;
  }
  result.text = std::move(data);
  return result;
}

// Diffs lines that keep their '\n' and groups them into hunks with DIFF_CONTEXT_LINES lines of
// context; equal lines get a leading space. Hunk starts are shown 1-based and counts as at least
// 1. With no hunks the result is empty, headers included. `added` and `removed` are only
// incremented, so callers must zero them.
std::string render_edit_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                             std::size_t& added, std::size_t& removed) {
  auto old_lines = split_lines_keep_newline(old_text);
  auto new_lines = split_lines_keep_newline(new_text);
  auto hunks = group_hunks(diff_lines(old_lines, new_lines), DIFF_CONTEXT_LINES);
  std::string out;
  if (hunks.empty()) return out;
  std::string bare = strip_leading_slashes(path);
  out.append(fmt::format(fmt::runtime(kDiffOldHeader), bare));
  out.append(fmt::format(fmt::runtime(kDiffNewHeader), bare));
  for (const auto& hunk : hunks) {
    out.append(fmt::format(fmt::runtime(kHunkHeader), hunk.old_start + 1, std::max<std::size_t>(hunk.old_count, 1),
                           hunk.new_start + 1, std::max<std::size_t>(hunk.new_count, 1)));
    for (const auto& op : hunk.ops) {
      for (std::size_t n = 0; n < op.length; ++n) {
        switch (op.kind) {
          case DiffOpKind::Equal:
            out.push_back(' ');
            out.append(without_line_feed(old_lines[op.old_index + n]));
            out.push_back('\n');
            break;
          case DiffOpKind::Delete:
            append_changed_line(out, kDiffRed, '-', without_line_feed(old_lines[op.old_index + n]));
            ++removed;
            break;
          case DiffOpKind::Insert:
            append_changed_line(out, kDiffGreen, '+', without_line_feed(new_lines[op.new_index + n]));
            ++added;
            break;
        }
      }
    }
  }
  return out;
}

// Uses base "/", so the write always goes through write_file_atomic; messages and the diff use
// `path` as given.
Result<std::string> apply_edit(std::string_view path, std::string_view old_string, std::string_view new_string,
                               std::uint64_t cap) {
  if (path.empty()) return make_error(std::string(kNoPathProvided));
  auto location = resolve_write_location(normalize_path_lexically(path));
  if (!location) return make_error(location.error());
  return edit_file(path, WriteTarget{location.value(), "/"}, old_string, new_string, cap);
}

Result<ToolOutput> ReadTool::execute(const Json& arguments, const ToolContext& context) const {
  auto path = required_path(arguments, kPathKey);
  if (!path) return make_error(path.error());
  auto offset = optional_u64(arguments, kOffsetKey);
  if (!offset) return make_error(offset.error());
  auto limit = optional_u64(arguments, kLimitKey);
  if (!limit) return make_error(limit.error());
  auto resolved = resolve_tool_path(context.root, path.value());
  if (!resolved) return make_error(resolved.error());
  const std::string& shown = resolved.value();
  auto unreadable = [&shown] { return make_error(fmt::format(fmt::runtime(kFileNotFoundOrUnreadable), shown)); };

  struct stat info {};
  auto fd = open_regular(shown, info);
  if (!fd) return unreadable();
  // st_size is 0 for files of unknown length (under /proc) that still have content.
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Each end of a capped result holds `keep` bytes, so a cut moved back to a character boundary
  // still fills the cap.
  const std::uint64_t keep = context.max_result_bytes + kCharSlack;
  const bool ranged = offset->has_value() || limit->has_value();

  // Large files with an offset or limit are never loaded whole; the line window is found by
  // scanning.
  if (ranged && size >= READ_WINDOW_MIN_BYTES) {
    return read_window(fd->get(), size, offset.value(), limit.value(), shown, keep);
  }
  // Never more than the result can carry: past the bound only the two ends are read.
  std::string text;
  const std::uint64_t bound = ranged ? READ_WINDOW_MIN_BYTES : 2 * keep;
  // Asks for one byte past the bound, so a file of exactly `bound` bytes still counts as ended.
  auto ended = read_until(fd->get(), text, bound + 1);
  if (!ended) return unreadable();
  // The file holds more than its reported size suggested, so it is served as a window after all.
  // read_window scans with pread from the top, so the bytes read here are not reused.
  if (!ended.value() && ranged) {
    return read_window(fd->get(), size, offset.value(), limit.value(), shown, keep);
  }
  ToolOutput out;
  if (!ended.value()) {
    // The size the system gives, or, for a file without one, what has been read.
    const std::uint64_t length = std::max<std::uint64_t>(size, text.size());
    // When the reported size is larger than what was read, both ends come from pread at their true
    // offsets.
    if (length > text.size() && size == length) return read_capped_range(fd->get(), 0, length, keep);
    // Otherwise only the bytes already read are shown: their first and last `keep` bytes, with the
    // count between them marked as omitted.
    if (!valid_utf8_window(text, false, true)) return unreadable();
    out.output = text.substr(0, static_cast<std::size_t>(keep));
    out.omitted_at = out.output.size();
    out.omitted_bytes = text.size() - 2 * keep;
    out.output += std::string_view(text).substr(text.size() - static_cast<std::size_t>(keep));
    return out;
  }
  // Invalid UTF-8 gives the same error as a missing file.
  if (!is_valid_utf8(text)) return unreadable();
  if (!ranged) {
    out.output = std::move(text);
    return out;
  }
  Result<void> status;
  out.output = select_lines(text, offset.value(), limit.value(), shown, status);
  if (!status) return make_error(status.error());
  return out;
}

Result<ToolOutput> WriteTool::execute(const Json& arguments, const ToolContext& context) const {
  auto path = required_path(arguments, kPathKey);
  if (!path) return make_error(path.error());
  auto content = required_string(arguments, kContentKey);
  if (!content) return make_error(content.error());
  auto resolved = resolve_tool_path(context.root, path.value());
  if (!resolved) return make_error(resolved.error());
  // The target is checked before the size, so a disallowed path fails whatever the content's
  // length.
  auto target = check_write_target(context.root, context.plan_draft, resolved.value());
  if (!target) return make_error(target.error());
  if (content->size() > context.max_write_bytes) {
    return make_error(fmt::format(fmt::runtime(kContentTooLarge), content->size(), context.max_write_bytes));
  }
  std::uint64_t size = 0;
  if (target->base == "/") {
    // The run's plan draft lives in the session directory, which always exists.
    if (auto written = write_file_atomic(target->path, content.value()); !written) {
      return make_error(written.error());
    }
    struct stat info {};
    // After an atomic write the size comes from stat on the path; a confined write returns its
    // size itself.
    if (::stat(target->path.c_str(), &info) != 0) return system_error(errno);
    size = static_cast<std::uint64_t>(info.st_size);
  } else {
    auto written = write_file_confined(target.value(), content.value());
    if (!written) return make_error(written.error());
    size = written.value();
  }
  ToolOutput out;
  out.output = fmt::format(fmt::runtime(kWroteBytes), size, resolved.value());
  return out;
}

Result<ToolOutput> EditTool::execute(const Json& arguments, const ToolContext& context) const {
  auto path = required_path(arguments, kPathKey);
  if (!path) return make_error(path.error());
  auto old_string = required_string(arguments, kOldStringKey);
  if (!old_string) return make_error(old_string.error());
  auto new_string = required_string(arguments, kNewStringKey);
  if (!new_string) return make_error(new_string.error());
  auto resolved = resolve_tool_path(context.root, path.value());
  if (!resolved) return make_error(resolved.error());
  auto target = check_write_target(context.root, context.plan_draft, resolved.value());
  if (!target) return make_error(target.error());
  auto text = edit_file(resolved.value(), target.value(), old_string.value(), new_string.value(),
                        context.max_write_bytes);
  if (!text) return make_error(text.error());
  ToolOutput out;
  // Copied before the move on the next line, so output and display hold the same text.
  out.output = text.value();
  out.display = std::move(text).value();
  return out;
}

}  // namespace tavo
