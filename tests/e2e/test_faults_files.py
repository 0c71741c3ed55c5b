"""Files under attack or in odd shapes: paths with NUL bytes, read-only files, huge and
endless files, files that are not regular files, and session logs cut off by a kill."""
import json
import os
import pathlib
import shutil
import stat
import subprocess
import tempfile
import threading

import pytest

from conftest import TAVO_BIN, Tavo
from fake_server import StatusResponse, text_answer, tool_answer
from test_repl import panes  # noqa: F401 (fixture)
from helpers import conversation, model_args, read_jsonl, run_prompt, session_dir, tool_result_messages, tool_results

NUL_ERROR = "path contains a NUL byte"
# Far above what the tools need for their caps, far below the size of the files read.
PEAK_MEMORY_LIMIT_KIB = 400 * 1024


def results_of(tavo) -> dict:
    return dict(tool_results(tool_result_messages(conversation(session_dir(tavo)))[0]))


def test_a_path_with_a_nul_byte_is_refused_by_every_tool(tavo, fake_server):
    # Two levels above the workspace, where "..\0/..\0/" would lead once the name is
    # cut at the first NUL.
    outside = pathlib.Path(tempfile.mkdtemp(dir=tavo.work.parent.parent))
    try:
        victim = outside / "victim.txt"
        victim.write_text("precious\n")
        climb = os.path.relpath(outside, tavo.work).replace("..", "..\u0000")
        evil = climb + "/victim.txt"
        calls = [
            ("r", "Read", {"path": evil}),
            ("w", "Write", {"path": evil, "content": "owned\n"}),
            ("e", "Edit", {"path": evil, "old_string": "precious", "new_string": "owned"}),
            ("g", "Glob", {"pattern": "*.txt", "path": climb}),
            ("s", "Grep", {"pattern": "precious", "path": climb}),
            ("p", "Python", {"script_file": evil}),
        ]
        fake_server.enqueue(tool_answer(calls), text_answer("ok"))
        assert run_prompt(tavo, fake_server, "go").returncode == 0
        results = results_of(tavo)
        for call_id, name, _ in calls:
            assert NUL_ERROR in results[call_id], (name, results[call_id])
            assert "precious" not in results[call_id], name
        assert victim.read_text() == "precious\n"
    finally:
        shutil.rmtree(outside)


# --- permissions: run as an ordinary user, since root may write any file --------------

NOBODY = 65534


def run_as_nobody(tavo, server, *args, timeout=60):
    """Runs the program as user and group 65534 (directly when not root)."""
    command = [TAVO_BIN, *model_args(server), *args]
    if os.geteuid() == 0:
        command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *command]
    return subprocess.run(command, input=b"", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=tavo.env, cwd=str(tavo.work), timeout=timeout)


@pytest.fixture
def unprivileged_tavo():
    base = pathlib.Path(tempfile.mkdtemp())
    try:
        os.chmod(base, 0o755)
        tavo = Tavo(base)
        if os.geteuid() == 0:
            for path in (tavo.home, tavo.work):
                os.chown(path, NOBODY, NOBODY)
        yield tavo
    finally:
        shutil.rmtree(base)


