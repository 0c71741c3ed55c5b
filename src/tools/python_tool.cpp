/*
 * Checks a Python tool call, takes its script from the inline argument or from a file, refuses
 * blank or unsafe scripts and runs python3 with the script as its -c argument through run_process.
 * The child gets the clamped time limit, the run's interrupt flag and process owner, and
 * CompletionRule::kExit, so a background process holding a pipe open does not keep the call
 * running. The answer is standard output, then a timeout or interrupt note, then standard error,
 * then a line for a nonzero exit code; full_length names the untruncated length when a capture
 * dropped bytes.
 */
#include "tools/python_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "safety/python_safety.h"
#include "base/unicode_space.h"
#include "tools/process_runner.h"
#include "tools/tool_args.h"

namespace tavo {

namespace {

constexpr std::string_view kNotRegularFile = "not a regular file";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The whole file as UTF-8 text, or the reason it cannot be had. A FIFO or a
// device is refused instead of read, so a script path can never block the call.
Result<std::string> read_script_file(const std::string& path) {
  // O_NONBLOCK lets opening a FIFO with no writer return at once instead of waiting, so the type
  // check below can refuse it; O_CLOEXEC keeps the descriptor out of child processes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return make_error(std::strerror(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return make_error(std::strerror(errno));
  // A directory gets the system's EISDIR message rather than the generic one.
  if (S_ISDIR(info.st_mode)) return make_error(std::strerror(EISDIR));
  // FIFOs, sockets and devices are refused before any read.
  if (!S_ISREG(info.st_mode)) return make_error(std::string(kNotRegularFile));
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_error(std::strerror(errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // The whole file must be valid UTF-8; an invalid file is refused, not repaired.
  if (!is_valid_utf8(text)) return make_error(std::string(kNotUtf8));
  return text;
}

// On empty text the part becomes the text with no leading newline.
void append_on_new_line(std::string& text, std::string_view part) {
  if (!text.empty()) text += '\n';
  text += part;
}

}  // namespace

// Examples: 2 becomes 5, 1000 becomes 300, no value gives 30.
std::uint64_t python_time_limit_seconds(std::optional<std::uint64_t> timeout) {
  if (!timeout) return static_cast<std::uint64_t>(PYTHON_DEFAULT_TIMEOUT.count());
  return std::clamp<std::uint64_t>(*timeout, PYTHON_MIN_TIMEOUT.count(), PYTHON_MAX_TIMEOUT.count());
}

Result<ToolOutput> PythonTool::execute(const Json& arguments, const ToolContext& context) const {
  if (context.disable_python) {
    // A disabled tool answers with a normal output, not an error, and no exit code.
    return ToolOutput{std::string(kPythonDisabled), "", std::nullopt, false};
  }
  auto script = optional_string(arguments, "script");
  if (!script) return make_error(script.error());
  auto script_file = optional_path(arguments, "script_file");
  if (!script_file) return make_error(script_file.error());
  auto timeout = optional_u64(arguments, "timeout");
  if (!timeout) return make_error(timeout.error());

  std::string text;
  // Exactly one of the two script forms must be given.
  if (!script.value() && !script_file.value()) return make_error(std::string(kPythonNoScriptForm));
  if (script.value() && script_file.value()) return make_error(std::string(kPythonBothScriptForms));
  if (script.value()) {
    text = std::move(*script.value());
  } else {
    const std::string& given = *script_file.value();
    // A relative script_file is joined to the workspace root with a '/'.
    const std::string path = given.starts_with('/') ? given : fmt::format("{}/{}", context.root, given);
    auto read = read_script_file(path);
    if (!read) return make_error(fmt::format(fmt::runtime(kPythonScriptFileUnreadable), path, read.error()));
    text = std::move(read).value();
  }

  // A script of only whitespace, Unicode whitespace included, is refused before the safety scan.
  if (trim_unicode_whitespace(text).empty()) return make_error(std::string(kPythonNoScript));
  if (auto reason = check_python_safety(text)) {
    return make_error(fmt::format(fmt::runtime(kPythonUnsafeCode), *reason));
  }

  const std::uint64_t limit_seconds = python_time_limit_seconds(timeout.value());

  ProcessOptions options;
  options.time_limit = std::chrono::seconds(limit_seconds);
  options.cancel = context.cancel;
  options.group_owner = context.process_owner;
  options.cancel_poll_interval = PYTHON_POLL_INTERVAL;
  options.completion = CompletionRule::kExit;
  // -B stops writing bytecode files and -W ignore silences warnings; the script is one argument,
  // so a NUL byte in it is a start failure.
  ProcessOutcome outcome = run_process({"python3", "-B", "-W", "ignore", "-c", text}, options);
  if (auto* failure = std::get_if<ProcessFailure>(&outcome)) {
    if (failure->stage == ProcessFailureStage::kStart) {
      return make_error(fmt::format(fmt::runtime(kPythonStartFailed), failure->message));
    }
    return make_error(fmt::format(fmt::runtime(kPythonWaitFailed), failure->message));
  }
  const ProcessResult& result = std::get<ProcessResult>(outcome);

  // Output written before a kill is kept.
  std::string output = sanitize_utf8(result.standard_output.bytes());
  // Left empty on a timeout, so no exit-code line is added then.
  std::optional<std::int32_t> exit_code;
  switch (result.end) {
    case ProcessEnd::kTimedOut:
      append_on_new_line(output, fmt::format(fmt::runtime(kPythonTimedOut), limit_seconds));
      break;
    case ProcessEnd::kInterrupted:
      append_on_new_line(output, kPythonInterrupted);
      // 130 is the shell's code for a process ended by SIGINT (128 + 2).
      exit_code = 130;
      break;
    case ProcessEnd::kCompleted:
      // Empty when a signal ended the child, which then also gets no exit-code line.
      exit_code = result.exit_code;
      break;
  }
  // Standard error goes after the timeout or interrupt note, on its own line.
  const std::string errors = sanitize_utf8(result.standard_error.bytes());
  if (!errors.empty()) append_on_new_line(output, errors);
  // The exit line begins with two newlines, leaving a blank line before it.
  if (exit_code && *exit_code != 0) output += fmt::format(fmt::runtime(kPythonExitCode), *exit_code);
  // Given the size of the final text, including the notes; nothing when neither capture dropped
  // bytes.
  const std::optional<std::uint64_t> full_length = full_output_length(output.size(), result);
  ToolOutput tool_output{std::move(output), "", exit_code, false, full_length};
  tool_output.interrupted = result.end == ProcessEnd::kInterrupted;
  return tool_output;
}

}  // namespace tavo
