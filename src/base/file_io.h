#pragma once
// File reading and the two safe ways the program writes files: whole-file
// replacement through a temporary file and a rename, and appending one line with
// a single write that is undone when it fails.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavo {

Result<std::string> read_file(const std::filesystem::path& path);

// Writes `content` to a temporary file beside `path`, then renames it over `path`,
// so a crash leaves either the old or the new file. New files get mode 0666 & ~umask;
// an existing file keeps its mode.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content);

// Appends `line` and a line feed with one write(2). A failed or short write cuts the
// file back to its previous size before the error is returned.
Result<void> append_line(const std::filesystem::path& path, std::string_view line);

// Creates the file empty (mode 0666 & ~umask) unless it exists; never truncates.
Result<void> create_file_if_missing(const std::filesystem::path& path);

}  // namespace tavo
