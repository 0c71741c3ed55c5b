#!/usr/bin/env bash
# A scripted tool loop of 20 model requests against twenty sequential curl requests, on
# the same machine in the same run, both talking to the scripted chat-completions server
# on loopback:
#
#   tavo one-shot prompt: 19 answers that each ask for a Read of a small file, then a
#   short text answer (20 requests, 19 tool calls, the session files written as usual)
#   20 x curl -N -X POST ... with exactly the 20 request bodies tavo sent, one after the
#   other, each answered with the same scripted answer
#
# Wall time is taken around the whole tavo process and around the whole run of twenty
# curl processes; the two are run alternately and the median and the fastest run of each
# are printed. Prints figures, asserts none. Target: tavo within 1.3x the curl loop.
# Usage: bench/tool_loop.sh [path/to/tavo] [rounds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tavo="$(realpath "${1:-$here/../build/tavo}")"
rounds="${2:-10}"
[ -x "$tavo" ] || { echo "no tavo binary at $tavo (build it first)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed for the comparison" >&2; exit 1; }

exec python3 - "$tavo" "$rounds" "$here/../tests/e2e" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time

tavo, rounds, server_dir = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sys.path.insert(0, server_dir)
from fake_server import FakeServer, text_answer, tool_answer  # noqa: E402

REQUESTS = 20
scratch = tempfile.mkdtemp(prefix="tavo-tool-loop-")
home, work = os.path.join(scratch, "home"), os.path.join(scratch, "work")
os.makedirs(home), os.makedirs(work)
for i in range(REQUESTS - 1):
    with open(os.path.join(work, f"f{i:02}.txt"), "w") as f:
        f.write(f"small file {i}\n" * 4)
env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TAVO_HOME": home, "LANG": "C.UTF-8",
       "TERM": "dumb"}
server = FakeServer().start()


def script():
    """The answers of one loop: a Read of a different file per request, then the end."""
    answers = [tool_answer([(f"call_{i}", "Read", {"path": f"f{i:02}.txt"})]) for i in range(REQUESTS - 1)]
    return answers + [text_answer("All files read.")]


def run_tavo():
    server.enqueue(*script())
    first = len(server.requests)
    start = time.perf_counter()
    done = subprocess.run([tavo, "--base-url", server.base_url, "--api-key", "k", "Read every file"], env=env,
                          cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    made = len(server.requests) - first
    if done.returncode != 0 or made != REQUESTS or not done.stdout.endswith(b"All files read.\n"):
        sys.exit(f"tavo loop failed: status {done.returncode}, {made} requests, output tail {done.stdout[-200:]!r}")
    return elapsed, [r.raw for r in server.requests[first:]]


try:
    _, bodies = run_tavo()  # warm the page cache and learn the twenty request bodies
    paths = []
    for i, body in enumerate(bodies):
        paths.append(os.path.join(scratch, f"body{i:02}.json"))
        with open(paths[-1], "wb") as f:
            f.write(body)

    def run_curl_loop():
        server.enqueue(*script())
        start = time.perf_counter()
        for path in paths:
            subprocess.run(["curl", "-sS", "-N", "-o", "/dev/null", "-X", "POST", "-H",
                            "Content-Type: application/json", "-H", "Authorization: Bearer k", "--data-binary",
                            "@" + path, server.url], check=True, stdin=subprocess.DEVNULL)
        return time.perf_counter() - start

    run_curl_loop()
    tavo_times, curl_times = [], []
    for _ in range(rounds):
        tavo_times.append(run_tavo()[0])
        curl_times.append(run_curl_loop())
finally:
    server.stop()
    shutil.rmtree(scratch, ignore_errors=True)


def ms(seconds):
    return seconds * 1000


t_med, c_med = statistics.median(tavo_times), statistics.median(curl_times)
t_min, c_min = min(tavo_times), min(curl_times)
print(f"tool loop of {REQUESTS} requests (a Read of a small file per request); {rounds} alternating runs each")
print(f"{'20 sequential curl':<24} median {ms(c_med):8.2f} ms   fastest {ms(c_min):8.2f} ms")
print(f"{'tavo tool loop':<24} median {ms(t_med):8.2f} ms   fastest {ms(t_min):8.2f} ms")
print(f"{'ratio tavo / curl':<24} median {t_med / c_med:8.2f} x    fastest {t_min / c_min:8.2f} x")
print(f"per request: tavo {ms(t_med) / REQUESTS:.2f} ms, curl {ms(c_med) / REQUESTS:.2f} ms (medians)")
print("target: within 1.30x the curl loop")
PY
