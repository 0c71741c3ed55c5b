/*
 * Runs one tool call and turns every outcome into a ToolRunResult. run_tool finds the tool in the
 * shared registry, refuses a call with a duplicated key when the tool decodes arguments, and runs
 * execute with exceptions caught. Its content and display are then capped by truncate_tool_output,
 * and content may be cleaned by clean_tool_output. Read and Write content then gets a file summary
 * line in front, and SubAgent fields are copied out of the string arguments. Truncation keeps a
 * head, a marker naming the full length and a tail of the last lines, with cuts rounded to
 * character boundaries.
 */
#include "tools/tool_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "llm/tool_use.h"
#include "tools/tool_args.h"
#include "tools/tool_registry.h"

namespace tavo {

namespace {

constexpr std::string_view kReadName = "Read";
constexpr std::string_view kWriteName = "Write";
constexpr std::string_view kEditName = "Edit";
constexpr std::string_view kPathKey = "path";
constexpr std::string_view kPromptKey = "prompt";
constexpr std::string_view kDescriptionKey = "description";
constexpr std::string_view kForkKey = "fork";
constexpr std::string_view kSummaryShort = "{}({})";
constexpr std::string_view kSummarySize = "{}({}) [{} bytes]";
constexpr std::string_view kSummaryFull = "{}({}) [{} lines, {} bytes]";
constexpr std::string_view kSummaryJoin = "{}\n{}";
constexpr std::string_view kFaultInTool = "internal fault: {}";

constexpr char kEscape = '\x1b';

// Reads a regular file of at most `limit` bytes without ever blocking on a FIFO or
// device; nothing when it cannot be read.
std::optional<std::string> read_regular_file_bounded(const std::string& path, std::uint64_t limit) {
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; fstat then turns away anything
  // that is not a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string data;
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
    // Stops as soon as the data passes the limit, so a file that grew beyond it after the caller's
    // stat yields nothing.
    if (data.size() > limit) return std::nullopt;
  }
  return data;
}

// The one-line head of every Read and Write result.
std::string file_summary(std::string_view tool_name, const ToolUse& call, const ToolContext& context) {
  auto it = call.string_args.find(std::string(kPathKey));
  // With no path, or an empty one, the summary is just the tool name, such as "Read".
  if (it == call.string_args.end() || it->second.empty()) return std::string(tool_name);
  const std::string& path_text = it->second;
  // Relative paths are resolved against context.root; absolute ones are used as given.
  std::string file = path_text.front() == '/'
                         ? path_text
                         : (std::filesystem::path(context.root) / path_text).string();
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    return fmt::format(fmt::runtime(kSummaryShort), tool_name, path_text);
  }
  auto size = static_cast<std::uint64_t>(info.st_size);
  // Judged from stat alone: a 2000000-byte file gives "Read(a.txt) [2000000 bytes]" without being
  // read.
  if (size > SUMMARY_READ_LIMIT) {
    return fmt::format(fmt::runtime(kSummarySize), tool_name, path_text, size);
  }
  // Only regular files are read: a FIFO or device must never block the call.
  if (!S_ISREG(info.st_mode)) return fmt::format(fmt::runtime(kSummaryShort), tool_name, path_text);
  auto data = read_regular_file_bounded(file, SUMMARY_READ_LIMIT);
  if (!data) return fmt::format(fmt::runtime(kSummaryShort), tool_name, path_text);
  // Counts line feeds plus one for any non-empty file, so "a\nb" counts 2 lines and "a\nb\n"
  // counts 3.
  std::size_t lines = 0;
  if (!data->empty()) {
    lines = 1;
    for (char c : *data) lines += c == '\n' ? 1 : 0;
  }
  return fmt::format(fmt::runtime(kSummaryFull), tool_name, path_text, lines, data->size());
}

