"""Shared fixtures for the end-to-end tests: the built binary, a private home and work directory."""
import os
import pathlib
import signal
import subprocess

import pytest

# A suite started in the background of a script without job control (`cmd &`) or under
# nohup inherits SIGINT or SIGQUIT ignored, and so would every program it starts: the
# binary rightly keeps a signal ignored from the start, and the tests of Ctrl+C and
# QUIT would wait on a program that never hears them. The binary under test starts
# with the dispositions of a terminal user's shell.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
if signal.getsignal(signal.SIGQUIT) == signal.SIG_IGN:
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)

ROOT = pathlib.Path(__file__).resolve().parents[2]
TAVO_BIN = os.environ.get("TAVO_BIN", str(ROOT / "build" / "tavo"))


class Tavo:
    """Runs the real binary with TAVO_HOME/HOME and the working directory under tmp_path."""

    def __init__(self, tmp_path: pathlib.Path):
        self.home = tmp_path / "home"
        self.work = tmp_path / "work"
        self.home.mkdir()
        self.work.mkdir()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "TAVO_HOME": str(self.home),
            "LANG": "C.UTF-8",
            "TERM": "dumb",
        }

    def run(self, *args, input=None, env=None, timeout=60, cwd=None):
        full_env = dict(self.env)
        if env:
            for k, v in env.items():
                if v is None:
                    full_env.pop(k, None)
                else:
                    full_env[k] = v
        return subprocess.run(
            [TAVO_BIN, *args],
            input=input if input is not None else b"",
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=full_env,
            cwd=str(cwd or self.work),
            timeout=timeout,
        )

    def project_dir(self):
        """The single project directory created under the home base, if any."""
        base = self.home / ".tavo" / "projects"
        dirs = [p for p in base.iterdir()] if base.exists() else []
        assert len(dirs) == 1, dirs
        return dirs[0]


@pytest.fixture
def tavo(tmp_path):
    return Tavo(tmp_path)


try:  # the scripted chat-completions server, when present
    from fake_server import fake_server  # noqa: F401
except ImportError:
    pass
