#pragma once
// Settings and instruction files that a sandboxed run could create where they cannot
// be protected in place. Before a sandbox starts, the program outside writes a watch
// record of their states into the data directory (read-only inside) and holds a lock
// on it; when the sandbox ends, or when a later run finds the record unlocked (its
// run was killed), each file whose state moved is listed as tainted with the state
// it had then. A file in exactly such a state is not trusted: the user has not saved
// or removed it since. The records are written by the sandbox layer; this is the
// reading side that the configuration and the system prompt use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

inline constexpr std::string_view kTaintedFileWarning =
    "warning: {} was created or changed by a sandboxed run; ignored until you check it and save it again or "
    "remove it\n";

// The directory of the records: "sandbox-watch" in the data directory (TAVO_HOME,
// else HOME/.tavo, else /tmp/.tavo); empty when the data directory is empty or "/".
std::string taint_record_dir();
inline constexpr std::string_view kTaintListName = "tainted";
inline constexpr std::string_view kWatchRecordPrefix = "run-";

// A path's state, not following a final link; `exists` false for a missing one.
struct PathState {
  bool exists = false;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const PathState&) const = default;
};
PathState path_state(const std::string& path);

struct WatchedPath {
  std::string path;
  PathState state;
};

// One line per entry: the state's numbers, a tab, the path ("-" for a missing one).
std::string format_watch_entries(const std::vector<WatchedPath>& entries);
std::vector<WatchedPath> parse_watch_entries(std::string_view text);

// The text of a watch record or list, read without following a link and cut at its
// size bound; empty when it cannot be opened.
std::string read_watch_file(const std::string& path);

// The entries of `text` whose path's state differs now, with the current state.
std::vector<WatchedPath> changed_entries(std::string_view text);

// Entries of the watch record at `record` whose path's state differs now, with the
// current state; nothing when the record is still locked by its run (or unreadable).
std::vector<WatchedPath> changed_in_unlocked_record(const std::string& record);

// Whether the file at `path` is in a state a sandboxed run left it in: listed as
// tainted, or changed under a watch record whose run is gone.
bool is_tainted(const std::string& path);

// The warning line naming `path`.
std::string tainted_warning(const std::string& path);

}  // namespace tavo
