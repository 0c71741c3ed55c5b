"""Stopping means stopped: after Ctrl+C, or any other signal that ends the program, no
further request is sent, no further tool call runs, every process the tools started is
gone soon after, and the exit status is the signal's."""
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import TAVO_BIN
from fake_server import text_answer, tool_answer
from helpers import model_args
from test_tui import TuiPane
from tmux_pane import EXIT_MARK
from tool_processes import (kill_marked, mark_env, new_mark, wait_marked_gone, wait_marked_running,
                            program_pids, wait_program_pid)

# A command of several parts: the part that runs when the signal comes, then more.
SEVERAL_PARTS = "echo begun; sleep 331; echo done > after1.txt"
# The same behind a helper that shrugs off TERM and holds none of the command's output:
# the command itself ends on TERM at once while its group lives on until KILL, the window
# in which a program that let its engine run on would send the next request.
LINGERING = "(trap '' TERM; exec sleep 5) >/dev/null 2>&1 & " + SEVERAL_PARTS
AFTER_WRITE = "after2.txt"
FINAL_TEXT = "final words"


@pytest.fixture
def panes():
    started = []

    def start(tavo, *args, **kwargs):
        pane = TuiPane(tavo, list(args), **kwargs)
        started.append(pane)
        return pane

    yield start
    for pane in started:
        pane.close()


def count_tool_results(request) -> int:
    return sum(1 for m in request.body.get("messages", []) if m.get("role") == "tool")


def bash_then_write_then_text(command):
    """The model's answers by how far the conversation got: the command, then a Write, then a text."""
    def choose(request):
        done = count_tool_results(request)
        if done == 0:
            return tool_answer([("c1", "Bash", {"command": command})])
        if done == 1:
            return tool_answer([("w1", "Write", {"path": AFTER_WRITE, "content": "written after the signal"})])
        return text_answer(FINAL_TEXT)
    return choose


