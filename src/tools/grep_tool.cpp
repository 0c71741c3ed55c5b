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

// A growable byte buffer that is reused from file to file without clearing.
class FileBuffer {
 public:
  // Reads a whole file; false when it cannot be read.
  bool read(const std::string& path) {
    size_ = 0;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    reserve(static_cast<std::size_t>(st.st_size) + 1);
    while (true) {
      if (size_ == capacity_) reserve(capacity_ * 2);
      const ssize_t n = ::read(fd.get(), data_.get() + size_, capacity_ - size_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return true;
      size_ += static_cast<std::size_t>(n);
    }
  }

  std::string_view view() const { return std::string_view(data_.get(), size_); }

 private:
  void reserve(std::size_t wanted) {
    if (wanted <= capacity_) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(wanted);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = wanted;
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

struct GrepRequest {
  const re2::RE2* regex;
  bool line_by_line;
  std::size_t context;
};

// Collects output lines under the two caps.
class GrepOutput {
 public:
  bool done() const { return done_; }

  // Adds a line unless the byte cap is reached (which ends the search).
  bool add(std::string_view line) {
    if (done_) return false;
    size_ += line.size() + 1;
    if (size_ > SEARCH_MAX_OUTPUT_BYTES) {
      append(fmt::format(fmt::runtime(kGrepOutputTruncated), SEARCH_MAX_OUTPUT_BYTES));
      done_ = true;
      return false;
    }
    append(line);
    return true;
  }

  // The context-group separator counts toward the cap but is never refused.
  void add_separator() {
    size_ += kContextSeparator.size() + 1;
    append(kContextSeparator);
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

  std::string take() { return std::move(text_); }

 private:
  void append(std::string_view line) {
    if (!first_) text_ += '\n';
    first_ = false;
    text_.append(line);
  }

  std::string text_;
  std::size_t size_ = 0;
  std::size_t matches_ = 0;
  bool first_ = true;
  bool done_ = false;
};

// Line starts of a text, built on demand for context windows.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
    text_ = text;
  }
  std::size_t count() const { return starts_.size(); }
  // Line `number` (1-based) without its line feed.
  std::string_view line(std::size_t number) const {
    const std::size_t start = starts_[number - 1];
    const std::size_t end = number < starts_.size() ? starts_[number] - 1 : text_.size();
    return text_.substr(start, end - start);
  }

 private:
  std::vector<std::size_t> starts_;
  std::string_view text_;
};

class FileSearch {
 public:
  FileSearch(const GrepRequest& request, GrepOutput& output, std::string_view path, std::string_view text)
      : request_(request), output_(output), path_(path), text_(text) {}

  void run() {
    if (request_.line_by_line) {
      search_line_by_line();
    } else {
      search_whole_text();
    }
  }

 private:
  // False when the search must end (a cap was reached) or the file is to be skipped.
  bool report(std::size_t number, std::string_view line) {
    if (!checked_utf8_) {
      checked_utf8_ = true;
      if (!valid_utf8(text_)) return false;  // not a text file: skipped silently
    }
    if (!output_.count_match()) return false;
    if (request_.context == 0) {
      if (!output_.add(fmt::format("{}:{}:{}", path_, number, line))) return false;
    } else {
      if (!index_) index_.emplace(text_);
      const std::size_t first = number > request_.context ? number - request_.context : 1;
      const std::size_t lines = index_->count();
      const std::size_t last = request_.context >= lines - number ? lines : number + request_.context;
      if (!separator_done_) {
        separator_done_ = true;
        if (number != 1) output_.add_separator();
      }
      for (std::size_t n = first; n <= last; ++n) {
        const char mark = n == number ? '>' : ' ';
        if (!output_.add(fmt::format("{}:{}:{} {}", path_, n, mark, index_->line(n)))) return false;
      }
    }
    output_.matched();
    return true;
  }

  void search_whole_text() {
    const re2::StringPiece text(text_.data(), text_.size());
    const char* base = text_.data();
    std::size_t scan = 0;       // start of the first line not searched yet
    std::size_t scan_line = 1;  // its number
    re2::StringPiece match;
    while (scan <= text_.size()) {
      if (!request_.regex->Match(text, scan, text_.size(), re2::RE2::UNANCHORED, &match, 1)) return;
      const std::size_t at = static_cast<std::size_t>(match.data() - base);
      const std::size_t feeds = count_line_feeds(base + scan, base + at);
      std::size_t line_start = scan;
      if (feeds > 0) {
        const void* last_feed = ::memrchr(base + scan, '\n', at - scan);
        line_start = static_cast<std::size_t>(static_cast<const char*>(last_feed) - base) + 1;
      }
      const void* feed = std::memchr(base + at, '\n', text_.size() - at);
      const std::size_t line_end =
          feed == nullptr ? text_.size() : static_cast<std::size_t>(static_cast<const char*>(feed) - base);
      const std::size_t number = scan_line + feeds;
      if (!report(number, text_.substr(line_start, line_end - line_start))) return;
      if (feed == nullptr) return;
      scan = line_end + 1;
      scan_line = number + 1;
    }
  }

  void search_line_by_line() {
    std::size_t start = 0;
    std::size_t number = 1;
    while (true) {
      const std::size_t end = std::min(text_.find('\n', start), text_.size());
      const std::string_view line = text_.substr(start, end - start);
      if (re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *request_.regex)) {
        if (!report(number, line)) return;
      }
      if (end == text_.size()) return;
      start = end + 1;
      ++number;
    }
  }

  const GrepRequest& request_;
  GrepOutput& output_;
  std::string_view path_;
  std::string_view text_;
  bool checked_utf8_ = false;
  bool separator_done_ = false;
  std::optional<LineIndex> index_;
};

}  // namespace

Result<ToolOutput> GrepTool::execute(const Json& arguments, const ToolContext&) const {
  auto pattern = required_string(arguments, "pattern");
  if (!pattern.ok()) return make_error(pattern.error());
  auto path_arg = optional_string(arguments, "path");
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
    return make_error(fmt::format(fmt::runtime(kInvalidRegexPattern), pattern.value(), regex.error()));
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
      return make_error(fmt::format(fmt::runtime(kInvalidGrepGlob), *glob_arg.value(), compiled.error()));
    }
    glob = std::move(compiled.value());
  }

  const GrepRequest request{regex.get(), line_by_line,
                            static_cast<std::size_t>(context_arg.value().value_or(0))};
  GrepOutput output;
  FileBuffer buffer;
  walk_directory(path, [&](const WalkEntry& entry) {
    if (entry.kind != EntryKind::File) return true;
    std::string shown(entry.path);
    if (!is_valid_utf8(shown)) shown = sanitize_utf8(shown);
    if (glob) {
      std::string_view subject = shown;
      if (subject.starts_with("./")) subject.remove_prefix(2);
      if (!glob->matches(subject)) return true;
    }
    if (!buffer.read(std::string(entry.path))) return true;
    FileSearch(request, output, shown, buffer.view()).run();
    return !output.done();
  });

  ToolOutput result;
  result.output = output.take();
  return result;
}

}  // namespace tavo