// An empty line counts as blank; line feeds never reach here because the text is already split.
bool is_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Removes ESC '[' [0-9;]* [a-zA-Z] sequences.
std::string strip_colour_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Only a complete sequence is dropped: "\x1b[31mred" becomes "red", but an ESC '[' not closed
    // by a letter is kept byte by byte.
    if (text[i] == kEscape && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && ((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= 'A' && text[j] <= 'Z'))) {
        i = j + 1;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::string truncate_tool_output(std::string_view text, std::uint64_t cap, std::optional<std::uint64_t> full_length) {
  return truncate_tool_output(text, cap, 0, 0, full_length);
}

std::string truncate_tool_output(std::string_view text, std::uint64_t cap, std::size_t omitted_at,
                                 std::uint64_t omitted_bytes, std::optional<std::uint64_t> named_length) {
  // The length counts the omitted bytes as well; text that fits within the cap comes back
  // unchanged.
  const std::uint64_t full_length = text.size() + omitted_bytes;
  if (full_length <= cap) return std::string(text);
  omitted_at = std::min(omitted_at, text.size());
  std::string marker = fmt::format(fmt::runtime(kTruncationMarker), named_length.value_or(full_length));

  // The tail starts after the fifth line feed from the end (the whole text when
  // there are fewer). Only the held end after the omitted bytes is searched: when the
  // line feed is not there, the tail is longer than the cap anyway.
  std::size_t tail_start = omitted_at;
  // With nothing omitted and fewer than five line feeds, tail_start stays at 0 and the tail is the
  // whole text. With bytes omitted and no fifth line feed in the held end, the tail length is
  // taken as the full length, which forces the half-and-half split below.
  bool tail_found = omitted_bytes == 0;
  std::size_t breaks = 0;
  // Walks backwards; i is the index just past each line feed. For "x\nA\nB\nC\nD\nE", the fifth
  // line feed from the end is the one after x, so the tail is "A\nB\nC\nD\nE".
  for (std::size_t i = text.size(); i > omitted_at; --i) {
    if (text[i - 1] != '\n') continue;
    if (breaks == TRUNCATION_TAIL_BREAKS - 1) {
      tail_start = i;
      tail_found = true;
      break;
    }
    ++breaks;
  }
  const std::uint64_t tail_length = tail_found ? text.size() - tail_start : full_length;

  // With a cap of 1000, a 70-byte marker and a 200-byte tail, used is 290 and the head gets 710
  // bytes.
  std::uint64_t used = marker.size() + tail_length + TRUNCATION_SLACK;
  std::uint64_t budget;
  if (cap > used) {
    budget = cap - used;
  } else {
    // The head gets half the cap and the tail at most the other half, so the
    // result never exceeds the cap plus the marker.
    budget = cap / 2;
    // With a cap of 100 and a 300-byte tail, the head budget is 50 and the tail is cut to its last
    // 50 bytes, moved forward to a character start.
    std::uint64_t tail_limit = cap - budget;
    if (tail_length > tail_limit) {
      tail_start = utf8_ceil(text, text.size() - static_cast<std::size_t>(std::min<std::uint64_t>(tail_limit, text.size())));
    }
  }
  // When bytes were omitted, the head may come only from before the gap, so it never spans the
  // omitted region.
  const std::size_t head_room = omitted_bytes == 0 ? text.size() : omitted_at;
  std::size_t head_len = utf8_floor(text, static_cast<std::size_t>(std::min<std::uint64_t>(budget, head_room)));
  std::string result;
  result.reserve(head_len + marker.size() + (text.size() - tail_start));
  result.append(text.substr(0, head_len));
  result.append(marker);
  result.append(text.substr(tail_start));
  return result;
}

// The pieces are views into stripped, which outlives them. A trailing line feed leaves a final
// empty piece, so the output keeps its trailing line feed.
std::string clean_tool_output(std::string_view text) {
  std::string stripped = strip_colour_sequences(text);
  std::vector<std::string_view> pieces;
  std::string_view rest(stripped);
  while (true) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      pieces.push_back(rest);
      break;
    }
    pieces.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  std::string out;
  out.reserve(stripped.size());
  bool first = true;
  auto emit = [&](std::string_view line) {
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  };
  std::size_t i = 0;
  while (i < pieces.size()) {
    std::size_t j = i + 1;
    // Blank lines are never folded: they carry layout, not noise.
    if (!is_blank(pieces[i])) {
      while (j < pieces.size() && pieces[j] == pieces[i]) ++j;
    }
    emit(pieces[i]);
    // The note counts only the extra copies: "x\nx\nx" becomes "x" followed by a note of 2
    // repeats.
    if (j - i > 1) emit(fmt::format(fmt::runtime(kRepeatedLineNote), j - i - 1));
    i = j;
  }
  return out;
}

