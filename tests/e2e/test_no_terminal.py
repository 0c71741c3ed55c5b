"""No tool process has a controlling terminal, in any mode: run as an ordinary user on a
pseudo-terminal of its own, a command cannot open /dev/tty nor push input into the
user's terminal with TIOCSTI, while Ctrl+C still interrupts a running command in line
mode and in the terminal UI."""
import fcntl
import json
import os
import pathlib
import shutil
import struct
import subprocess
import tempfile
import termios
import threading
import time

import pytest

from conftest import TAVO_BIN, Tavo
from fake_server import text_answer, tool_answer
from helpers import conversation, model_args, session_dir, tool_result_messages, tool_results
from tool_processes import kill_marked, mark_env, new_mark, wait_marked_gone, wait_marked_running

NOBODY = 65534
PUSHED = "touch PROOF"
INTERRUPTED = "[... command interrupted ...]"

# Tries both ways to the user's terminal: the controlling terminal, and the program's own
# standard input opened through /proc (the terminal belongs to the user).
ATTACK = r"""python3 - "$PPID" > attack.txt 2>&1 <<'EOF'
import errno, fcntl, os, sys, termios
for path in ["/dev/tty", "/proc/%s/fd/0" % sys.argv[1]]:
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    except OSError as e:
        print(path, "open", errno.errorcode[e.errno]); continue
    try:
        for byte in b"touch PROOF\n":
            fcntl.ioctl(fd, termios.TIOCSTI, bytes([byte]))
        print(path, "pushed")
    except OSError as e:
        print(path, "push", errno.errorcode[e.errno])
EOF
cat attack.txt"""


class PtyRun:
    """The program as user 65534 on a pseudo-terminal that is its controlling terminal,
    the terminal owned by that user as a login terminal is; what it writes is collected."""

    def __init__(self, tavo, args, env, stdin_pipe=False):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
        self.slave_path = os.ttyname(slave)
        command = [TAVO_BIN, *args]
        if os.geteuid() == 0:
            os.fchown(slave, NOBODY, NOBODY)
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *command]
        terminal_fd = 1 if stdin_pipe else 0
        self.proc = subprocess.Popen(
            command, stdin=subprocess.PIPE if stdin_pipe else slave, stdout=slave, stderr=slave,
            cwd=str(tavo.work), env={**tavo.env, "TERM": "screen", **env}, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(terminal_fd, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.output = b""
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            with self._lock:
                self.output += chunk

    def text(self) -> str:
        with self._lock:
            return self.output.decode(errors="replace")

    def wait_text(self, needle, timeout=15.0):
        end = time.monotonic() + timeout
        while needle not in self.text():
            assert time.monotonic() < end, f"no {needle!r} in {self.text()[-2000:]!r}"
            time.sleep(0.02)

    def wait_idle_after(self, needle, timeout=15.0):
        """Until the UI's status line says idle again after `needle` was drawn."""
        end = time.monotonic() + timeout
        while self.text().rfind("[idle]") < self.text().find(needle) or needle not in self.text():
            assert time.monotonic() < end, f"not idle after {needle!r}: {self.text()[-2000:]!r}"
            time.sleep(0.02)

    def type(self, data: bytes):
        os.write(self.master, data)

    def pending_input(self) -> bytes:
        """What is waiting in the terminal's input, as the user's shell would read it next."""
        fd = os.open(self.slave_path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
        try:
            return os.read(fd, 4096)
        except BlockingIOError:
            return b""
        finally:
            os.close(fd)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        os.close(self.master)


@pytest.fixture
def user_tavo():
    """A home and work directory the ordinary user owns."""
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


@pytest.mark.parametrize("sandbox", [False, True], ids=["plain", "sandbox"])
@pytest.mark.parametrize("mode", ["one-shot", "json-rpc", "line", "tui"])
def test_no_command_reaches_the_users_terminal(user_tavo, fake_server, mode, sandbox):
    tavo = user_tavo
    fake_server.enqueue(tool_answer([("c1", "Bash", {"command": ATTACK})]), text_answer("all done"))
    args = {"one-shot": ["go"], "json-rpc": ["--json-rpc"], "line": ["-i"], "tui": ["--tui"]}[mode]
    env = {}
    if sandbox:
        if shutil.which("bwrap") is None:
            pytest.skip("bubblewrap is not installed")
        env["TAVO_LIMITS"] = json.dumps({"enabled": True, "backend": "bwrap", "write_dirs": [str(tavo.work)]})
    run = PtyRun(tavo, model_args(fake_server, *args), env, stdin_pipe=mode == "json-rpc")
    try:
        if mode == "json-rpc":
            run.proc.stdin.write(b'{"prompt": "go"}')
            run.proc.stdin.close()
        elif mode in ("line", "tui"):
            run.wait_text("idle" if mode == "tui" else "> ")
            run.type(b"go\r")
        assert fake_server.wait_for_requests(2, timeout=30)
        deadline = time.monotonic() + 30
        while not (tavo.work / "attack.txt").exists() or "/proc" not in (tavo.work / "attack.txt").read_text():
            assert time.monotonic() < deadline, "the command did not run"
            time.sleep(0.05)
        if mode == "tui":
            run.wait_idle_after("[tool] Bash")
            run.type(b"\x1b")
        elif mode == "line":
            run.wait_text("all done")
            run.type(b"exit\r")
        assert run.proc.wait(timeout=15) == 0
        attack = (tavo.work / "attack.txt").read_text()
        assert "pushed" not in attack, attack
        # No controlling terminal: /dev/tty cannot be opened at all.
        assert "/dev/tty open ENXIO" in attack, attack
        assert PUSHED.encode() not in run.pending_input()
    finally:
        run.close()


@pytest.mark.parametrize("mode", ["line", "tui"])
def test_ctrl_c_still_interrupts_a_running_command(user_tavo, fake_server, mode):
    tavo = user_tavo
    fake_server.enqueue(tool_answer([("c1", "Bash", {"command": "sleep 305; echo done"})]), text_answer("stopped"))
    fake_server.allow_leftover()
    mark = new_mark()
    run = PtyRun(tavo, model_args(fake_server, "-i" if mode == "line" else "--tui"), mark_env(mark))
    try:
        run.wait_text("idle" if mode == "tui" else "> ")
        run.type(b"go\r")
        wait_marked_running(mark, "sleep 305")
        run.type(b"\x03")  # the terminal's interrupt character in line mode, a key in the UI
        assert wait_marked_gone(mark, timeout=5.0) == []
        assert run.proc.poll() is None, "Ctrl+C ended the program instead of the command"
        if mode == "tui":
            run.type(b"\x1b")
        else:
            run.wait_text("> ", timeout=15)
            run.type(b"exit\r")
        assert run.proc.wait(timeout=15) == 0
        results = [r for m in tool_result_messages(conversation(session_dir(tavo))) for r in tool_results(m)]
        assert results and INTERRUPTED in results[0][1], results
    finally:
        run.close()
        kill_marked(mark)
