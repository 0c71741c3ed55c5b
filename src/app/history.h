#pragma once
// The line REPL's history: at most 100 prompt lines, oldest first, kept in the file
// `.tavo/history` under the home base. The file's first line is "#V2"; each entry
// follows on a line of its own with a backslash written as two backslashes and a
// line feed as a backslash and the letter n.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavo {

inline constexpr std::string_view kHistoryHeader = "#V2";
inline constexpr std::size_t HISTORY_MAX_ENTRIES = 100;

std::string escape_history_entry(std::string_view entry);

// Undoes escape_history_entry; a backslash before any other character (or at the
// end) stands for itself.
std::string unescape_history_entry(std::string_view line);

class History {
 public:
  // Adds `line` unless it is empty or equal to the newest entry; past the limit the
  // oldest entry is dropped. Returns whether it was added.
  bool add(std::string_view line);

  // Adds the entries of a history file's text: unescaped after a "#V2" first line,
  // otherwise every line as it stands. Empty lines are skipped. Not counted as unsaved.
  void add_file_text(std::string_view text);

  // The whole file text for the entries held now.
  std::string file_text() const;

  // Reads the file under a shared lock and adds its entries.
  Result<void> load(const std::filesystem::path& path);

  // Rewrites the whole file when entries were added since the last successful save:
  // created with mode 0600 (set again on the open file), cut only once the exclusive
  // lock is held. The process umask is never touched.
  Result<void> save(const std::filesystem::path& path);

  const std::deque<std::string>& entries() const { return entries_; }
  bool has_unsaved() const { return unsaved_; }

 private:
  bool push(std::string entry);

  std::deque<std::string> entries_;
  bool unsaved_ = false;
};

}  // namespace tavo
