#pragma once
// The saved-session list of one project directory (--list-sessions).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace tavo {

struct SessionRow {
  std::string name;
  std::string preview;
  std::int64_t modified_seconds = 0;  // since the Unix epoch
  std::int64_t modified_nanoseconds = 0;
};

// One row per session directory of the project directory, in listing order.
// A missing project directory gives no rows; other directory errors are returned.
Result<std::vector<SessionRow>> read_session_rows(const std::filesystem::path& project_dir);

// Sorts newest first (stable) and renders the table, or "No sessions found." for no rows.
std::string format_session_list(std::vector<SessionRow> rows);

// Prints the session list of the working directory's project under the home base.
Result<void> print_session_list(const std::filesystem::path& home,
                                const std::filesystem::path& working_dir);

}  // namespace tavo
