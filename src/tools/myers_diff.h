#pragma once
// Line diff with Myers' algorithm (linear-space, middle-snake refinement) and the
// grouping of its operations into hunks with context lines.
#include <cstddef>
#include <string_view>
#include <vector>

namespace tavo {

enum class DiffOpKind { Equal, Delete, Insert };

// A run of lines: `length` lines at `old_index` of the old text (Equal, Delete)
// and/or at `new_index` of the new text (Equal, Insert).
struct DiffOp {
  DiffOpKind kind;
  std::size_t old_index;
  std::size_t new_index;
  std::size_t length;

  bool operator==(const DiffOp&) const = default;
};

// A hunk: its operations and the 0-based ranges it covers in both texts.
struct DiffHunk {
  std::size_t old_start = 0;
  std::size_t old_count = 0;
  std::size_t new_start = 0;
  std::size_t new_count = 0;
  std::vector<DiffOp> ops;
};

// Splits `text` into lines, each keeping its line feed (the last may lack one).
std::vector<std::string_view> split_lines_keep_newline(std::string_view text);

// An edit script turning `old_lines` into `new_lines`, lines compared whole: the
// shortest one unless that would cost far more than linear time, as for two texts
// with little in common, where a valid longer one is given. In every change the
// removed lines come before the added ones.
std::vector<DiffOp> diff_lines(const std::vector<std::string_view>& old_lines,
                               const std::vector<std::string_view>& new_lines);

// Groups operations into hunks: `context` equal lines before and after each
// change; changes separated by at most 2 * context equal lines share a hunk.
std::vector<DiffHunk> group_hunks(const std::vector<DiffOp>& ops, std::size_t context);

}  // namespace tavo
