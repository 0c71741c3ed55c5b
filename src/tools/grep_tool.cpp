#include "tools/grep_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <re2/re2.h>
#include <vector>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "tools/dir_walker.h"
#include "tools/glob_pattern.h"
#include "tools/message_excerpt.h"
#include "tools/tool_args.h"

namespace tavo {

namespace {

constexpr std::string_view kDefaultPath = ".";
constexpr std::string_view kContextSeparator = "--";
// Patterns the model writes can be large; RE2's default budget of 8 MiB is too small
// for big alternations and also limits the DFA cache that makes searching fast.
constexpr std::int64_t kRegexMemory = std::int64_t{128} << 20;
constexpr std::string_view kMultiLinePrefix = "(?m)";

// Whole-text search treats the file as one text and reports the lines its matches fall
// on: with multi-line anchors and no match able to cross a line feed this equals a
// line-by-line search. \A and \z mean "line start/end" line by line but "text start/end"
// in a whole text, and a pattern can switch multi-line anchors off again with a flag
// group such as "(?-m)"; such patterns are searched line by line.
bool needs_line_by_line(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return true;
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    bool negated = false;
    for (std::size_t i = at + 2; i < pattern.size() && pattern[i] != ')' && pattern[i] != ':'; ++i) {
      if (pattern[i] == '-') negated = true;
      if (pattern[i] == 'm' && negated) return true;
    }
  }
  return false;
}

std::size_t count_line_feeds(const char* begin, const char* end) {
  std::size_t count = 0;
  while (begin < end) {
    const void* hit = std::memchr(begin, '\n', static_cast<std::size_t>(end - begin));
    if (hit == nullptr) break;
    ++count;
    begin = static_cast<const char*>(hit) + 1;
  }
  return count;
}

// Fast UTF-8 check: whole 8-byte words of ASCII are skipped at once.
bool valid_utf8(std::string_view text) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const auto b = static_cast<unsigned char>(data[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) len = 3;
    else if (b >= 0xF0 && b <= 0xF4) len = 4;
    else return false;
    if (i + len > size) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(data[i + k]) & 0xC0) != 0x80) return false;
    }
    const auto b1 = static_cast<unsigned char>(data[i + 1]);
    if (b == 0xE0 && b1 < 0xA0) return false;  // overlong
    if (b == 0xED && b1 > 0x9F) return false;  // surrogates
    if (b == 0xF0 && b1 < 0x90) return false;  // overlong
    if (b == 0xF4 && b1 > 0x8F) return false;  // above U+10FFFF
    i += len;
  }
  return true;
}

// Files are searched in pieces of whole lines of at most this size, so memory stays
// bounded by it whatever the file. A longer line is searched in its first piece only:
// it can never be shown whole under the output cap anyway.
constexpr std::size_t kPieceBytes = std::size_t{4} << 20;
// Bytes of one line read for the output: one more than the output cap tells that a
// line cannot be shown.
constexpr std::size_t kLineReadBytes = SEARCH_MAX_OUTPUT_BYTES + 1;
constexpr std::size_t kBackScanChunk = 4096;

// Length of the UTF-8 sequence a lead byte starts (1 for bytes that start none).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// UTF-8 check of a file fed piece by piece: a sequence may be split between pieces.
class Utf8Stream {
 public:
  bool feed(const char* data, std::size_t size) {
    if (pending_size_ > 0) {
      const std::size_t need = sequence_length(static_cast<unsigned char>(pending_[0]));
      const std::size_t take = std::min(need - pending_size_, size);
      std::memcpy(pending_ + pending_size_, data, take);
      pending_size_ += take;
      data += take;
      size -= take;
      if (pending_size_ < need) return true;
      if (!valid_utf8(std::string_view(pending_, need))) return false;
      pending_size_ = 0;
    }
    std::size_t cut = size;
    for (std::size_t k = 1; k <= 3 && k <= size; ++k) {
      const auto byte = static_cast<unsigned char>(data[size - k]);
      if ((byte & 0xC0) == 0x80) continue;
      if (byte >= 0xC0 && sequence_length(byte) > k) cut = size - k;
      break;
    }
    if (!valid_utf8(std::string_view(data, cut))) return false;
    pending_size_ = size - cut;
    std::memcpy(pending_, data + cut, pending_size_);
    return true;
  }
  bool finish() const { return pending_size_ == 0; }

 private:
  char pending_[4] = {};
  std::size_t pending_size_ = 0;
};

// One line of the file read at a byte position: at most kLineReadBytes of its text,
// its whole length and whether a line feed ends it.
struct LineAt {
  std::string text;
  std::uint64_t length = 0;
  bool has_line_feed = false;
};

