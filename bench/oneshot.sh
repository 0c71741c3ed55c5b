#!/usr/bin/env bash
# A whole one-shot prompt against one streaming POST of curl, on the same machine in the
# same run, both talking to the scripted chat-completions server on loopback:
#
#   tavo --base-url http://127.0.0.1:PORT --api-key k "Say hello"   (short streamed answer)
#   curl -N -X POST ... --data-binary @<the request body tavo sent>   (the same answer)
#
# Wall time is taken around each whole process (start, request, streamed answer, session
# files, exit); the two are run alternately and the median and the fastest run of each
# are printed. Peak resident set size of tavo comes from /usr/bin/time (or, without it,
# from getrusage of a helper process that runs only tavo). Prints figures, asserts none.
# Targets: tavo within 1.5x curl, peak RSS under 20 MiB.
# Usage: bench/oneshot.sh [path/to/tavo] [rounds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tavo="$(realpath "${1:-$here/../build/tavo}")"
rounds="${2:-30}"
[ -x "$tavo" ] || { echo "no tavo binary at $tavo (build it first)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed for the comparison" >&2; exit 1; }

exec python3 - "$tavo" "$rounds" "$here/../tests/e2e" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time

tavo, rounds, server_dir = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sys.path.insert(0, server_dir)
from fake_server import FakeServer, text_answer  # noqa: E402

ANSWER = "Hello! How can I help you today?"
scratch = tempfile.mkdtemp(prefix="tavo-oneshot-")
home, work = os.path.join(scratch, "home"), os.path.join(scratch, "work")
os.makedirs(home), os.makedirs(work)
env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TAVO_HOME": home, "LANG": "C.UTF-8",
       "TERM": "dumb"}
server = FakeServer().start()
server.default = text_answer(ANSWER, pieces=4)
tavo_cmd = [tavo, "--base-url", server.base_url, "--api-key", "k", "Say hello"]


def run_tavo():
    start = time.perf_counter()
    done = subprocess.run(tavo_cmd, env=env, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if done.returncode != 0 or done.stdout != (ANSWER + "\n").encode():
        sys.exit(f"tavo run failed: status {done.returncode}, output {done.stdout!r}")
    return elapsed


try:
    run_tavo()  # warm the page cache and learn the request body
    body_path = os.path.join(scratch, "body.json")
    with open(body_path, "wb") as f:
        f.write(server.chat_requests()[-1].raw)
    curl_cmd = ["curl", "-sS", "-N", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json",
                "-H", "Authorization: Bearer k", "--data-binary", "@" + body_path, server.url]

    def run_curl():
        start = time.perf_counter()
        subprocess.run(curl_cmd, check=True, stdin=subprocess.DEVNULL)
        return time.perf_counter() - start

    run_curl()
    tavo_times, curl_times = [], []
    for _ in range(rounds):
        tavo_times.append(run_tavo())
        curl_times.append(run_curl())

    if shutil.which("time") or os.path.exists("/usr/bin/time"):
        rss = []
        for _ in range(3):
            out = subprocess.run(["/usr/bin/time", "-f", "%M", *tavo_cmd], env=env, cwd=work,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            rss.append(int(out.stderr.decode().strip().splitlines()[-1]))
        rss_kib, rss_source = max(rss), "/usr/bin/time"
    else:
        helper = ("import resource, subprocess, sys\n"
                  "subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,"
                  " stderr=subprocess.DEVNULL)\n"
                  "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
        out = subprocess.run([sys.executable, "-c", helper, *tavo_cmd], env=env, cwd=work, capture_output=True)
        rss_kib, rss_source = int(out.stdout.decode().strip()), "getrusage"
finally:
    server.stop()
    shutil.rmtree(scratch, ignore_errors=True)


def ms(seconds):
    return seconds * 1000


t_med, c_med = statistics.median(tavo_times), statistics.median(curl_times)
t_min, c_min = min(tavo_times), min(curl_times)
print(f"one-shot prompt, short streamed answer; {rounds} alternating runs each")
print(f"{'curl streaming POST':<24} median {ms(c_med):8.2f} ms   fastest {ms(c_min):8.2f} ms")
print(f"{'tavo one-shot':<24} median {ms(t_med):8.2f} ms   fastest {ms(t_min):8.2f} ms")
print(f"{'ratio tavo / curl':<24} median {t_med / c_med:8.2f} x    fastest {t_min / c_min:8.2f} x")
print(f"tavo peak RSS {rss_kib / 1024:.2f} MiB ({rss_source})")
print("targets: within 1.50x curl, peak RSS under 20 MiB")
PY