def test_write_and_edit_never_replace_a_file_they_may_not_write(unprivileged_tavo, fake_server):
    tavo = unprivileged_tavo
    owner = NOBODY if os.geteuid() == 0 else os.geteuid()
    files = {  # name: (mode, owner, content)
        "mine_read_only.txt": (0o444, owner, "keep me\n"),
        "rooted.txt": (0o644, 0, "keep me\n"),
        "script.sh": (0o750, owner, "echo old\n"),
    }
    for name, (mode, uid, content) in files.items():
        path = tavo.work / name
        path.write_text(content)
        if os.geteuid() == 0:
            os.chown(path, uid, uid)
        os.chmod(path, mode)
    calls = [
        ("w1", "Write", {"path": "mine_read_only.txt", "content": "replaced\n"}),
        ("e1", "Edit", {"path": "mine_read_only.txt", "old_string": "keep", "new_string": "lose"}),
        ("w3", "Write", {"path": "script.sh", "content": "echo new\n"}),
    ]
    if os.geteuid() == 0:  # a file of another user only exists when the test can make one
        calls += [("w2", "Write", {"path": "rooted.txt", "content": "replaced\n"}),
                  ("e2", "Edit", {"path": "rooted.txt", "old_string": "keep", "new_string": "lose"})]
    fake_server.enqueue(tool_answer(calls), text_answer("ok"))
    result = run_as_nobody(tavo, fake_server, "go")
    assert result.returncode == 0, result.stderr
    results = results_of(tavo)
    for call_id in ("w1", "e1", "w2", "e2"):
        if call_id in results:
            assert "Permission denied" in results[call_id], results[call_id]
    assert (tavo.work / "mine_read_only.txt").read_text() == "keep me\n"
    assert (tavo.work / "rooted.txt").read_text() == "keep me\n"
    assert os.stat(tavo.work / "mine_read_only.txt").st_mode & 0o7777 == 0o444
    # A file that may be written is replaced and keeps its permission bits.
    assert results["w3"].endswith("OK: wrote 9 bytes to " + str(tavo.work / "script.sh"))
    assert (tavo.work / "script.sh").read_text() == "echo new\n"
    assert os.stat(tavo.work / "script.sh").st_mode & 0o7777 == 0o750


# --- memory: bounded by the caps, not by the file ---------------------------------------

def run_measuring_peak(tavo, server, *args, timeout=300):
    """Runs a prompt and returns (exit status, peak resident size of the program in KiB)."""
    out = tavo.work.parent / "out.txt"
    with open(out, "wb") as sink:
        process = subprocess.Popen([TAVO_BIN, *model_args(server), *args], stdin=subprocess.DEVNULL,
                                   stdout=sink, stderr=subprocess.STDOUT, env=tavo.env, cwd=str(tavo.work))
        timer = threading.Timer(timeout, process.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(process.pid, 0)
        finally:
            timer.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)
    return process.returncode, usage.ru_maxrss


def test_read_and_grep_of_huge_and_endless_files_stay_within_the_caps(tavo, fake_server):
    sparse = tavo.work / "sparse.bin"
    with open(sparse, "wb") as f:
        f.truncate(2 << 30)
    with open(tavo.work / "tail.txt", "w") as f:  # a text file after the huge one
        f.write("needle here\n")
    calls = [
        ("r1", "Read", {"path": "sparse.bin"}),
        ("r2", "Read", {"path": "sparse.bin", "offset": 1, "limit": 18446744073709551615}),
        ("r3", "Read", {"path": "/proc/self/pagemap"}),
        ("r4", "Read", {"path": "/proc/self/pagemap", "limit": 3}),
        ("g1", "Grep", {"pattern": "needle", "path": "."}),
    ]
    fake_server.enqueue(tool_answer(calls), text_answer("ok"))
    status, peak_kib = run_measuring_peak(tavo, fake_server, "go")
    assert status == 0
    assert peak_kib < PEAK_MEMORY_LIMIT_KIB, f"peak {peak_kib} KiB"
    results = results_of(tavo)
    marker = "[... truncated: showing first/last portions of 2147483648 bytes ...]"
    assert marker in results["r1"] and marker in results["r2"]
    assert len(results["r1"]) < 200_000
    assert results["g1"] == "./tail.txt:1:needle here"


def test_web_fetch_stops_receiving_past_its_bound(tavo, fake_server):
    body = "a" * (16 << 20)
    fake_server.enqueue(tool_answer([("f", "WebFetch", {"url": "https://example.com/huge"})]),
                        StatusResponse(status=200, body=body), text_answer("ok"))
    result = run_prompt(tavo, fake_server, "go", env={"TAVO_WEB_READER_URL": fake_server.base_url + "/"})
    assert result.returncode == 0, result.stderr
    content = results_of(tavo)["f"]
    assert content.endswith("[... body cut: more than 4194304 bytes received ...]")