LineAt read_line_at(int fd, std::uint64_t position) {
  LineAt line;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(position + line.length));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return line;
    const void* feed = std::memchr(buffer, '\n', static_cast<std::size_t>(got));
    const std::size_t used = feed == nullptr ? static_cast<std::size_t>(got)
                                             : static_cast<std::size_t>(static_cast<const char*>(feed) - buffer);
    if (line.text.size() < kLineReadBytes) {
      line.text.append(buffer, std::min(used, kLineReadBytes - line.text.size()));
    }
    line.length += used;
    if (feed != nullptr) {
      line.has_line_feed = true;
      return line;
    }
  }
}

// Start positions of the `count` lines before the line starting at `position`,
// earliest first, found by reading backwards in small chunks.
std::vector<std::uint64_t> starts_of_lines_before(int fd, std::uint64_t position, std::size_t count) {
  std::vector<std::uint64_t> starts;
  char buffer[kBackScanChunk];
  std::uint64_t chunk_begin = position;
  std::size_t chunk_size = 0;
  // `at` is the start of the line found last; the line before it ends at at - 1.
  std::uint64_t at = position;
  while (starts.size() < count && at > 0) {
    std::uint64_t search_end = at - 1;  // the line feed that ends the previous line
    std::uint64_t found_start = 0;
    while (true) {
      if (search_end <= chunk_begin || search_end > chunk_begin + chunk_size) {
        if (search_end == 0) break;
        const std::uint64_t begin = search_end > kBackScanChunk ? search_end - kBackScanChunk : 0;
        const ssize_t got = ::pread(fd, buffer, static_cast<std::size_t>(search_end - begin), static_cast<off_t>(begin));
        if (got <= 0) break;
        chunk_begin = begin;
        chunk_size = static_cast<std::size_t>(got);
      }
      const std::size_t limit = static_cast<std::size_t>(search_end - chunk_begin);
      const void* feed = ::memrchr(buffer, '\n', limit);
      if (feed != nullptr) {
        found_start = chunk_begin + static_cast<std::uint64_t>(static_cast<const char*>(feed) - buffer) + 1;
        break;
      }
      search_end = chunk_begin;
      if (search_end == 0) break;
    }
    starts.push_back(found_start);
    at = found_start;
  }
  std::reverse(starts.begin(), starts.end());
  return starts;
}

struct GrepRequest {
  const re2::RE2* regex;
  bool line_by_line;
  std::size_t context;
};

// Collects output lines under the two caps.
class GrepOutput {
 public:
  bool done() const { return done_; }

  // Adds `head` followed by a line of `length` bytes of which `text` holds the start
  // (all of it whenever it fits), unless the byte cap is reached (which ends the search).
  bool add(std::string_view head, std::string_view text, std::uint64_t length) {
    if (done_) return false;
    size_ += head.size() + length + 1;
    if (size_ > SEARCH_MAX_OUTPUT_BYTES) {
      append(fmt::format(fmt::runtime(kGrepOutputTruncated), SEARCH_MAX_OUTPUT_BYTES), {});
      done_ = true;
      return false;
    }
    append(head, text);
    return true;
  }
  bool add(std::string_view line) { return add(line, {}, 0); }

  // The context-group separator counts toward the cap but is never refused.
  void add_separator() {
    size_ += kContextSeparator.size() + 1;
    append(kContextSeparator, {});
  }

  // Called for every match before it is printed; false once the result cap is reached.
  bool count_match() {
    if (matches_ >= GREP_MAX_RESULTS) {
      add(fmt::format(fmt::runtime(kGrepResultsTruncated), GREP_MAX_RESULTS));
      done_ = true;
      return false;
    }
    return true;
  }
  void matched() { ++matches_; }

  // What a file added can be taken back when the file turns out not to be text.
  struct Mark {
    std::size_t text_size, size, matches;
    bool first, done;
  };
  Mark mark() const { return Mark{text_.size(), size_, matches_, first_, done_}; }
  void restore(const Mark& mark) {
    text_.resize(mark.text_size);
    size_ = mark.size;
    matches_ = mark.matches;
    first_ = mark.first;
    done_ = mark.done;
  }

  std::string take() { return std::move(text_); }

 private:
  void append(std::string_view head, std::string_view text) {
    if (!first_) text_ += '\n';
    first_ = false;
    text_.append(head);
    text_.append(text);
  }

  std::string text_;
  std::size_t size_ = 0;
  std::size_t matches_ = 0;
  bool first_ = true;
  bool done_ = false;
};

// Searches one file piece by piece. Each piece ends at a line feed, so the lines
// of a piece are whole lines of the file; context lines are read from the file.
class FileSearch {
 public:
  FileSearch(const GrepRequest& request, GrepOutput& output, std::string_view path, int fd)
      : request_(request), output_(output), path_(path), fd_(fd) {}

