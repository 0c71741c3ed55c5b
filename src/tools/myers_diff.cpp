#include "tools/myers_diff.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>

namespace tavo {

namespace {

// Edit distance searched for in one box before the search settles for the furthest
// point reached: past it the script stays valid but need not be the shortest, and a
// diff costs about this limit times the number of lines instead of their square.
constexpr long kMinCostLimit = 256;

long cost_limit(std::size_t lines) {
  return std::max(kMinCostLimit, static_cast<long>(std::sqrt(static_cast<double>(lines))));
}

// Marks the lines of each side that are not part of a common subsequence (a longest
// one unless the cost limit was reached). Lines are compared through small integer ids.
class LineDiffer {
 public:
  LineDiffer(const std::vector<int>& a, const std::vector<int>& b)
      : a_(a), b_(b), removed_(a.size(), false), added_(b.size(), false), cost_limit_(cost_limit(a.size() + b.size())) {}

  void run() { compare(0, static_cast<long>(a_.size()), 0, static_cast<long>(b_.size())); }

  const std::vector<bool>& removed() const { return removed_; }
  const std::vector<bool>& added() const { return added_; }

 private:
  struct Point {
    long x;
    long y;
  };

  void compare(long x_lo, long x_hi, long y_lo, long y_hi) {
    while (true) {
      while (x_lo < x_hi && y_lo < y_hi && a_[x_lo] == b_[y_lo]) ++x_lo, ++y_lo;
      while (x_lo < x_hi && y_lo < y_hi && a_[x_hi - 1] == b_[y_hi - 1]) --x_hi, --y_hi;
      if (x_lo == x_hi) {
        for (long y = y_lo; y < y_hi; ++y) added_[y] = true;
        return;
      }
      if (y_lo == y_hi) {
        for (long x = x_lo; x < x_hi; ++x) removed_[x] = true;
        return;
      }
      std::optional<Point> found = middle_snake(x_lo, x_hi, y_lo, y_hi);
      // A split at a corner would not shrink the problem; the searches never
      // produce one for a trimmed box, but the guard keeps the loop finite.
      bool corner = found && ((found->x == x_lo && found->y == y_lo) || (found->x == x_hi && found->y == y_hi));
      if (!found || corner) {
        for (long x = x_lo; x < x_hi; ++x) removed_[x] = true;
        for (long y = y_lo; y < y_hi; ++y) added_[y] = true;
        return;
      }
      Point mid = *found;
      // Recurse on the smaller half, loop on the other, to bound the stack depth.
      if ((mid.x - x_lo) + (mid.y - y_lo) < (x_hi - mid.x) + (y_hi - mid.y)) {
        compare(x_lo, mid.x, y_lo, mid.y);
        x_lo = mid.x;
        y_lo = mid.y;
      } else {
        compare(mid.x, x_hi, mid.y, y_hi);
        x_hi = mid.x;
        y_hi = mid.y;
      }
    }
  }

