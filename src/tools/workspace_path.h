#pragma once
// Tool paths: resolution against the workspace root, lexical normalisation, the
// file safety policy for writes, and writing that never leaves the checked place
// through a symbolic link.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavo {

inline constexpr std::string_view kNoPathProvided = "Error: no path provided";
inline constexpr std::string_view kWriteBlocked =
    "Error: write blocked by file safety policy (path outside workspace: {})";

// Joins a relative `path` to `root` (an absolute one stands alone) and normalises
// the result lexically. Fails on an empty path.
Result<std::string> resolve_tool_path(std::string_view root, std::string_view path);

// Drops "." components, lets ".." remove the previous component (never the root)
// and collapses repeated separators. No file system access.
std::string normalize_path_lexically(std::string_view path);

// Where a write really lands: `path` with every symbolic link resolved, also
// links met below missing directories and dangling links, whose targets are
// followed as the kernel would follow them when creating the file.
Result<std::string> resolve_write_location(std::string_view path);

// True when `path` equals `base` or lies below it, compared component by component.
bool path_lies_within(std::string_view path, std::string_view base);

// The checked place of one write: the real location of the file and the existing
// real directory below which every directory on the way is created or opened
// without following links.
struct WriteTarget {
  std::string path;  // real location of the file
  std::string base;  // canonical workspace root, or "/" for the run's plan draft
};

// The file safety policy: the real location of `target` must lie inside the
// canonical `root`, or be the run's own `plan_draft` (when not empty).
Result<WriteTarget> check_write_target(std::string_view root, std::string_view plan_draft,
                                       std::string_view target);

// The policy without the plan-draft exception.
Result<void> check_write_inside_workspace(std::string_view root, std::string_view target);

// Creates the missing directories below `target.base` (mode 0777 before the umask)
// and replaces the file's whole content, never following a symbolic link on the
// way. A new file gets mode 0666 before the umask; an existing one keeps its mode.
// Returns the size of the written file. Errors carry the system's error text.
Result<std::uint64_t> write_file_confined(const WriteTarget& target, std::string_view content);

}  // namespace tavo
