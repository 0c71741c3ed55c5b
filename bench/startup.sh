#!/usr/bin/env bash
# Start-up cost of the commands that answer without a session: whole-process wall
# time of `tavo --help` and `tavo --list-skills` against /bin/true in the same run,
# and the peak resident set size of each.
#
# The three commands are timed in interleaved batches and each one's fastest batch
# counts, so load from other processes on the machine disturbs the ratio as little
# as possible.
# Usage: bench/startup.sh [path/to/tavo] [rounds] [runs-per-batch]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tavo="$(realpath "${1:-$here/../build/tavo}")"
rounds="${2:-20}"
batch="${3:-25}"
[ -x "$tavo" ] || { echo "no tavo binary at $tavo (build it first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed for the RSS figures" >&2; exit 1; }

# A private home and working directory, so no user skills or sessions are read.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export TAVO_HOME="$scratch" HOME="$scratch"
cd "$scratch"

# Wall time of one batch, in nanoseconds.
batch_ns() {
  local start end i
  start=$(date +%s%N)
  for ((i = 0; i < batch; i++)); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  echo $((end - start))
}

max_rss_kib() {
  /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1
}

# Warm the page cache first so the first command does not pay for it.
"$tavo" --help >/dev/null; "$tavo" --list-skills >/dev/null; /bin/true

best_true=0 best_help=0 best_skills=0
keep_min() { if [ "$1" -eq 0 ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }
for ((r = 0; r < rounds; r++)); do
  best_true=$(keep_min "$best_true" "$(batch_ns /bin/true)")
  best_help=$(keep_min "$best_help" "$(batch_ns "$tavo" --help)")
  best_skills=$(keep_min "$best_skills" "$(batch_ns "$tavo" --list-skills)")
done

report() {
  local name="$1" ns="$2" rss="$3"
  awk -v n="$name" -v ns="$ns" -v t="$best_true" -v b="$batch" -v rss="$rss" 'BEGIN {
    printf "%-20s %9.1f us/run  %5.2fx /bin/true  max RSS %6.2f MiB\n", n, ns / b / 1000, ns / t, rss / 1024 }'
}

echo "fastest of $rounds batches of $batch runs each"
report "/bin/true" "$best_true" "$(max_rss_kib /bin/true)"
report "tavo --help" "$best_help" "$(max_rss_kib "$tavo" --help)"
report "tavo --list-skills" "$best_skills" "$(max_rss_kib "$tavo" --list-skills)"
echo "targets: within 2.00x /bin/true, max RSS under 8 MiB"
