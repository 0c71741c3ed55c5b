"""The program in a real terminal: a detached tmux session on a private server, with
keys sent in and the screen read back under deadlines."""
import shlex
import subprocess
import time
import uuid

from conftest import TAVO_BIN

EXIT_MARK = "__EXIT__"


class TmuxPane:
    # Extra capture-pane arguments (scroll-back, joined lines) for subclasses that need them.
    capture_args: tuple = ()

    def __init__(self, tavo, args, env=None, width=100, height=30, shell_prefix=""):
        self.socket = f"tavo-{uuid.uuid4().hex[:10]}"
        full_env = dict(tavo.env)
        full_env["TERM"] = "screen"
        full_env.update(env or {})
        assignments = " ".join(f"{k}={shlex.quote(v)}" for k, v in full_env.items())
        argv = " ".join(shlex.quote(a) for a in [TAVO_BIN, *args])
        # The exit status is shown after the program ends, and the pane stays readable.
        command = (f"{shell_prefix}cd {shlex.quote(str(tavo.work))} && env -i {assignments} {argv}; "
                   f"echo {EXIT_MARK}$?; sleep 600")
        self._tmux("new-session", "-d", "-x", str(width), "-y", str(height), "-s", "t", "sh", "-c", command)

    def _tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args],
                              check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def keys(self, *keys):
        self._tmux("send-keys", "-t", "t", *keys)

    def type(self, text):
        self._tmux("send-keys", "-t", "t", "-l", text)

    def line(self, text):
        self.type(text)
        self.keys("Enter")

    def screen(self):
        out = self._tmux("capture-pane", "-p", *self.capture_args, "-t", "t").stdout
        return out.decode("utf-8", "replace")

    def wait_for(self, predicate, timeout=15.0, what=""):
        deadline = time.monotonic() + timeout
        while True:
            text = self.screen()
            if predicate(text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}; screen:\n{text}")
            time.sleep(0.05)

    def wait_text(self, needle, timeout=15.0, count=1):
        return self.wait_for(lambda s: s.count(needle) >= count, timeout, repr(needle))

    def exit_status(self, timeout=15.0):
        text = self.wait_text(EXIT_MARK, timeout)
        return int(text.split(EXIT_MARK, 1)[1].split()[0])

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