ToolRunResult run_tool(const ToolUse& call, const ToolContext& context) {
  ToolRunResult result;
  std::shared_ptr<const Tool> tool = find_tool(tool_registry(), call.name);

  // Starting from the unknown-tool error means a name the registry lacks goes straight to the
  // failed path, with is_sub_agent left false.
  Result<ToolOutput> outcome = make_error(fmt::format(fmt::runtime(kUnknownTool), call.name));
  if (tool) {
    result.is_sub_agent = tool->is_sub_agent();
    try {
      // Tools that do not decode arguments run even when a key was duplicated.
      if (call.duplicate_key && tool->decodes_arguments()) {
        // The input holds only the last of the values: acting on it would do what the
        // model may not have meant.
        outcome = make_error(fmt::format(fmt::runtime(kDuplicateField), *call.duplicate_key));
      } else {
        outcome = tool->execute(call.input, context);
      }
    } catch (const std::exception& fault) {
      outcome = make_error(fmt::format(fmt::runtime(kFaultInTool), fault.what()));
    } catch (...) {
      outcome = make_error(fmt::format(fmt::runtime(kFaultInTool), "unknown"));
    }
  }

  bool cleaned = false;
  if (!outcome.ok()) {
    // The error is capped like any output; display stays empty and exit_code stays unset.
    result.content = truncate_tool_output(
        fmt::format(fmt::runtime(kToolExecutionFailed), outcome.error()), context.max_result_bytes);
    result.failed = true;
  } else {
    ToolOutput& output = outcome.value();
    result.content = truncate_tool_output(output.output, context.max_result_bytes, output.omitted_at,
                                          output.omitted_bytes, output.full_length);
    // Cleaning runs after capping, so it works on the capped text and the marker still names the
    // original length.
    if (output.clean_output) {
      result.content = clean_tool_output(result.content);
      cleaned = true;
    }
    // The display reaches the model too (Edit's diff), so it obeys the same cap.
    result.display = truncate_tool_output(output.display, context.max_result_bytes);
    result.exit_code = output.exit_code;
    result.interrupted = output.interrupted;
  }

  // Covers failed Edits too. When content has no line feed, find gives npos and the whole content
  // is taken.
  if (call.name == kEditName && result.display.empty()) {
    result.display = result.content.substr(0, result.content.find('\n'));
  }

  // The summary is added after capping, so it sits outside the cap; cleaned output gets no
  // summary.
  if ((call.name == kReadName || call.name == kWriteName) && !cleaned) {
    std::string_view tool_name = call.name == kReadName ? kReadName : kWriteName;
    result.content = fmt::format(fmt::runtime(kSummaryJoin), file_summary(tool_name, call, context),
                                 result.content);
  }

  if (result.is_sub_agent) {
    auto prompt = call.string_args.find(std::string(kPromptKey));
    if (prompt != call.string_args.end()) result.prompt = prompt->second;
    auto description = call.string_args.find(std::string(kDescriptionKey));
    if (description != call.string_args.end()) result.description = description->second;
    auto fork = call.string_args.find(std::string(kForkKey));
    // Only the exact texts "1" and "true" set fork; "True" or "yes" leave it false.
    result.fork = fork != call.string_args.end() && (fork->second == "1" || fork->second == "true");
  }

  // These are set for every outcome, including an unknown tool, so each result can be matched to
  // its call.
  result.id = call.id;
  result.name = call.name;
  result.string_args = call.string_args;
  return result;
}

}  // namespace tavo
