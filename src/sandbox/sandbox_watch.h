#pragma once
// The writing side of the watch records (config/sandbox_taint.h): the program
// outside the sandbox records the states of the settings and instruction files a
// sandboxed run could create, holds the record's lock while the sandbox lives, and
// lists what changed as tainted when it ends. Records of killed runs are settled by
// the next run.
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "config/sandbox_taint.h"

namespace tavo {

class WatchRecord {
 public:
  // Records the current state of each of `paths`; an inactive record when there is
  // nothing to watch or no place to keep it.
  static WatchRecord start(const std::vector<std::string>& paths);

  // Lists the paths whose state moved as tainted and removes the record.
  void finish();

 private:
  std::string path_;
  UniqueFd fd_;  // holds the lock
};

// Settles the records whose runs are gone.
void settle_stale_watch_records();

// Adds `changed` to the taint list (and drops entries no file is in any more).
void add_tainted(const std::vector<WatchedPath>& changed);

}  // namespace tavo
