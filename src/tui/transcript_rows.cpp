#include "tui/transcript_rows.h"

#include <algorithm>

namespace tavo {

std::size_t TranscriptRows::entry_of(std::size_t row) const {
  // The last entry starting at or before the row (entries without rows share its start).
  const auto after = std::upper_bound(starts.begin(), starts.end(), row);
  return static_cast<std::size_t>(after - starts.begin()) - 1;
}

}  // namespace tavo
