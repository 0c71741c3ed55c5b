#!/usr/bin/env bash
# CPU time of an idle terminal UI: `tavo --tui` runs in a detached tmux session with
# nothing happening, and the user + system time it uses over a fixed window is read
# from the scheduler's account in /proc. The reference, in a second pane of the same run,
# is a shell loop that only waits 100 ms for terminal input again and again: the cost of
# the UI's own 100 ms poll and nothing else. Target: below 0.05 s over 10 s.
# Usage: bench/tui_idle_cpu.sh [path/to/tavo] [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tavo="$(realpath "${1:-$here/../build/tavo}")"
seconds="${2:-10}"
[ -x "$tavo" ] || { echo "no tavo binary at $tavo (build it first)" >&2; exit 1; }
command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 1; }

scratch="$(mktemp -d)"
socket="tavo-idle-$$"
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/home" "$scratch/work"

start_pane() {  # name, command
  tmux -L "$socket" -f /dev/null new-session -d -x 120 -y 40 -s "$1" \
    "cd $scratch/work && exec env TAVO_HOME=$scratch/home HOME=$scratch/home TERM=screen LANG=C.UTF-8 $2"
}

# The pid of the pane's process, once it has started.
pane_pid() {
  local pid=""
  for _ in $(seq 1 100); do
    pid=$(tmux -L "$socket" display-message -p -t "$1" '#{pane_pid}' 2>/dev/null || true)
    [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] && { echo "$pid"; return; }
    read -r -t 0.1 <> <(:) || true
  done
  echo "pane $1 did not start" >&2
  exit 1
}

# CPU time of all threads of a process in nanoseconds (the scheduler's own account,
# exact where the tick-sampled utime/stime are not).
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {print s}'; }

start_pane ui "$tavo --tui --api-key k --base-url http://127.0.0.1:9"
start_pane ref "bash -c 'while :; do read -r -t 0.1; done'"
ui=$(pane_pid ui)
ref=$(pane_pid ref)
# Wait until the UI has drawn its first frame before measuring.
for _ in $(seq 1 100); do
  tmux -L "$socket" capture-pane -p -t ui | grep -q '\[idle\]' && break
  read -r -t 0.1 <> <(:) || true
done

ui0=$(cpu_ns "$ui"); ref0=$(cpu_ns "$ref")
read -r -t "$seconds" <> <(:) || true
ui1=$(cpu_ns "$ui"); ref1=$(cpu_ns "$ref")

awk -v u=$((ui1 - ui0)) -v r=$((ref1 - ref0)) -v s="$seconds" 'BEGIN {
  printf "idle %ss: tavo --tui %.4f s CPU, 100 ms poll loop (reference) %.4f s CPU (target: tavo below 0.05 s)\n", s, u / 1e9, r / 1e9
}'
