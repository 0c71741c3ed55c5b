#!/usr/bin/env python3
"""Crash safety of the session files: kills the program with SIGKILL at a random moment
of a one-shot prompt that streams text and runs several rounds of Write and Bash calls,
then checks what the kill left behind and resumes the session.

After each kill:
  - every whole line of conversation.jsonl and events.jsonl parses (a last line without
    its line feed is the trace of an append cut short, which loading ignores);
  - stats.json parses and is not empty;
  - a resumed prompt ends well, sends a conversation in which every tool call is answered,
    counts on from the counters the kill left, and leaves only whole lines behind.

Prints the number of runs, damaged sessions and failed resumes; exits with 1 when any
session was damaged or any resume failed.

Usage: bench/crash_safety.py [--runs N] [--binary build/tavo] [--seed S] [--keep DIR]
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from fake_server import FakeServer, text_answer, tool_answer  # noqa: E402

ROUNDS = 4
# Time allowed for one run or one resume before it counts as hung.
RUN_DEADLINE_S = 120.0


def environment(base: pathlib.Path) -> dict:
    home = base / "home"
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "TAVO_HOME": str(home),
            "LANG": "C.UTF-8", "TERM": "dumb"}


def script(rng: random.Random) -> list:
    """The answers of one prompt: rounds of Write and Bash calls with streamed text, then
    a final streamed answer."""
    answers = []
    for round_ in range(ROUNDS):
        size = rng.choice([100, 5_000, 200_000, 600_000])
        calls = [(f"w{round_}", "Write", {"path": f"file{round_}.txt", "content": "x" * size + "\n"}),
                 (f"b{round_}", "Bash", {"command": f"echo round {round_}; wc -c file{round_}.txt"})]
        answers.append(tool_answer(calls, text=f"round {round_} " * 50, pieces=8, delay=0.002,
                                   prompt_tokens=1000 + round_, completion_tokens=50))
    answers.append(text_answer("all done " * 200, pieces=40, delay=0.002, prompt_tokens=2000,
                               completion_tokens=300))
    return answers


def start(binary: str, server: FakeServer, base: pathlib.Path, prompt: str) -> subprocess.Popen:
    return subprocess.Popen(
        [binary, "--base-url", server.base_url, "--api-key", "k", "--session", "crash", prompt],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        env=environment(base), cwd=str(base / "work"))


def session_dir(base: pathlib.Path) -> pathlib.Path:
    found = list((base / "home" / ".tavo" / "projects").glob("*/crash"))
    if len(found) != 1:
        raise RuntimeError(f"session directory not found: {found}")
    return found[0]


def check_lines(path: pathlib.Path, allow_cut_last: bool) -> list:
    """Problems of one JSONL file: lines that do not parse, and a cut-off last line
    unless that is allowed."""
    data = path.read_bytes()
    problems = []
    lines = data.split(b"\n")
    last = lines.pop()  # the text after the last line feed
    if last and not allow_cut_last:
        problems.append(f"{path.name}: last line has no line feed")
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            json.loads(line)
        except ValueError as error:
            problems.append(f"{path.name}:{number}: {error}")
    return problems


def check_stats(path: pathlib.Path) -> tuple:
    text = path.read_text(encoding="utf-8") if path.exists() else ""
    if not text.strip():
        return None, ["stats.json is empty"]
    try:
        return json.loads(text), []
    except ValueError as error:
        return None, [f"stats.json: {error}"]


def unanswered_calls(messages: list) -> list:
    """Ids of tool calls in a request with no tool message answering them."""
    answered = {m.get("tool_call_id") for m in messages if m.get("role") == "tool"}
    calls = [c.get("id") for m in messages if m.get("role") == "assistant" for c in m.get("tool_calls") or []]
    return [c for c in calls if c not in answered]


def one_run(binary: str, rng: random.Random, kill_window: float, keep: pathlib.Path | None) -> tuple:
    """(damage, resume failure) texts of one run; empty texts when all is well."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="tavo_crash_"))
    (base / "home").mkdir()
    (base / "work").mkdir()
    damage, resume_failure = [], []
    try:
        with FakeServer() as server:
            server.enqueue(*script(rng))
            process = start(binary, server, base, "write the files")
            try:
                process.wait(timeout=rng.uniform(0.0, kill_window))
            except subprocess.TimeoutExpired:
                process.send_signal(signal.SIGKILL)
            process.wait(timeout=RUN_DEADLINE_S)
        try:
            session = session_dir(base)
        except RuntimeError:
            return [], []  # killed before the session existed: nothing to damage
        for name in ("conversation.jsonl", "events.jsonl"):
            damage += check_lines(session / name, allow_cut_last=True)
        before, problems = check_stats(session / "stats.json")
        damage += problems
        if damage:
            return damage, []

        with FakeServer() as server:
            server.enqueue(text_answer("resumed", prompt_tokens=10, completion_tokens=5))
            process = start(binary, server, base, "go on")
            try:
                _, err = process.communicate(timeout=RUN_DEADLINE_S)
            except subprocess.TimeoutExpired:
                process.kill()
                _, err = process.communicate()
                return [], ["resume hung"]
            if process.returncode != 0:
                resume_failure.append(f"resume exited {process.returncode}: {err.decode(errors='replace')[-300:]}")
            chats = [r for r in server.requests if r.body]
            if not chats:
                resume_failure.append("resume sent no request")
            else:
                messages = chats[0].body.get("messages", [])
                missing = unanswered_calls(messages)
                if missing:
                    resume_failure.append(f"tool calls sent unanswered: {missing}")
                if not messages or messages[-1].get("role") != "user":
                    resume_failure.append("request does not end with the user's prompt")
        for name in ("conversation.jsonl", "events.jsonl"):
            resume_failure += check_lines(session / name, allow_cut_last=False)
        after, problems = check_stats(session / "stats.json")
        resume_failure += problems
        if after is not None:
            for key in ("agent_request_count", "total_input_tokens", "total_output_tokens"):
                if after.get(key, 0) < before.get(key, 0):
                    resume_failure.append(f"{key} went back from {before.get(key)} to {after.get(key)}")
            if after.get("agent_request_count", 0) != before.get("agent_request_count", 0) + 1:
                resume_failure.append("the resumed request was not counted on from the kept counters")
        return damage, resume_failure
    finally:
        if keep is not None and (damage or resume_failure):
            shutil.copytree(base, keep / base.name)
        shutil.rmtree(base, ignore_errors=True)


