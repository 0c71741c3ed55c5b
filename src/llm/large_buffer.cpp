#include "llm/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace tavo {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::size_t kAdviseFrom = std::size_t{4} << 20;
}  // namespace

void reserve_large_buffer(std::string& buffer, std::size_t bytes) {
  buffer.reserve(bytes);
  if (buffer.capacity() < kAdviseFrom) return;
  // Only whole huge pages inside the buffer are advised; the advice never moves data.
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + buffer.capacity()) & ~(kHugePage - 1);
  if (last > first) {
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

}  // namespace tavo
