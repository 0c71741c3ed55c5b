#pragma once
// Read, Write and Edit: direct access to files below the workspace root.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tools/tool.h"
#include "tools/workspace_path.h"

namespace tavo {

// Files at least this large are read line-window by line-window when an offset
// or a limit is given.
inline constexpr std::uint64_t READ_WINDOW_MIN_BYTES = 1048576;
inline constexpr std::size_t DIFF_CONTEXT_LINES = 3;
inline constexpr std::string_view kDiffRed = "\x1b[31m";
inline constexpr std::string_view kDiffGreen = "\x1b[32m";
inline constexpr std::string_view kDiffReset = "\x1b[0m";

inline constexpr std::string_view kReadToolName = "Read";
inline constexpr std::string_view kWriteToolName = "Write";
inline constexpr std::string_view kEditToolName = "Edit";

inline constexpr std::string_view kFileNotFoundOrUnreadable = "Error: file not found or unreadable: {}";
inline constexpr std::string_view kOffsetExceeds = "Error: offset {} exceeds total lines {} in {}";
inline constexpr std::string_view kContentTooLarge =
    "Error: content too large for write_file ({} bytes > {} bytes)";
inline constexpr std::string_view kWroteBytes = "OK: wrote {} bytes to {}";
inline constexpr std::string_view kEmptyOldString = "Error: empty old_string";
inline constexpr std::string_view kEditFileNotFound = "Error: file not found: {}";
inline constexpr std::string_view kEditFileTooLarge =
    "Error: file too large for edit_file ({} bytes > {} bytes)";
inline constexpr std::string_view kOldStringNotFound =
    "Error: old_string not found in {}. Hint: use Grep to locate the target lines, then Read the "
    "relevant portion (with offset/limit) to copy the exact text before retrying Edit.";
inline constexpr std::string_view kEditEmptyResult = "Error: edit produced empty result, reverted";
inline constexpr std::string_view kEditSummary = "Edit({}) [+{} -{} lines]";

// Why a regular-file read failed.
enum class FileReadFailure { Unavailable, TooLarge, NotUtf8 };

struct FileReadError {
  FileReadFailure kind;
  std::uint64_t size = 0;  // the file's size for TooLarge
};

// Reads a regular file whole, never blocking: a FIFO, device or directory is
// Unavailable like a missing file. A file larger than `max_bytes` is TooLarge
// (judged by its size before reading). With `require_utf8`, invalid UTF-8 is NotUtf8.
struct RegularFileRead {
  std::string text;
  std::optional<FileReadError> error;
};
RegularFileRead read_regular_file(const std::string& path, std::uint64_t max_bytes, bool require_utf8);

// The unified diff of two texts (whole lines, three context lines), coloured
// like the Edit result. Counts the added and removed lines it writes.
std::string render_edit_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                             std::size_t& added, std::size_t& removed);

// Replaces the first occurrence of `old_string` in the file at `path` with
// `new_string` and returns the summary line and the coloured diff.
Result<std::string> apply_edit(std::string_view path, std::string_view old_string,
                               std::string_view new_string, std::uint64_t cap);

class ReadTool final : public Tool {
 public:
  std::string_view name() const override { return kReadToolName; }
  Result<ToolOutput> execute(const Json& arguments, const ToolContext& context) const override;
};

class WriteTool final : public Tool {
 public:
  std::string_view name() const override { return kWriteToolName; }
  bool is_mutating() const override { return true; }
  Result<ToolOutput> execute(const Json& arguments, const ToolContext& context) const override;
};

class EditTool final : public Tool {
 public:
  std::string_view name() const override { return kEditToolName; }
  bool is_mutating() const override { return true; }
  Result<ToolOutput> execute(const Json& arguments, const ToolContext& context) const override;
};

}  // namespace tavo
