#!/usr/bin/env bash
# The search tools against ripgrep on the same machine in the same run:
#   Grep tool for a common identifier over a tree   vs  rg -j1 -n IDENT TREE
#   Glob tool "**/*.h" over the tree                  vs  rg -j1 --files TREE
# (the Glob tool stops at its 100000-byte output cap, so the whole-tree walk and match
# is timed as well). Target: at most 2x ripgrep's time.
# Usage: bench/search_bench.sh [path/to/search_bench] [tree] [identifier] [repetitions]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bench="${1:-$here/../build/search_bench}"
tree="${2:-/usr/include}"
ident="${3:-memcpy}"
reps="${4:-15}"
[ -x "$bench" ] || { echo "no search_bench at $bench (build it first: scripts/build release search_bench)" >&2; exit 1; }
command -v rg >/dev/null || { echo "ripgrep (rg) is needed" >&2; exit 1; }

# Median wall time of `reps` runs, in milliseconds.
median_ms() {
  local i start end
  local -a times=()
  for ((i = 0; i < reps; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]/1000}'
}

# Warm the page cache so neither side pays for the first read of the tree.
rg -j1 -n "$ident" "$tree" >/dev/null 2>&1 || true

rg_grep=$(median_ms rg -j1 -n "$ident" "$tree")
rg_files=$(median_ms rg -j1 --files "$tree")

json=$(SEARCH_BENCH_ROOT="$tree" SEARCH_BENCH_PATTERN="$ident" SEARCH_BENCH_GLOB='**/*.h' \
  "$bench" --benchmark_format=json --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true 2>/dev/null)
median_of() {
  /usr/bin/python3 -c '
import json, sys
data = json.loads(sys.stdin.read())
for b in data["benchmarks"]:
    if b["run_name"] == sys.argv[1] and b.get("aggregate_name") == "median":
        print("%.2f" % b["real_time"])
' "$1" <<<"$json"
}
grep_ms=$(median_of BM_GrepTool)
glob_ms=$(median_of BM_GlobTool)
tree_ms=$(median_of BM_GlobWholeTree)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
verdict() { awk -v r="$1" 'BEGIN {print (r <= 2.0) ? "ok" : "SLOW"}'; }

echo "tree: $tree  identifier: $ident  runs: $reps (medians)"
printf '%-44s %9s ms\n' "rg -j1 -n $ident" "$rg_grep"
printf '%-44s %9s ms   x%s %s\n' "Grep tool" "$grep_ms" "$(ratio "$grep_ms" "$rg_grep")" "$(verdict "$(ratio "$grep_ms" "$rg_grep")")"
printf '%-44s %9s ms\n' "rg -j1 --files" "$rg_files"
printf '%-44s %9s ms   x%s %s\n' "Glob tool **/*.h (stops at output cap)" "$glob_ms" "$(ratio "$glob_ms" "$rg_files")" "$(verdict "$(ratio "$glob_ms" "$rg_files")")"
printf '%-44s %9s ms   x%s %s\n' "walk + match **/*.h, whole tree" "$tree_ms" "$(ratio "$tree_ms" "$rg_files")" "$(verdict "$(ratio "$tree_ms" "$rg_files")")"
