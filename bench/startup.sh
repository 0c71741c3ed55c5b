#!/usr/bin/env bash
# Start-up cost of the commands that answer without a session: whole-process wall
# time of `tavo --help` and `tavo --list-skills` against /bin/true in the same run,
# and the peak resident set size of each.
# Usage: bench/startup.sh [path/to/tavo] [repetitions]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tavo="${1:-$here/../build/tavo}"
reps="${2:-500}"
[ -x "$tavo" ] || { echo "no tavo binary at $tavo (build it first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed for the RSS figures" >&2; exit 1; }

# A private home and working directory, so no user skills or sessions are read.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export TAVO_HOME="$scratch" HOME="$scratch"
cd "$scratch"

# Total wall time of `reps` runs, in nanoseconds.
wall_ns() {
  local start end i
  start=$(date +%s%N)
  for ((i = 0; i < reps; i++)); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  echo $((end - start))
}

max_rss_kib() {
  /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1
}

# Warm the page cache first so the first command does not pay for it.
"$tavo" --help >/dev/null; "$tavo" --list-skills >/dev/null; /bin/true

true_ns=$(wall_ns /bin/true)
help_ns=$(wall_ns "$tavo" --help)
skills_ns=$(wall_ns "$tavo" --list-skills)

report() {
  local name="$1" ns="$2" rss="$3"
  awk -v n="$name" -v ns="$ns" -v t="$true_ns" -v r="$reps" -v rss="$rss" 'BEGIN {
    printf "%-22s %9.1f us/run  %5.2fx /bin/true  max RSS %6.2f MiB\n", n, ns / r / 1000, ns / t, rss / 1024 }'
}

echo "repetitions: $reps"
report "/bin/true" "$true_ns" "$(max_rss_kib /bin/true)"
report "tavo --help" "$help_ns" "$(max_rss_kib "$tavo" --help)"
report "tavo --list-skills" "$skills_ns" "$(max_rss_kib "$tavo" --list-skills)"
echo "targets: within 2.00x /bin/true, max RSS under 8 MiB"