  // False when the file is not UTF-8 text (what it added is then to be taken back).
  bool run() {
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kPieceBytes);
    std::size_t held = 0;
    std::uint64_t held_offset = 0;  // file position of buffer[0]
    bool skipping = false;          // inside the rest of an over-long line
    while (true) {
      bool at_end = false;
      while (held < kPieceBytes) {
        const ssize_t got = ::read(fd_, buffer.get() + held, kPieceBytes - held);
        if (got < 0) {
          if (errno == EINTR) continue;
          return false;  // unreadable: skipped like a file that is not text
        }
        if (got == 0) {
          at_end = true;
          break;
        }
        if (!utf8_.feed(buffer.get() + held, static_cast<std::size_t>(got))) return false;
        held += static_cast<std::size_t>(got);
      }
      if (at_end && !utf8_.finish()) return false;
      if (skipping) {
        const void* feed = std::memchr(buffer.get(), '\n', held);
        if (feed == nullptr) {
          if (at_end) return true;
          held_offset += held;
          held = 0;
          continue;
        }
        const std::size_t next = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer.get()) + 1;
        std::memmove(buffer.get(), buffer.get() + next, held - next);
        held -= next;
        held_offset += next;
        ++line_number_;
        skipping = false;
        continue;
      }
      const std::string_view data(buffer.get(), held);
      if (at_end) {
        search_piece(data, held_offset);
        return true;
      }
      const std::size_t last_feed = data.rfind('\n');
      if (last_feed == std::string_view::npos) {
        // One line fills the whole piece: search its start, pass over the rest.
        search_piece(data, held_offset);
        held_offset += held;
        held = 0;
        skipping = true;
        continue;
      }
      const std::string_view piece = data.substr(0, last_feed);
      search_piece(piece, held_offset);
      line_number_ += count_line_feeds(piece.data(), piece.data() + piece.size()) + 1;
      const std::size_t next = last_feed + 1;
      std::memmove(buffer.get(), buffer.get() + next, held - next);
      held -= next;
      held_offset += next;
    }
  }

 private:
  void search_piece(std::string_view piece, std::uint64_t offset) {
    if (output_.done()) return;  // the rest is only checked for being text
    piece_ = piece;
    piece_offset_ = offset;
    if (request_.line_by_line) {
      search_line_by_line();
    } else {
      search_whole_text();
    }
  }

  // False when the search must end (a cap was reached).
  bool report(std::size_t number, std::string_view line, std::uint64_t line_offset) {
    if (!output_.count_match()) return false;
    if (request_.context == 0) {
      if (!output_.add(fmt::format("{}:{}:", path_, number), line, line.size())) return false;
    } else {
      const std::size_t context = request_.context;
      const std::size_t first = number > context ? number - context : 1;
      if (!separator_done_) {
        separator_done_ = true;
        if (number != 1) output_.add_separator();
      }
      const std::vector<std::uint64_t> before = starts_of_lines_before(fd_, line_offset, number - first);
      std::size_t n = number - before.size();
      for (std::uint64_t start : before) {
        const LineAt text = read_line_at(fd_, start);
        if (!output_.add(fmt::format("{}:{}:  ", path_, n), text.text, text.length)) return false;
        ++n;
      }
      LineAt current = read_line_at(fd_, line_offset);
      if (!output_.add(fmt::format("{}:{}:> ", path_, number), current.text, current.length)) return false;
      std::uint64_t position = line_offset;
      for (std::size_t k = 1; k <= context && current.has_line_feed; ++k) {
        position += current.length + 1;
        current = read_line_at(fd_, position);
        if (!output_.add(fmt::format("{}:{}:  ", path_, number + k), current.text, current.length)) return false;
      }
    }
    output_.matched();
    return true;
  }

  void search_whole_text() {
    const std::string_view text = piece_;
    const re2::StringPiece whole(text.data(), text.size());
    const char* base = text.data();
    std::size_t scan = 0;                   // start of the first line not searched yet
    std::size_t scan_line = line_number_;   // its number
    re2::StringPiece match;
    while (scan <= text.size()) {
      if (!request_.regex->Match(whole, scan, text.size(), re2::RE2::UNANCHORED, &match, 1)) return;
      const std::size_t at = static_cast<std::size_t>(match.data() - base);
      const std::size_t feeds = count_line_feeds(base + scan, base + at);
      std::size_t line_start = scan;
      if (feeds > 0) {
        const void* last_feed = ::memrchr(base + scan, '\n', at - scan);
        line_start = static_cast<std::size_t>(static_cast<const char*>(last_feed) - base) + 1;
      }
      const void* feed = std::memchr(base + at, '\n', text.size() - at);
      const std::size_t line_end =
          feed == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(feed) - base);
      const std::size_t number = scan_line + feeds;
      if (!report(number, text.substr(line_start, line_end - line_start), piece_offset_ + line_start)) return;
      if (feed == nullptr) return;
      scan = line_end + 1;
      scan_line = number + 1;
    }
  }

  void search_line_by_line() {
    const std::string_view text = piece_;
    std::size_t start = 0;
    std::size_t number = line_number_;
    while (true) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const std::string_view line = text.substr(start, end - start);
      if (re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *request_.regex)) {
        if (!report(number, line, piece_offset_ + start)) return;
      }
      if (end == text.size()) return;
      start = end + 1;
      ++number;
    }
  }

  const GrepRequest& request_;
  GrepOutput& output_;
  std::string_view path_;
  int fd_;
  Utf8Stream utf8_;
  std::size_t line_number_ = 1;  // number of the first line of the current piece
  std::string_view piece_;
  std::uint64_t piece_offset_ = 0;
  bool separator_done_ = false;
};

