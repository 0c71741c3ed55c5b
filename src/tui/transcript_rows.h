#pragma once
// Where each transcript entry's wrapped rows sit in the whole transcript. The rows stay in
// the entries' own caches; this index only records where every entry starts, so adding
// or changing an entry costs that entry and a walk over the starts after it, never a copy
// of the transcript.
#include <cstddef>
#include <set>
#include <vector>

namespace tavo {

struct TranscriptRows {
  // starts[i] is the first row of entry i; the last element is the number of rows. Entries
  // from index `indexed()` on are not placed yet.
  std::vector<std::size_t> starts{0};
  // Entries changed since they were placed: their rows are built again and every start
  // after them is placed again at the next drawing.
  std::set<std::size_t> changed;

  std::size_t rows() const { return starts.back(); }
  std::size_t indexed() const { return starts.size() - 1; }
  // The entry holding `row` (< rows()).
  std::size_t entry_of(std::size_t row) const;
};

}  // namespace tavo