def start(tavo, server, mode, env=None):
    """Starts the program in a process group of its own, as a shell starts a job."""
    args = model_args(server, *(["--json-rpc"] if mode == "json-rpc" else ["go"]))
    proc = subprocess.Popen([TAVO_BIN, *args], cwd=tavo.work, env={**tavo.env, **(env or {})},
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    proc.stdin.write(b'{"prompt": "go"}' if mode == "json-rpc" else b"")
    proc.stdin.close()
    proc.stdin = None
    return proc


@pytest.mark.parametrize("command", [SEVERAL_PARTS, LINGERING], ids=["plain", "lingering"])
@pytest.mark.parametrize("mode", ["one-shot", "json-rpc"])
def test_after_ctrl_c_nothing_more_happens(tavo, fake_server, mode, command):
    fake_server.chooser = bash_then_write_then_text(command)
    gone_after = []
    for attempt in range(10):
        mark = new_mark()
        proc = start(tavo, fake_server, mode, mark_env(mark))
        try:
            wait_marked_running(mark, "sleep 331")
            signalled = time.monotonic()
            os.killpg(proc.pid, signal.SIGINT)
            out, _ = proc.communicate(timeout=10)
            left = wait_marked_gone(mark, timeout=3.0)
            gone_after.append(time.monotonic() - signalled)
            assert proc.returncode == -signal.SIGINT, attempt
            assert left == [], f"try {attempt}: tool processes left: {left}"
            assert len(fake_server.chat_requests()) == attempt + 1, f"try {attempt}: a further request was sent"
            assert not (tavo.work / AFTER_WRITE).exists(), f"try {attempt}: a tool ran after the signal"
            assert not (tavo.work / "after1.txt").exists(), f"try {attempt}: the command ran on"
            assert FINAL_TEXT.encode() not in out
        finally:
            proc.kill()
            proc.wait()
            kill_marked(mark)
    print(f"signal to last tool process gone: max {max(gone_after) * 1000:.0f} ms")


# ---- every signal that ends the program ends the tools with it ------------------------------

# Several parts, so that the sleep is not the shell itself.
FOREGROUND = "sleep 303; echo after"
BACKGROUND = "sleep 304 >/dev/null 2>&1 & echo started"


def start_in_mode(tavo, server, mode, mark, panes):
    """Starts the program in `mode`, asking "go"; returns (process or None, pane or None)."""
    env = mark_env(mark)
    if mode == "tui":
        pane = panes(tavo, "--tui", *model_args(server), env=env)
        pane.wait_ui()
        pane.line("go")
        return None, pane
    if mode in ("line on a terminal", "line in a script"):
        # With job control, as in a login shell, the program leads a process group of its
        # own; without, as when a script runs it, it shares the group of the shell.
        prefix = "set -m; " if mode == "line on a terminal" else ""
        pane = panes(tavo, "-i", *model_args(server), env={**env, "TERM": "screen"}, shell_prefix=prefix)
        pane.wait_for(lambda text: re.search(r"^>", text, re.M), what="the prompt")
        pane.line("go")
        return None, pane
    args = {"one-shot": ["go"], "json-rpc": ["--json-rpc"], "line": ["-i"]}[mode]
    proc = subprocess.Popen([TAVO_BIN, *model_args(server, *args)], cwd=tavo.work, env={**tavo.env, **env},
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    if mode == "json-rpc":
        proc.stdin.write(b'{"prompt": "go"}')
        proc.stdin.close()
    elif mode == "line":
        proc.stdin.write(b"go\n")  # and the input stays open
        proc.stdin.flush()
    return proc, None


def exit_signal(proc, pane):
    """The signal that ended the program, from its status (128 + n in a shell)."""
    if pane is not None:
        # A terminal left in full-screen mode may draw right after the number.
        text = pane.wait_text(EXIT_MARK, timeout=10)
        status = int(re.search(EXIT_MARK + r"(\d+)", text).group(1))
        return status - 128 if status > 128 else None
    proc.wait(timeout=10)
    return -proc.returncode if proc.returncode < 0 else None


SIGNAL_CASES = [(mode, sig) for mode in ["one-shot", "line", "line on a terminal", "json-rpc", "tui"]
                for sig in ["TERM", "HUP"]]
SIGNAL_CASES += [(mode, sig) for mode in ["one-shot", "tui"] for sig in ["QUIT", "USR1"]]


@pytest.mark.parametrize("job", ["foreground", "background"])
@pytest.mark.parametrize("mode,sig", SIGNAL_CASES)
def test_a_signal_that_ends_the_program_ends_its_tools(tavo, fake_server, panes, mode, sig, job):
    from fake_server import HangResponse
    signum = getattr(signal, f"SIG{sig}")
    if job == "foreground":
        fake_server.enqueue(tool_answer([("c1", "Bash", {"command": FOREGROUND})]))
    else:
        # The job runs on after its command returned, while the program waits for the model.
        fake_server.enqueue(tool_answer([("c1", "Bash", {"command": BACKGROUND})]), HangResponse(60))
    mark = new_mark()
    proc, pane = start_in_mode(tavo, fake_server, mode, mark, panes)
    try:
        program = wait_program_pid(mark) if pane is not None else proc.pid
        if job == "foreground":
            wait_marked_running(mark, "sleep 303")
        else:
            assert fake_server.wait_for_requests(2, timeout=15)
            wait_marked_running(mark, "sleep 304")
        os.kill(program, signum)
        assert exit_signal(proc, pane) == signum
        assert wait_marked_gone(mark, timeout=3.0) == []
        if mode == "tui":
            assert pane.flags() == ["0", "0", "0"]
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
        kill_marked(mark)


# ---- leaving while a command runs ends it at once ---------------------------------------------

LEAVE_WAYS = {
    "Esc": lambda pane: pane.keys("Escape"),
    "/exit": lambda pane: pane.line("/exit"),
    "Ctrl+D": lambda pane: pane.keys("C-d"),
    "killed pane": lambda pane: pane._tmux("kill-pane", "-t", "t"),
}


@pytest.mark.parametrize("way", list(LEAVE_WAYS))
def test_leaving_the_ui_while_a_command_runs_ends_it(tavo, fake_server, panes, way):
    fake_server.enqueue(tool_answer([("c1", "Bash", {"command": "sleep 12; echo done"})]))
    fake_server.allow_leftover()
    mark = new_mark()
    proc, pane = start_in_mode(tavo, fake_server, "tui", mark, panes)
    try:
        program = wait_program_pid(mark)
        wait_marked_running(mark, "sleep 12")
        left = time.monotonic()
        LEAVE_WAYS[way](pane)
        end = left + 3.0
        while program_pids(mark) and time.monotonic() < end:
            time.sleep(0.02)
        assert program_pids(mark) == [], f"the program ({program}) still runs 3 s after leaving"
        assert wait_marked_gone(mark, timeout=0.5) == []
        if way != "killed pane":
            assert pane.exit_status(timeout=1) == 0
            assert pane.flags() == ["0", "0", "0"]
    finally:
        kill_marked(mark)
        for pid in program_pids(mark):
            os.kill(pid, signal.SIGKILL)


# ---- the terminal comes back on every signal that ends the program --------------------------

@pytest.mark.parametrize("sig", ["INT", "USR1", "USR2", "ALRM", "TERM", "HUP"])
def test_every_ending_signal_gives_the_terminal_back(tavo, fake_server, panes, sig):
    signum = getattr(signal, f"SIG{sig}")
    mark = new_mark()
    pane = panes(tavo, "--tui", *model_args(fake_server), env=mark_env(mark))
    pane.wait_ui()
    program = wait_program_pid(mark)
    assert pane.flags() == ["1", "1", "1"]
    os.kill(program, signum)
    assert exit_signal(None, pane) == signum
    assert pane.flags() == ["0", "0", "0"]
    # The shell after the program finds the terminal as it left it: canonical, echoing.
    tty = pane._tmux("display-message", "-p", "-t", "t", "#{pane_tty}").stdout.decode().strip()
    modes = subprocess.run(["stty", "-a", "-F", tty], check=True, stdout=subprocess.PIPE).stdout.decode().split()
    assert "icanon" in modes and "echo" in modes, modes


@pytest.mark.parametrize("sig", ["TERM", "HUP", "INT"])
@pytest.mark.parametrize("mode", ["line on a terminal", "line in a script", "tui"])
def test_a_signal_at_the_prompt_ends_a_background_job(tavo, fake_server, panes, mode, sig):
    """Idle at the prompt (the line editor reading), a job left running."""
    if mode.startswith("line") and sig == "INT":
        pytest.skip("Ctrl+C at the line-mode prompt only interrupts")
    signum = getattr(signal, f"SIG{sig}")
    fake_server.enqueue(tool_answer([("c1", "Bash", {"command": BACKGROUND})]), text_answer("job started"))
    mark = new_mark()
    _, pane = start_in_mode(tavo, fake_server, mode, mark, panes)
    try:
        program = wait_program_pid(mark)
        pane.wait_text("job started")
        wait_marked_running(mark, "sleep 304")
        time.sleep(0.3)  # back at the prompt
        os.kill(program, signum)
        assert exit_signal(None, pane) == signum
        assert wait_marked_gone(mark, timeout=3.0) == []
    finally:
        kill_marked(mark)


# ---- a signal at the line editor's prompt ends the program alone ------------------------------

@pytest.mark.parametrize("sig", ["TERM", "HUP", "QUIT"])
def test_a_signal_at_the_line_prompt_ends_only_the_program(tavo, fake_server, panes, tmp_path, sig):
    """A script runs line mode (no job control: the program shares the shell's process group).
    A signal sent to the program alone while the editor waits, with a line half typed, ends
    the program by that signal; the script goes on, and finds the terminal settings it had."""
    signum = getattr(signal, f"SIG{sig}")
    before = tmp_path / "stty-before"
    for attempt in range(3):
        mark = new_mark()
        pane = panes(tavo, "-i", *model_args(fake_server), env={**mark_env(mark), "TERM": "screen"},
                     shell_prefix=f"stty -g > {before}; ")
        program = wait_program_pid(mark)
        pane.wait_for(lambda text: re.search(r"^>", text, re.M), what="the prompt")
        pane.type("half typed")
        pane.wait_text("> half typed")
        os.kill(program, signum)
        assert exit_signal(None, pane) == signum, attempt
        tty = pane._tmux("display-message", "-p", "-t", "t", "#{pane_tty}").stdout.decode().strip()
        after = subprocess.run(["stty", "-g", "-F", tty], check=True, stdout=subprocess.PIPE).stdout.decode()
        assert after.strip() == before.read_text().strip(), attempt
        modes = subprocess.run(["stty", "-a", "-F", tty], check=True, stdout=subprocess.PIPE).stdout.decode().split()
        assert "icanon" in modes and "echo" in modes, modes
        pane.close()
