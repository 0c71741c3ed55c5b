"""Finding the processes a run's tools started, wherever they went: each run gets a mark
in its environment, which every process a tool starts inherits; the program itself (and
a copy of it) is told apart by its name."""
import os
import signal
import time
import uuid

MARK_VARIABLE = "TAVO_TEST_TOOL_MARK"
PROGRAM_NAME = "tavo"


def new_mark() -> str:
    return uuid.uuid4().hex


def mark_env(mark: str) -> dict:
    return {MARK_VARIABLE: mark}


def _read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def marked_processes(mark: str) -> list:
    """(pid, command line) of every live process carrying the mark, the program aside."""
    entry = f"{MARK_VARIABLE}={mark}".encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if entry not in _read(f"/proc/{name}/environ").split(b"\0"):
                continue
            stat = _read(f"/proc/{name}/stat").decode(errors="replace")
            state = stat.rsplit(")", 1)[1].split()[0]
            comm = _read(f"/proc/{name}/comm").decode(errors="replace").strip()
            cmdline = _read(f"/proc/{name}/cmdline").replace(b"\0", b" ").decode(errors="replace").strip()
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
        if state == "Z" or comm == PROGRAM_NAME:
            continue
        found.append((int(name), cmdline))
    return found


def wait_marked_gone(mark: str, timeout: float = 3.0) -> list:
    """Waits up to `timeout` for every marked process to end; returns those left."""
    end = time.monotonic() + timeout
    while True:
        left = marked_processes(mark)
        if not left or time.monotonic() > end:
            return left
        time.sleep(0.01)


def wait_marked_running(mark: str, command: str, timeout: float = 15.0) -> None:
    """Waits until a marked process whose command line is `command` runs."""
    end = time.monotonic() + timeout
    while not any(command == cmd for _, cmd in marked_processes(mark)):
        assert time.monotonic() < end, f"no tool process running {command!r}"
        time.sleep(0.01)


def kill_marked(mark: str) -> None:
    """Clean-up: kills whatever carries the mark still."""
    for pid, _ in marked_processes(mark):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def program_pids(mark: str) -> list:
    """The pids of the marked program's processes (found by their name)."""
    entry = f"{MARK_VARIABLE}={mark}".encode()
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if entry not in _read(f"/proc/{name}/environ").split(b"\0"):
                continue
            if _read(f"/proc/{name}/comm").decode(errors="replace").strip() == PROGRAM_NAME:
                pids.append(int(name))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    return pids


def wait_program_pid(mark: str, timeout: float = 15.0) -> int:
    end = time.monotonic() + timeout
    while True:
        pids = program_pids(mark)
        if len(pids) == 1:
            return pids[0]
        assert time.monotonic() < end, f"program processes: {pids}"
        time.sleep(0.02)