def calibrate(binary: str, rng: random.Random) -> float:
    """Seconds one whole uninterrupted run takes."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="tavo_crash_"))
    (base / "home").mkdir()
    (base / "work").mkdir()
    try:
        with FakeServer() as server:
            server.enqueue(*script(rng))
            began = time.monotonic()
            process = start(binary, server, base, "write the files")
            _, err = process.communicate(timeout=RUN_DEADLINE_S)
            if process.returncode != 0:
                raise SystemExit(f"an uninterrupted run failed: {err.decode(errors='replace')[-500:]}")
            return time.monotonic() - began
    finally:
        shutil.rmtree(base, ignore_errors=True)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--binary", default=os.environ.get("TAVO_BIN", str(ROOT / "build" / "tavo")))
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", type=pathlib.Path, default=None, help="copy damaged sessions here")
    args = parser.parse_args(argv)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    if args.keep is not None:
        args.keep.mkdir(parents=True, exist_ok=True)

    whole_run = calibrate(args.binary, rng)
    damaged = failed_resumes = 0
    for run in range(1, args.runs + 1):
        damage, resume_failure = one_run(args.binary, rng, whole_run * 1.1, args.keep)
        if damage:
            damaged += 1
            print(f"run {run}: damaged: {'; '.join(damage)}", flush=True)
        if resume_failure:
            failed_resumes += 1
            print(f"run {run}: resume failed: {'; '.join(resume_failure)}", flush=True)
    print(f"seed {seed}, one run {whole_run:.2f} s")
    print(f"runs {args.runs}, damaged sessions {damaged}, failed resumes {failed_resumes}")
    return 1 if damaged or failed_resumes else 0


if __name__ == "__main__":
    sys.exit(main())