bool open_regular_file(const std::string& path, UniqueFd& fd) {
  fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<ToolOutput> GrepTool::execute(const Json& arguments, const ToolContext&) const {
  auto pattern = required_string(arguments, "pattern");
  if (!pattern.ok()) return make_error(pattern.error());
  auto path_arg = optional_path(arguments, "path");
  if (!path_arg.ok()) return make_error(path_arg.error());
  auto glob_arg = optional_string(arguments, "glob");
  if (!glob_arg.ok()) return make_error(glob_arg.error());
  auto context_arg = optional_u64(arguments, "context");
  if (!context_arg.ok()) return make_error(context_arg.error());
  if (pattern.value().empty()) return make_error(std::string(kNoPatternProvided));
  const std::string path = path_arg.value().value_or(std::string(kDefaultPath));

  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRegexMemory);
  auto invalid = [&](const re2::RE2& regex) {
    return make_error(fmt::format(fmt::runtime(kInvalidRegexPattern), message_excerpt(pattern.value(), PATTERN_ECHO_BYTES),
                                  message_excerpt(regex.error(), ENGINE_ERROR_BYTES)));
  };
  const bool line_by_line = needs_line_by_line(pattern.value());
  std::unique_ptr<re2::RE2> regex;
  if (line_by_line) {
    regex = std::make_unique<re2::RE2>(pattern.value(), options);
    if (!regex->ok()) return invalid(*regex);
  } else {
    re2::RE2::Options whole_options = options;
    whole_options.set_never_nl(true);
    regex = std::make_unique<re2::RE2>(std::string(kMultiLinePrefix) + pattern.value(), whole_options);
    if (!regex->ok()) {
      // Report the engine's words about the pattern as the model wrote it.
      const re2::RE2 plain(pattern.value(), options);
      return invalid(plain.ok() ? *regex : plain);
    }
  }

  std::optional<GlobPattern> glob;
  if (glob_arg.value()) {
    auto compiled = GlobPattern::compile(*glob_arg.value());
    if (!compiled.ok()) {
      return make_error(fmt::format(fmt::runtime(kInvalidGrepGlob), message_excerpt(*glob_arg.value(), PATTERN_ECHO_BYTES),
                                    message_excerpt(compiled.error(), ENGINE_ERROR_BYTES)));
    }
    glob = std::move(compiled.value());
  }

  // No window can show more lines than the output cap has bytes.
  const std::uint64_t context = std::min<std::uint64_t>(context_arg.value().value_or(0), SEARCH_MAX_OUTPUT_BYTES);
  const GrepRequest request{regex.get(), line_by_line, static_cast<std::size_t>(context)};
  GrepOutput output;
  walk_directory(path, [&](const WalkEntry& entry) {
    if (entry.kind != EntryKind::File) return true;
    std::string shown(entry.path);
    if (!is_valid_utf8(shown)) shown = sanitize_utf8(shown);
    if (glob) {
      std::string_view subject = shown;
      if (subject.starts_with("./")) subject.remove_prefix(2);
      if (!glob->matches(subject)) return true;
    }
    UniqueFd fd;
    if (!open_regular_file(std::string(entry.path), fd)) return true;
    const GrepOutput::Mark before = output.mark();
    // A file that is not text is skipped silently, also when it matched before that showed.
    if (!FileSearch(request, output, shown, fd.get()).run()) output.restore(before);
    return !output.done();
  });

  ToolOutput result;
  result.output = output.take();
  return result;
}

}  // namespace tavo
