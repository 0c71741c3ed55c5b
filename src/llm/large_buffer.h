#pragma once
// Reserving large text buffers. First touches of fresh memory cost one page fault per
// 4 KiB page, which dominates the writing of a multi-megabyte request body; where the
// kernel allows it, large buffers are asked to be backed by huge pages instead.
#include <cstddef>
#include <string>

namespace tavo {

// Reserves at least `bytes` in `buffer` (which should be empty) and, for large sizes,
// advises the kernel to back it with huge pages. Never fails; the advice is only a hint.
void reserve_large_buffer(std::string& buffer, std::size_t bytes);

}  // namespace tavo