# --- files the program reads as its own input must be regular files ----------------------

def make_fifo(path: pathlib.Path):
    os.mkfifo(path)


def make_zero_link(path: pathlib.Path):
    path.symlink_to("/dev/zero")


def make_directory(path: pathlib.Path):
    path.mkdir()


@pytest.mark.parametrize("make", [make_fifo, make_zero_link, make_directory])
def test_a_settings_file_that_is_not_a_regular_file_is_skipped_with_a_warning(tavo, fake_server, make):
    make(tavo.work / ".tavorc")
    fake_server.enqueue(text_answer("fine"))
    result = run_prompt(tavo, fake_server, "hi", timeout=30)
    assert result.returncode == 0
    assert b"fine" in result.stdout
    assert b"[tavo] Warning: failed to read config file " + str(tavo.work / ".tavorc").encode() in result.stderr


@pytest.mark.parametrize("make", [make_fifo, make_zero_link])
def test_a_mission_that_is_not_a_regular_file_fails_the_prompt_clearly(tavo, fake_server, make):
    mission = tavo.work / "MISSION.md"
    make(mission)
    result = run_prompt(tavo, fake_server, "hi", "--mission", str(mission), timeout=30, status=1)
    assert b"not a regular file" in result.stderr
    assert fake_server.requests == []


def test_a_session_log_that_is_not_a_regular_file_fails_clearly(tavo, fake_server):
    fake_server.enqueue(text_answer("first"))
    assert run_prompt(tavo, fake_server, "one", "--session", "s1").returncode == 0
    conversation_file = session_dir(tavo) / "conversation.jsonl"
    conversation_file.unlink()
    conversation_file.symlink_to("/dev/zero")
    result = run_prompt(tavo, fake_server, "two", "--session", "s1", timeout=30, status=1)
    assert b"not a regular file" in result.stderr
    assert len(fake_server.requests) == 1


# --- a kill never costs a session ---------------------------------------------------------

def test_a_line_cut_off_by_a_kill_is_ignored_and_removed_by_the_next_append(tavo, fake_server):
    fake_server.enqueue(text_answer("first answer"))
    assert run_prompt(tavo, fake_server, "one", "--session", "s1").returncode == 0
    session = session_dir(tavo)
    whole = {name: (session / name).read_text() for name in ("conversation.jsonl", "events.jsonl")}
    for name, text in whole.items():  # what a SIGKILL inside one write(2) leaves behind
        (session / name).write_text(text + '{"role":"user","content":"half a li')
    fake_server.enqueue(text_answer("second answer"))
    result = run_prompt(tavo, fake_server, "two", "--session", "s1")
    assert result.returncode == 0, result.stderr
    sent = fake_server.requests[-1].body["messages"]
    assert [m["content"] for m in sent if m["role"] == "user"] == ["one", "two"]
    for name, text in whole.items():
        lines = read_jsonl(session / name)  # every line parses and the file ends whole
        assert (session / name).read_text().startswith(text)
        assert "half a li" not in (session / name).read_text()
        assert len(lines) > len(text.splitlines())
    assert json.loads((session / "stats.json").read_text())["agent_request_count"] == 2


def test_line_mode_starts_with_a_history_file_that_is_a_fifo(tavo, fake_server, panes):
    history = tavo.home / ".tavo" / "history"
    history.parent.mkdir(parents=True)
    os.mkfifo(history)
    fake_server.enqueue(text_answer("answer one"))
    pane = panes(tavo, "-i", *model_args(fake_server))
    pane.wait_prompt()
    pane.line("question")
    pane.wait_text("answer one")
    pane.wait_prompt()
    pane.keys("C-d")
    assert pane.exit_status() == 0
    assert stat.S_ISFIFO(os.stat(history).st_mode)