  // A point on a shortest edit path through the box, found where the forward
  // search from the top-left and the backward search from the bottom-right meet
  // (both on diagonals k = x - y of the box, the backward one mirrored). Past the
  // cost limit, the point either search got furthest along its way instead: it lies
  // on some edit path, so splitting there still yields a valid script. Returns
  // nothing when the two sides have no line in common.
  std::optional<Point> middle_snake(long x_lo, long x_hi, long y_lo, long y_hi) {
    const long n = x_hi - x_lo;
    const long m = y_hi - y_lo;
    const long max_d = (n + m + 1) / 2;
    const long offset = max_d;
    const std::size_t length = static_cast<std::size_t>(2 * max_d + 2);
    forward_.assign(length, -1);
    backward_.assign(length, -1);
    forward_[static_cast<std::size_t>(offset + 1)] = 0;
    backward_[static_cast<std::size_t>(offset + 1)] = 0;
    const long delta = n - m;
    const bool front = (delta & 1) != 0;
    long k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
    auto v1 = [&](long index) -> long& { return forward_[static_cast<std::size_t>(index)]; };
    auto v2 = [&](long index) -> long& { return backward_[static_cast<std::size_t>(index)]; };
    const long v_length = static_cast<long>(length);
    Point best_forward{x_lo, y_lo};
    Point best_backward{x_hi, y_hi};
    long best_forward_reach = -1, best_backward_reach = -1;
    for (long d = 0; d < max_d; ++d) {
      for (long k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
        long k1_offset = offset + k1;
        long x1 = (k1 == -d || (k1 != d && v1(k1_offset - 1) < v1(k1_offset + 1)))
                      ? v1(k1_offset + 1)
                      : v1(k1_offset - 1) + 1;
        long y1 = x1 - k1;
        while (x1 < n && y1 < m && a_[x_lo + x1] == b_[y_lo + y1]) ++x1, ++y1;
        v1(k1_offset) = x1;
        if (x1 <= n && y1 <= m && x1 + y1 > best_forward_reach) {
          best_forward_reach = x1 + y1;
          best_forward = Point{x_lo + x1, y_lo + y1};
        }
        if (x1 > n) {
          k1_end += 2;
        } else if (y1 > m) {
          k1_start += 2;
        } else if (front) {
          long k2_offset = offset + delta - k1;
          if (k2_offset >= 0 && k2_offset < v_length && v2(k2_offset) != -1 && x1 >= n - v2(k2_offset)) {
            return Point{x_lo + x1, y_lo + y1};
          }
        }
      }
      for (long k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
        long k2_offset = offset + k2;
        long x2 = (k2 == -d || (k2 != d && v2(k2_offset - 1) < v2(k2_offset + 1)))
                      ? v2(k2_offset + 1)
                      : v2(k2_offset - 1) + 1;
        long y2 = x2 - k2;
        while (x2 < n && y2 < m && a_[x_hi - x2 - 1] == b_[y_hi - y2 - 1]) ++x2, ++y2;
        v2(k2_offset) = x2;
        if (x2 <= n && y2 <= m && x2 + y2 > best_backward_reach) {
          best_backward_reach = x2 + y2;
          best_backward = Point{x_hi - x2, y_hi - y2};
        }
        if (x2 > n) {
          k2_end += 2;
        } else if (y2 > m) {
          k2_start += 2;
        } else if (!front) {
          long k1_offset = offset + delta - k2;
          if (k1_offset >= 0 && k1_offset < v_length && v1(k1_offset) != -1) {
            long x1 = v1(k1_offset);
            long y1 = offset + x1 - k1_offset;
            if (x1 >= n - x2) return Point{x_lo + x1, y_lo + y1};
          }
        }
      }
      if (d + 1 >= cost_limit_) return best_forward_reach >= best_backward_reach ? best_forward : best_backward;
    }
    return std::nullopt;
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<bool> removed_;
  std::vector<bool> added_;
  long cost_limit_;
  std::vector<long> forward_;
  std::vector<long> backward_;
};

void push_op(std::vector<DiffOp>& ops, DiffOpKind kind, std::size_t old_index, std::size_t new_index) {
  if (!ops.empty() && ops.back().kind == kind) {
    DiffOp& last = ops.back();
    bool follows = (kind == DiffOpKind::Insert || last.old_index + last.length == old_index) &&
                   (kind == DiffOpKind::Delete || last.new_index + last.length == new_index);
    if (follows) {
      ++last.length;
      return;
    }
  }
  ops.push_back(DiffOp{kind, old_index, new_index, 1});
}

}  // namespace

std::vector<std::string_view> split_lines_keep_newline(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::vector<DiffOp> diff_lines(const std::vector<std::string_view>& old_lines,
                               const std::vector<std::string_view>& new_lines) {
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(old_lines.size() + new_lines.size());
  auto id_of = [&ids](std::string_view line) {
    auto [it, inserted] = ids.try_emplace(line, static_cast<int>(ids.size()));
    return it->second;
  };
  std::vector<int> a, b;
  a.reserve(old_lines.size());
  b.reserve(new_lines.size());
  for (auto line : old_lines) a.push_back(id_of(line));
  for (auto line : new_lines) b.push_back(id_of(line));

  LineDiffer differ(a, b);
  differ.run();
  const auto& removed = differ.removed();
  const auto& added = differ.added();

  std::vector<DiffOp> ops;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && removed[i]) {
      push_op(ops, DiffOpKind::Delete, i++, j);
    } else if (j < b.size() && added[j]) {
      push_op(ops, DiffOpKind::Insert, i, j++);
    } else {
      push_op(ops, DiffOpKind::Equal, i++, j++);
    }
  }
  return ops;
}

std::vector<DiffHunk> group_hunks(const std::vector<DiffOp>& ops, std::size_t context) {
  std::vector<DiffHunk> hunks;
  DiffHunk current;
  bool open = false;

  auto add = [&](const DiffOp& op) {
    if (op.length == 0) return;
    if (current.ops.empty()) {
      current.old_start = op.old_index;
      current.new_start = op.new_index;
    }
    current.ops.push_back(op);
    if (op.kind != DiffOpKind::Insert) current.old_count += op.length;
    if (op.kind != DiffOpKind::Delete) current.new_count += op.length;
  };
  auto close = [&]() {
    hunks.push_back(std::move(current));
    current = DiffHunk{};
    open = false;
  };

  for (std::size_t n = 0; n < ops.size(); ++n) {
    const DiffOp& op = ops[n];
    if (op.kind != DiffOpKind::Equal) {
      add(op);
      open = true;
      continue;
    }
    bool last = n + 1 == ops.size();
    if (!open) {
      // Leading context: the last `context` lines of this run.
      std::size_t keep = std::min(op.length, context);
      if (!last) add(DiffOp{op.kind, op.old_index + op.length - keep, op.new_index + op.length - keep, keep});
      continue;
    }
    if (last || op.length > 2 * context) {
      std::size_t keep = std::min(op.length, context);
      add(DiffOp{op.kind, op.old_index, op.new_index, keep});
      close();
      if (!last) {
        std::size_t lead = std::min(op.length, context);
        add(DiffOp{op.kind, op.old_index + op.length - lead, op.new_index + op.length - lead, lead});
      }
    } else {
      add(op);
    }
  }
  if (open) close();
  return hunks;
}

}  // namespace tavo
