"""No UNIX socket of the host is reachable from a tool inside the sandbox: listeners
under /run and in HOME (bound read-only, which does not stop connect()), an abstract
socket, and the program's own model socket refuse every tool, from the shell and from
the Python tool alike; socketpair() still works, and the program itself still reaches
the model. Real bubblewrap, run as root as in CI."""
import json
import os
import pathlib
import shlex
import shutil
import socket
import subprocess
import tempfile
import uuid

import pytest

from conftest import TAVO_BIN, Tavo
from fake_server import text_answer, tool_answer
from helpers import model_args, tool_messages_of_request

# Tries each path given (a leading '@' names an abstract socket, "$MODEL" the model
# socket from the environment) and prints one line per try.
PROBE = r'''
import os, socket, sys
a, b = socket.socketpair()
a.sendall(b"ok")
print("socketpair", b.recv(2).decode())
for name in sys.argv[1:]:
    if name == "$MODEL":
        address = os.environ.get("TAVO_MODEL_SOCKET", "")
        name = "model-socket"
        if not address:
            print("model-socket unset")
            continue
    else:
        address = "\0" + name[1:] if name.startswith("@") else name
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(address)
        print("CONNECTED", name)
    except OSError as e:
        print("refused", name, e.strerror)
'''


@pytest.fixture(scope="module")
def bwrap():
    path = shutil.which("bwrap")
    assert path is not None, "bwrap is not installed"
    return path


class Listener:
    """A listening UNIX socket that records whether anyone connected."""

    def __init__(self, address):
        self.address = address
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(address)
        self.sock.listen(8)
        self.sock.setblocking(False)

    def connections(self) -> int:
        count = 0
        while True:
            try:
                conn, _ = self.sock.accept()
            except BlockingIOError:
                return count
            conn.close()
            count += 1

    def close(self):
        self.sock.close()


@pytest.fixture
def listeners(tmp_path):
    """Listeners under /run, in HOME and in the abstract namespace, as a desktop or a
    container host has them."""
    run_dir = pathlib.Path("/run") / f"tavo-test-{uuid.uuid4().hex[:12]}"
    run_dir.mkdir()
    home = tmp_path / "user-home"
    home.mkdir()
    made = {
        "run": Listener(str(run_dir / "bus.sock")),
        "home": Listener(str(home / ".engine.sock")),
        "abstract": Listener("\0" + f"tavo-test-{uuid.uuid4().hex[:12]}"),
    }
    try:
        yield home, made
    finally:
        for listener in made.values():
            listener.close()
        shutil.rmtree(run_dir, ignore_errors=True)


def probe_names(made):
    names = []
    for listener in made.values():
        address = listener.address
        names.append("@" + address[1:] if address.startswith("\0") else address)
    return names


@pytest.mark.parametrize("network", ["on", "off"])
def test_tools_reach_no_unix_socket_of_the_host(tavo, fake_server, bwrap, listeners, network):
    home, made = listeners
    names = probe_names(made) + ["$MODEL"]
    probe = tavo.work / "probe.py"
    probe.write_text(PROBE)
    shell = f"python3 {probe} " + " ".join(shlex.quote(n) for n in names)
    # The Python tool's text check is no barrier: the probe runs from a file.
    python = f"import runpy, sys\nsys.argv = ['probe'] + {json.dumps(names)}\nrunpy.run_path({str(probe)!r})\n"
    fake_server.enqueue(
        tool_answer([("call_sh", "Bash", {"command": shell}),
                     ("call_py", "Python", {"script": python})]),
        text_answer("sockets probed"),
    )
    settings = {"enabled": True, "backend": "bwrap", "allow_network": network == "on",
                "write_dirs": [str(tavo.work)]}
    result = tavo.run(*model_args(fake_server), "probe the sockets", timeout=120,
                      env={"HOME": str(home), "TAVO_LIMITS": json.dumps(settings)})
    assert result.returncode == 0, result.stderr.decode()
    # The program itself still reaches the model, through its socket when the network is off.
    assert b"sockets probed" in result.stdout
    requests = fake_server.chat_requests()
    assert len(requests) == 2
    outputs = dict(tool_messages_of_request(requests[1]))
    for call in ("call_sh", "call_py"):
        output = outputs[call]
        assert "CONNECTED" not in output, output
        assert "socketpair ok" in output, output
        for name in probe_names(made):
            assert f"refused {name} Permission denied" in output, output
        # The model socket exists only with the network off, and no tool may use it.
        expected = "refused model-socket Permission denied" if network == "off" else "model-socket unset"
        assert expected in output, output
    for where, listener in made.items():
        assert listener.connections() == 0, f"the {where} listener was reached"



NOBODY = 65534


@pytest.fixture
def unprivileged_tavo():
    """A home and work directory an ordinary user owns, outside pytest's private tree."""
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


def test_tools_cannot_take_over_the_program_to_use_its_sockets(unprivileged_tavo, fake_server, bwrap):
    """Through the program's memory a tool could make any connection in its name. Run by
    an ordinary user, nothing inside has a capability, so only the program's own guard
    stands between a tool and /proc/PID/mem of its parent."""
    tavo = unprivileged_tavo
    script = ('exec 3<>/proc/$PPID/mem && echo MEM-OPENED; exec 4</proc/$PPID/environ && echo ENVIRON-READ; '
              'grep CapEff /proc/self/status; echo probed')
    fake_server.enqueue(tool_answer([("call_mem", "Bash", {"command": script})]), text_answer("done"))
    settings = {"enabled": True, "backend": "bwrap", "allow_network": False, "write_dirs": [str(tavo.work)]}
    command = [TAVO_BIN, *model_args(fake_server), "take over"]
    if os.geteuid() == 0:
        command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *command]
    result = subprocess.run(command, input=b"", stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                            env={**tavo.env, "TAVO_LIMITS": json.dumps(settings)}, cwd=str(tavo.work))
    assert result.returncode == 0, result.stderr.decode()
    output = dict(tool_messages_of_request(fake_server.chat_requests()[1]))["call_mem"]
    assert "probed" in output and "CapEff:\t0000000000000000" in output, output
    assert "OPENED" not in output and "ENVIRON-READ" not in output, output
