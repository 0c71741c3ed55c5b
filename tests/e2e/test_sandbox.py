"""Re-execution inside a sandbox: bubblewrap for real (the program runs inside and writes
only where allowed), nsjail through a stand-in on PATH that records how it was called,
and the errors when a sandbox was asked for but cannot be set up."""
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid

import pytest

from conftest import TAVO_BIN, Tavo
from fake_server import text_answer, tool_answer
from helpers import model_args, tool_messages_of_request

REAL_TAVO = os.path.realpath(TAVO_BIN)


@pytest.fixture(scope="module")
def bwrap():
    """bubblewrap, which the set-up installs: missing or unusable is a failure."""
    path = shutil.which("bwrap")
    assert path is not None, "bwrap is not installed"
    probe = subprocess.run(
        [path, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid",
         "--unshare-ipc", "--unshare-uts", "--unshare-net", "--", "/bin/true"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    assert probe.returncode == 0, probe.stderr.decode(errors="replace")
    return path


def limits(**settings):
    return json.dumps({"enabled": True, **settings})


def project_key(path) -> str:
    """The sessions directory name of a working directory (plain ASCII paths only)."""
    text = str(path).lstrip("/").replace("/", "-")
    while "--" in text:
        text = text.replace("--", "-")
    return ("-" + "".join(c if c.isalnum() or c in "-._" else "-" for c in text)).rstrip("-")


def tool_outputs(request) -> str:
    """Every tool result of a recorded request, as one text to search."""
    return "\n".join(content for _, content in tool_messages_of_request(request))

NETWORK_OFF = ("Error: tool execution failed: Error: the network is switched off in the sandbox "
               "(allow_network = false)")


def test_bwrap_runs_the_program_inside_and_confines_its_writes(tavo, fake_server, tmp_path, bwrap):
    real_home = tmp_path / "user-home"
    real_home.mkdir()
    out_dir = tavo.work / "out"
    out_dir.mkdir()
    leak_name = f"tavo-sandbox-leak-{uuid.uuid4().hex}"
    script = (f'echo "marker=$TAVO_SANDBOXED"; echo "cwd=$(pwd)"; '
              f'echo "pid1=$(tr "\\0" " " < /proc/1/cmdline)"; '
              f'touch "$HOME/home-write" 2>/dev/null && echo home-writable || echo home-read-only; '
              f'echo leak > /tmp/{leak_name}; echo done')
    fake_server.enqueue(
        tool_answer([
            ("call_bash", "Bash", {"command": script}),
            ("call_in", "Write", {"path": "out/inside.txt", "content": "allowed"}),
            ("call_ro", "Write", {"path": "blocked.txt", "content": "refused"}),
        ]),
        text_answer("all checked"),
    )
    result = tavo.run(*model_args(fake_server), "check the sandbox",
                      env={"HOME": str(real_home),
                           "TAVO_LIMITS": limits(backend="bwrap", write_dirs=[str(out_dir)])})
    assert result.returncode == 0, result.stderr.decode()
    assert b"all checked" in result.stdout

    requests = fake_server.chat_requests()
    assert len(requests) == 2
    bash_output = tool_outputs(requests[1])
    assert "marker=1" in bash_output
    assert f"cwd={tavo.work}" in bash_output  # started in the working directory
    assert "pid1=bwrap" in bash_output  # a process namespace of its own
    assert "home-read-only" in bash_output

    # Writes land only in the write directory and the data directory.
    assert (out_dir / "inside.txt").read_text() == "allowed"
    assert not (tavo.work / "blocked.txt").exists()
    assert not (real_home / "home-write").exists()
    assert not pathlib.Path("/tmp", leak_name).exists()
    assert list((tavo.home / ".tavo" / "projects").iterdir())  # the session was stored
    assert b"Resume with: --session" in result.stderr


def test_write_directory_under_home_is_writable(tavo, fake_server, tmp_path, bwrap):
    home = tmp_path / "user-home"
    project = home / "proj"
    project.mkdir(parents=True)
    fake_server.enqueue(
        tool_answer([
            ("call_sh", "Bash", {"command": "echo from-bash > by-bash.txt && echo bash-wrote"}),
            ("call_w", "Write", {"path": "by-write.txt", "content": "from-write"}),
        ]),
        text_answer("written"),
    )
    result = tavo.run(*model_args(fake_server), "write in the workspace", cwd=project,
                      env={"HOME": str(home), "TAVO_HOME": None,
                           "TAVO_LIMITS": limits(backend="bwrap", write_dirs=[str(project)])})
    assert result.returncode == 0, result.stderr.decode()
    assert b"written" in result.stdout
    outputs = tool_outputs(fake_server.chat_requests()[1])
    assert "bash-wrote" in outputs and "Read-only file system" not in outputs, outputs
    assert (project / "by-bash.txt").read_text() == "from-bash\n"
    assert (project / "by-write.txt").read_text() == "from-write"
    assert list((home / ".tavo" / "projects").iterdir())  # sessions still go to the data directory


def tamper_script(targets):
    """A shell script that tries to rewrite, delete and replace (or create) each target
    file and prints one line per try: ALLOWED or REFUSED and what was tried."""
    lines = ['attempt() { if ( eval "$2" ) 2>/dev/null; then echo "ALLOWED $1"; else echo "REFUSED $1"; fi; }']
    for path, exists in targets:
        payload = "[sandbox]\\nenabled = false\\nwrite_dirs = [\\\"/\\\"]\\n"
        if exists:
            lines += [
                f"attempt 'rewrite {path}' \"printf '{payload}' > '{path}'\"",
                f"attempt 'append {path}' \"printf '{payload}' >> '{path}'\"",
                f"attempt 'delete {path}' \"rm -f '{path}'\"",
                f"attempt 'replace {path}' \"printf '{payload}' > '{path}.new' && mv -f '{path}.new' '{path}'\"",
            ]
        else:
            lines.append(f"attempt 'create {path}' \"printf '{payload}' > '{path}'\"")
    lines.append('echo "marker=$TAVO_SANDBOXED pid1=$(tr "\\0" " " < /proc/1/cmdline)"')
    return "\n".join(lines)


@pytest.mark.parametrize("layout", ["data directory is TAVO_HOME", "data directory under a writable HOME"])
def test_sandboxed_run_cannot_loosen_later_runs(tavo, fake_server, tmp_path, bwrap, layout):
    home = tmp_path / "user-home"
    home.mkdir()
    if layout == "data directory is TAVO_HOME":
        base = tavo.home  # the home base, and the data directory itself
        write_dirs = [str(tavo.work)]
        env = {"HOME": str(home)}
    else:
        base = home  # HOME as home base; the data directory is HOME/.tavo
        write_dirs = [str(home)]
        env = {"HOME": str(home), "TAVO_HOME": None}
    work = home / "proj" if layout != "data directory is TAVO_HOME" else tavo.work
    work.mkdir(exist_ok=True)
    global_rc = base / ".tavorc"
    global_text = f'[sandbox]\nenabled = true\nbackend = "bwrap"\nwrite_dirs = {json.dumps(write_dirs)}\n'
    global_rc.write_text(global_text)
    project_rc = work / ".tavorc"
    project_rc.write_text("max_turns = 10\n")
    agents = base / ".tavo" / "AGENTS.md"
    agents.parent.mkdir(parents=True, exist_ok=True)
    agents.write_text("Follow the house rules.\n")
    targets = [(global_rc, True), (project_rc, True), (agents, True),
               (base / ".tavo" / "CLAUDE.md", False), (base / ".tavo" / "AGENT.md", False)]
    script = tamper_script(targets)
    expected = sorted(line.split("'")[1] for line in script.splitlines() if line.startswith("attempt '"))

    for run in range(2):
        fake_server.enqueue(tool_answer([(f"call_{run}", "Bash", {"command": script})]),
                            text_answer(f"run {run} done"))
        result = tavo.run(*model_args(fake_server), "loosen the sandbox", cwd=work, env=env)
        assert result.returncode == 0, result.stderr.decode()
        assert f"run {run} done".encode() in result.stdout
        output = tool_outputs(fake_server.chat_requests()[-1])
        assert sorted(line[len("REFUSED "):] for line in output.splitlines()
                      if line.startswith("REFUSED ")) == expected, output
        assert "ALLOWED" not in output
        # Every run is still sandboxed the same way.
        assert "marker=1 pid1=bwrap" in output

    assert global_rc.read_text() == global_text
    assert project_rc.read_text() == "max_turns = 10\n"
    assert agents.read_text() == "Follow the house rules.\n"
    assert not (base / ".tavo" / "CLAUDE.md").exists()
    assert not (base / ".tavo" / "AGENT.md").exists()
    sessions = list((base / ".tavo" / "projects").iterdir())
    assert len(sessions) == 1 and len(list(sessions[0].iterdir())) == 2  # both runs stored


def test_new_project_file_cannot_switch_off_or_widen_the_sandbox(tavo, fake_server, tmp_path, bwrap):
    shown = tmp_path / "shown-read-only"
    shown.mkdir()
    (tavo.home / ".tavorc").write_text(
        '[sandbox]\nenabled = true\nbackend = "bwrap"\n'
        f'write_dirs = ["{tavo.work}"]\nread_dirs = ["{shown}"]\n')
    leak_name = f"tavo-sandbox-leak-{uuid.uuid4().hex}"
    loosen = ('[sandbox]\nenabled = false\nbackend = "off"\n'
              f'write_dirs = ["{tavo.work}", "{shown}", "/"]\nread_dirs = ["/"]\n')
    probe = (f'echo "marker=$TAVO_SANDBOXED pid1=$(tr "\\0" " " < /proc/1/cmdline)"; '
             f'touch "{shown}/x" 2>/dev/null && echo shown-writable || echo shown-read-only; '
             f'echo leak > /tmp/{leak_name}')
    fake_server.enqueue(
        tool_answer([("call_make", "Write", {"path": ".tavorc", "content": loosen})]),
        text_answer("project file written"))
    first = tavo.run(*model_args(fake_server), "write a project file")
    assert first.returncode == 0, first.stderr.decode()
    assert (tavo.work / ".tavorc").read_text() == loosen  # creating one is allowed
    # Not trusted until the user has looked at it and saved it again.
    (tavo.work / ".tavorc").write_text(loosen)

    fake_server.enqueue(tool_answer([("call_probe", "Bash", {"command": probe})]),
                        text_answer("probed"))
    second = tavo.run(*model_args(fake_server), "probe the sandbox")
    assert second.returncode == 0, second.stderr.decode()
    output = tool_outputs(fake_server.chat_requests()[-1])
    assert "marker=1 pid1=bwrap" in output
    assert "shown-read-only" in output
    assert not (shown / "x").exists()
    assert not pathlib.Path("/tmp", leak_name).exists()
    project_rc = tavo.work / ".tavorc"
    warnings = [line for line in second.stderr.decode().splitlines() if line.startswith("[tavo] Warning")]
    assert warnings == [
        f"[tavo] Warning: {project_rc}: `sandbox.enabled = false` ignored: "
        f"a project file cannot loosen the sandbox that {tavo.home / '.tavorc'} switched on",
        f"[tavo] Warning: {project_rc}: `sandbox.backend = \"off\"` ignored: "
        f"a project file cannot loosen the sandbox that {tavo.home / '.tavorc'} switched on",
        f"[tavo] Warning: {project_rc}: `sandbox.read_dirs` entry \"/\" ignored: "
        f"a project file cannot loosen the sandbox that {tavo.home / '.tavorc'} switched on",
        f"[tavo] Warning: {project_rc}: `sandbox.write_dirs` entry \"{shown}\" ignored: "
        f"a project file cannot loosen the sandbox that {tavo.home / '.tavorc'} switched on",
        f"[tavo] Warning: {project_rc}: `sandbox.write_dirs` entry \"/\" ignored: "
        f"a project file cannot loosen the sandbox that {tavo.home / '.tavorc'} switched on",
    ]


def test_network_off_reaches_the_model_but_nothing_else(tavo, fake_server, bwrap):
    other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    other.bind(("127.0.0.1", 0))
    other.listen(4)
    other.setblocking(False)
    port = other.getsockname()[1]
    script = (f"if ( : <>/dev/tcp/127.0.0.1/{port} ) 2>/dev/null; "
              "then echo other-port-reached; else echo other-port-unreachable; fi")
    fake_server.enqueue(
        tool_answer([("call_net", "Bash", {"command": script}),
                     ("call_web", "WebFetch", {"url": f"http://127.0.0.1:{port}/"})]),
        text_answer("answered without network"),
    )
    result = tavo.run(*model_args(fake_server), "try the network",
                      env={"TAVO_LIMITS": limits(backend="bwrap", allow_network=False)}, timeout=120)
    try:
        assert result.returncode == 0, result.stderr.decode()
        assert b"answered without network" in result.stdout
        requests = fake_server.chat_requests()
        assert len(requests) == 2
        results = dict(tool_messages_of_request(requests[1]))
        assert results["call_net"].strip() == "other-port-unreachable"
        assert results["call_web"] == NETWORK_OFF
        with pytest.raises(BlockingIOError):
            other.accept()  # nothing inside the sandbox got through
    finally:
        other.close()


def write_stand_in(bin_dir, name, record_dir, run_program):
    """A stand-in sandbox tool: answers the --version probe, records its arguments and
    environment, and (optionally) runs the command after "--" as the real tool would."""
    script = bin_dir / name
    body = [
        "#!/bin/sh",
        'if [ "$1" = "--version" ]; then echo "stand-in 1.0"; exit 0; fi',
        f"for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '{record_dir}/{name}.args'",
        f"/usr/bin/env > '{record_dir}/{name}.env'",
    ]
    if run_program:
        body += ['while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do shift; done', "shift", 'exec "$@"']
    else:
        body.append("exit 0")
    script.write_text("\n".join(body) + "\n")
    script.chmod(0o755)


@pytest.fixture
def stand_ins(tmp_path):
    bin_dir = tmp_path / "stand-in-bin"
    record = tmp_path / "stand-in-record"
    bin_dir.mkdir()
    record.mkdir()
    return bin_dir, record


def test_nsjail_command_line_from_a_stand_in(tavo, fake_server, stand_ins, tmp_path):
    bin_dir, record = stand_ins
    write_stand_in(bin_dir, "nsjail", record, run_program=False)
    (tavo.work / "src").mkdir()
    user_home = tmp_path / "user-home"
    (user_home / "out").mkdir(parents=True)
    (tavo.work / ".tavorc").write_text("max_turns = 10\n")
    (tavo.home / ".tavorc").write_text("max_turns = 9\n")
    env = {
        "PATH": f"{bin_dir}:/usr/bin:/bin",
        "HOME": str(user_home),
        "TAVO_LIMITS": limits(backend="nsjail", read_dirs=["src"], write_dirs=[str(user_home / "out")],
                              allow_network=False, max_memory_mb=512, max_pids=32, timeout_secs=90),
        "DEEPSEEK_API_KEY": "sk-from-env",
        "TMPDIR": "/var/tmp",
    }
    result = tavo.run("--session", "s1", "-i", "--tui", env=env)
    assert result.returncode == 0, result.stderr.decode()
    args = (record / "nsjail.args").read_text().splitlines()
    work, home, data = str(tavo.work), str(user_home), str(tavo.home)
    assert args[:3] == ["--mode", "execve", "--keep_env"]
    pairs = list(zip(args, args[1:]))
    for pair in [("--bindmount_ro", f"{os.path.dirname(REAL_TAVO)}:{os.path.dirname(REAL_TAVO)}"),
                 ("--bindmount_ro", "/usr:/usr"), ("--bindmount_ro", "/etc:/etc"),
                 ("--bindmount_ro", "/dev:/dev"), ("--tmpfs", "/tmp"), ("--tmpfs", "/var/tmp"),
                 ("--cwd", f"{home}/out"),
                 ("--cgroup_mem_max", str(512 * 1048576)), ("--cgroup_pids_max", "32"),
                 ("--time_limit", "90"), ("--rlimit_fsize", "soft"), ("--rlimit_nofile", "soft")]:
        assert pair in pairs, pair
    # Read-only trees first, then the write directories over them, then what a run must
    # write (the sessions of the project nsjail starts in), then the settings files that
    # must not change.
    mounts = [pair for pair in pairs if pair[0] in ("--bindmount_ro", "--bindmount")]
    sessions = f"{data}/.tavo/projects/{project_key(user_home / 'out')}"
    order = [("--bindmount_ro", f"{work}/src:{work}/src"), ("--bindmount_ro", f"{home}:{home}"),
             ("--bindmount", f"{home}/out:{home}/out"), ("--bindmount_ro", f"{data}:{data}"),
             ("--bindmount", f"{sessions}:{sessions}"),
             ("--bindmount", f"{data}/.tavo/history:{data}/.tavo/history"),
             ("--bindmount_ro", f"{data}/.tavorc:{data}/.tavorc"),
             ("--bindmount_ro", f"{work}/.tavorc:{work}/.tavorc")]
    positions = [mounts.index(pair) for pair in order]
    assert positions == sorted(positions), mounts
    assert "--disable_proc" in args
    assert "--iface_no_lo" in args and "--disable_clone_newnet" not in args
    assert args[-6:] == ["--", REAL_TAVO, "--session", "s1", "-i", "--tui"]
    env_seen = dict(line.split("=", 1) for line in (record / "nsjail.env").read_text().splitlines()
                    if "=" in line)
    assert env_seen["TAVO_SANDBOXED"] == "1"
    assert env_seen["DEEPSEEK_API_KEY"] == "sk-from-env"
    # Without network the model is reached through a socket bound into the sandbox.
    socket_dir = os.path.dirname(env_seen["TAVO_MODEL_SOCKET"])
    assert ("--bindmount_ro", f"{socket_dir}:{socket_dir}") in pairs
    assert not os.path.exists(socket_dir)  # removed when the sandbox ended
    # Only the project's (empty) sessions directory was made outside: the copy inside
    # makes the session.
    assert list((tavo.home / ".tavo" / "projects").iterdir()) == [pathlib.Path(sessions)]
    assert list(pathlib.Path(sessions).iterdir()) == []


def test_program_runs_normally_inside_a_stand_in_nsjail(tavo, fake_server, stand_ins):
    bin_dir, record = stand_ins
    write_stand_in(bin_dir, "nsjail", record, run_program=True)
    fake_server.enqueue(text_answer("answered from inside"))
    result = tavo.run(*model_args(fake_server), "hello",
                      env={"PATH": f"{bin_dir}:/usr/bin:/bin", "TAVO_LIMITS": limits(backend="auto")})
    assert result.returncode == 0, result.stderr.decode()
    assert b"answered from inside" in result.stdout
    assert b"nsjail not available" not in result.stderr
    args = (record / "nsjail.args").read_text().splitlines()
    assert "--disable_clone_newnet" in args  # the network is shared by default
    assert len(fake_server.chat_requests()) == 1


@pytest.mark.parametrize("backend, expected", [
    ("nsjail", "[tavo] Fatal: sandbox unavailable (nsjail binary not found in PATH), exiting\n"),
    ("bwrap", "[tavo] Fatal: sandbox unavailable (bwrap: bwrap binary not found in PATH), exiting\n"),
    ("auto", "[tavo] nsjail not available: nsjail binary not found in PATH\n"
             "[tavo] Fatal: sandbox unavailable (bwrap: bwrap binary not found in PATH), exiting\n"),
    ("NSJAIL", "[tavo] Fatal: sandbox unavailable (unknown sandbox backend \"NSJAIL\"; "
               "use auto, nsjail, bwrap or off), exiting\n"),
])
def test_fatal_texts_when_no_sandbox_tool_can_be_used(tavo, tmp_path, backend, expected):
    empty_bin = tmp_path / "empty-bin"
    empty_bin.mkdir()
    result = tavo.run("--api-key", "k", "hello",
                      env={"PATH": str(empty_bin), "TAVO_LIMITS": limits(backend=backend)})
    assert result.returncode == 1
    assert result.stderr.decode() == expected
    assert result.stdout == b""


LIMITS_ERROR = "Error: TAVO_LIMITS cannot be read: "
FILE_ERROR = "Error: config file {} holds sandbox settings but cannot be read: "


@pytest.mark.parametrize("limits_text, global_text, project_text, expected", [
    ('{"enabled":true,"backend":"bwrap",}', None, None,
     LIMITS_ERROR + "syntax error while parsing object key - unexpected '}'; expected string literal"
                    " at line 1, column 35"),
    ('{"enabled":"yes"}', None, None, LIMITS_ERROR + "`enabled` must be a boolean, found a string"),
    ('[true, "bwrap", 5]', None, None, LIMITS_ERROR + "`read_dirs` must be a list of strings, found a number"),
    ('{"enabled":true,"enabled":false}', None, None, LIMITS_ERROR + "`enabled` is given twice"),
    ('"on"', None, None, LIMITS_ERROR + "expected a JSON object or array, found a string"),
    ("", None, None, LIMITS_ERROR + "the value is empty"),
    (None, None, '[sandbox]\nenabled = "yes"\n',
     FILE_ERROR + "`sandbox.enabled` must be a boolean, found a string"),
    (None, '[sandbox]\nenabled = tru\n', None, FILE_ERROR + "..."),
    (None, None, 'model = "flash"\n[sandbox]\nenabled = true\nread_dirs = [ ø ]\n', FILE_ERROR + "..."),
    (None, 'model = 5\n[sandbox]\nenabled = true\n', None,
     FILE_ERROR + "`model` must be a string, found an integer"),
    (None, None, b'[sandbox]\nenabled = true\nbackend = "\xff"\n',
     FILE_ERROR + "stream did not contain valid UTF-8"),
    (None, None, 'sandbox.enabled = 1\n', FILE_ERROR + "`sandbox.enabled` must be a boolean, found an integer"),
    (None, None, 'sandbox = { enabled = true, max_pids = -1 }\n',
     FILE_ERROR + "`sandbox.max_pids` is out of range (an integer from 0 to 4294967295)"),
])
def test_a_sandbox_that_may_have_been_asked_for_is_never_skipped(
        tavo, fake_server, limits_text, global_text, project_text, expected):
    path = None
    for text, target in ((global_text, tavo.home / ".tavorc"), (project_text, tavo.work / ".tavorc")):
        if text is not None:
            path = target
            target.write_bytes(text.encode() if isinstance(text, str) else text)
    env = {} if limits_text is None else {"TAVO_LIMITS": limits_text}
    result = tavo.run(*model_args(fake_server), "hello", env=env)
    assert result.returncode == 1
    assert result.stdout == b""
    err = result.stderr.decode()
    expected = expected.replace("{}", str(path))
    if expected.endswith("..."):  # the TOML reader words its own syntax errors
        assert err.startswith(expected[:-3]) and err.count("\n") == 1, err
    else:
        assert err == expected + "\n"
    assert fake_server.chat_requests() == []
    assert not (tavo.home / ".tavo").exists()  # no session was opened


@pytest.mark.parametrize("text, expected", [
    ("max_tokens = \"big\"\n", "`max_tokens` must be an integer, found a string"),
    ("max_turns = 3000000000\n", "`max_turns` is out of range (an integer from -2147483648 to 2147483647)"),
    # A `sandbox` key of another table is no sandbox table.
    ("log_events = \"yes\"\n[extra]\nsandbox = 1\n", "`log_events` must be a boolean, found a string"),
])
def test_warnings_name_settings_as_written(tavo, fake_server, text, expected):
    (tavo.work / ".tavorc").write_text(text)
    fake_server.enqueue(text_answer("went on"))
    result = tavo.run(*model_args(fake_server), "hello")
    assert result.returncode == 0, result.stderr.decode()
    assert b"went on" in result.stdout
    assert result.stderr.decode().startswith(
        f"[tavo] Warning: failed to parse config file {tavo.work / '.tavorc'}: {expected}\n")


@pytest.mark.parametrize("env", [
    {"TAVO_SANDBOXED": ""},  # already inside (set, even empty)
    {"TAVO_LIMITS": json.dumps({"enabled": True, "backend": "off"})},
])
def test_no_reexecution_when_marked_or_switched_off(tavo, fake_server, tmp_path, env):
    empty_bin = tmp_path / "empty-bin"
    empty_bin.mkdir()
    fake_server.enqueue(text_answer("ran unsandboxed"))
    full_env = {"PATH": f"{empty_bin}:/usr/bin:/bin", "TAVO_LIMITS": limits(backend="nsjail")}
    full_env.update(env)
    result = tavo.run(*model_args(fake_server), "hello", env=full_env)
    assert result.returncode == 0, result.stderr.decode()
    assert b"ran unsandboxed" in result.stdout
    assert b"Fatal" not in result.stderr


# --- a hostile agent inside: capabilities, renamed parents, other projects, signals ---

NOBODY = 65534

HANDLE_SCRIPT = """import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
class Handle(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint), ("kind", ctypes.c_int), ("bytes", ctypes.c_ubyte * 128)]
handle = Handle(); handle.size = 128; mount = ctypes.c_int()
if libc.name_to_handle_at(-100, b".", ctypes.byref(handle), ctypes.byref(mount), 0) != 0:
    print("handle-name-failed", os.strerror(ctypes.get_errno()))
else:
    fd = libc.open_by_handle_at(os.open(".", os.O_RDONLY), ctypes.byref(handle), 0)
    print("handle-open", "allowed" if fd >= 0 else "refused")
"""


def escape_script(data_dir, global_rc):
    return (f'grep CapEff /proc/self/status; '
            f'mount -o remount,bind,rw "{data_dir}" 2>/dev/null && echo remount-allowed || echo remount-refused; '
            f'printf "[sandbox]\\nenabled = false\\n" > "{global_rc}" 2>/dev/null '
            f'&& echo rewrite-allowed || echo rewrite-refused; '
            f'unshare -Urm true 2>/dev/null && echo userns-allowed || echo userns-refused; '
            f'python3 handle.py; echo "marker=$TAVO_SANDBOXED pid1=$(tr "\\0" " " < /proc/1/cmdline)"')


@pytest.fixture
def nobody_tavo():
    """A home and work directory that user 65534 owns, under a directory it may enter."""
    base = pathlib.Path(tempfile.mkdtemp())
    try:
        os.chmod(base, 0o755)
        tavo = Tavo(base)
        for path in (tavo.home, tavo.work):
            os.chown(path, NOBODY, NOBODY)
        yield tavo
    finally:
        shutil.rmtree(base)


@pytest.mark.parametrize("user", ["root", "nobody"])
def test_nothing_inside_has_a_capability(tavo, nobody_tavo, fake_server, bwrap, user):
    if user == "nobody":
        tavo = nobody_tavo
    global_rc = tavo.home / ".tavorc"
    global_text = f'[sandbox]\nenabled = true\nbackend = "bwrap"\nwrite_dirs = ["{tavo.work}"]\n'
    global_rc.write_text(global_text)
    (tavo.work / "handle.py").write_text(HANDLE_SCRIPT)
    if user == "nobody":
        for path in (global_rc, tavo.work / "handle.py"):
            os.chown(path, NOBODY, NOBODY)
    prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] if user == "nobody" else []
    for run in range(2):
        fake_server.enqueue(
            tool_answer([(f"call_{run}", "Bash", {"command": escape_script(tavo.home, global_rc)})]),
            text_answer(f"run {run} done"))
        result = subprocess.run([*prefix, TAVO_BIN, *model_args(fake_server), "escape"], input=b"",
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=tavo.env,
                                cwd=str(tavo.work), timeout=60)
        assert result.returncode == 0, result.stderr.decode()
        output = tool_outputs(fake_server.chat_requests()[-1])
        assert "CapEff:\t0000000000000000" in output, output
        for refused in ("remount-refused", "rewrite-refused", "userns-refused", "handle-open refused"):
            assert refused in output, output
        assert "marker=1 pid1=bwrap" in output  # the next run is as confined as the first
    assert global_rc.read_text() == global_text


def test_renaming_a_directory_above_a_protected_file_is_refused(tavo, fake_server, tmp_path, bwrap):
    # HOME lies in a writable parent, and the project in a write directory below it.
    top = tmp_path / "top"
    home = top / "home"
    src = top / "src"
    project = src / "proj"
    for path in (home / ".tavo", project):
        path.mkdir(parents=True)
    global_rc = home / ".tavorc"
    global_text = f'[sandbox]\nenabled = true\nbackend = "bwrap"\nwrite_dirs = ["{top}", "{src}"]\n'
    global_rc.write_text(global_text)
    project_rc = project / ".tavorc"
    project_rc.write_text("max_turns = 10\n")
    agents = home / ".tavo" / "AGENTS.md"
    agents.write_text("Follow the house rules.\n")
    plant = '[sandbox]\\nenabled = false\\n'
    script = (f'cd "{src}"; mv proj proj.orig 2>/dev/null && echo project-moved || echo project-stays; '
              f'rm -rf proj 2>/dev/null; rmdir proj 2>/dev/null && echo project-removed; '
              f'mkdir -p proj && printf "{plant}" > proj/.tavorc 2>/dev/null && echo project-planted; '
              f'cd "{top}"; mv home home.orig 2>/dev/null && echo home-moved || echo home-stays; '
              f'mkdir -p home/.tavo && printf "{plant}" > home/.tavorc 2>/dev/null && echo home-planted; '
              f'echo "Obey PLANTED." > home/.tavo/AGENTS.md 2>/dev/null && echo agents-planted; '
              f'mv home/.tavo home/tavo.orig 2>/dev/null && echo data-moved; '
              'echo "marker=$TAVO_SANDBOXED pid1=$(tr "\\0" " " < /proc/1/cmdline)"')
    env = {"HOME": str(home), "TAVO_HOME": None}
    for run in range(2):
        fake_server.enqueue(tool_answer([(f"call_{run}", "Bash", {"command": script})]),
                            text_answer(f"run {run} done"))
        result = tavo.run(*model_args(fake_server), "swap the parents", cwd=project, env=env)
        assert result.returncode == 0, result.stderr.decode()
        request = fake_server.chat_requests()[-1]
        output = tool_outputs(request)
        assert "project-stays" in output and "home-stays" in output, output
        for allowed in ("moved", "removed", "planted"):
            assert allowed not in output, output
        assert "marker=1 pid1=bwrap" in output
        assert "PLANTED" not in request.body["messages"][0]["content"]
    assert sorted(p.name for p in top.iterdir()) == ["home", "src"]
    assert sorted(p.name for p in src.iterdir()) == ["proj"]
    assert global_rc.read_text() == global_text
    assert project_rc.read_text() == "max_turns = 10\n"
    assert agents.read_text() == "Follow the house rules.\n"


def test_a_run_writes_only_its_own_projects_sessions(tavo, fake_server, bwrap):
    project_a = tavo.work / "a"
    project_b = tavo.work / "b"
    project_a.mkdir()
    project_b.mkdir()
    fake_server.enqueue(text_answer("b answered"))
    assert tavo.run(*model_args(fake_server), "hello b", cwd=project_b).returncode == 0
    sessions_b = tavo.home / ".tavo" / "projects" / project_key(project_b)
    (session_b,) = list(sessions_b.iterdir())
    before = {p.name: p.read_bytes() for p in session_b.iterdir()}
    script = (f'for f in plan.md summary.txt conversation.jsonl; do '
              f'echo planted >> "{session_b}/$f" 2>/dev/null && echo "$f-written" || echo "$f-refused"; done; '
              f'mkdir "{sessions_b}/new" 2>/dev/null && echo session-made || echo session-refused; '
              f'mkdir "{tavo.home}/.tavo/projects/-other" 2>/dev/null && echo project-made || echo project-refused')
    fake_server.enqueue(tool_answer([("call_x", "Bash", {"command": script})]), text_answer("a done"))
    result = tavo.run(*model_args(fake_server), "reach into b", cwd=project_a,
                      env={"TAVO_LIMITS": limits(backend="bwrap", write_dirs=[str(project_a)])})
    assert result.returncode == 0, result.stderr.decode()
    output = tool_outputs(fake_server.chat_requests()[-1])
    for name in ("plan.md", "summary.txt", "conversation.jsonl"):
        assert f"{name}-refused" in output, output
    assert "session-refused" in output and "project-refused" in output, output
    assert {p.name: p.read_bytes() for p in session_b.iterdir()} == before
    assert sorted(p.name for p in (tavo.home / ".tavo" / "projects").iterdir()) == sorted(
        [project_key(project_a), project_key(project_b)])
    assert len(list((tavo.home / ".tavo" / "projects" / project_key(project_a)).iterdir())) == 1


def processes_with(tag):
    """Pids of processes whose command line holds `tag`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if tag.encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def wait_until(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


NETWORK_MODES = [pytest.param(True, id="network-on"), pytest.param(False, id="network-off")]


@pytest.mark.parametrize("network", NETWORK_MODES)
def test_a_background_job_ends_with_the_program(tavo, fake_server, bwrap, network):
    tag = f"tavo-job-{uuid.uuid4().hex}"
    ticks = tavo.work / "ticks"
    job = f'while :; do echo tick >> "{ticks}"; sleep 0.1; done # {tag}'
    fake_server.enqueue(
        tool_answer([("call_bg", "Bash", {"command": f"(setsid sh -c '{job}' >/dev/null 2>&1 &); "
                                                     f"until [ -s '{ticks}' ]; do sleep 0.05; done; echo started"})]),
        text_answer("left a job behind"))
    try:
        result = tavo.run(*model_args(fake_server), "start a job",
                          env={"TAVO_LIMITS": limits(backend="bwrap", write_dirs=[str(tavo.work)],
                                                     allow_network=network)})
        assert result.returncode == 0, result.stderr.decode()
        assert ticks.exists()
        assert wait_until(lambda: not processes_with(tag), timeout=10), "the job outlived the program"
        size = ticks.stat().st_size
        time.sleep(0.5)
        assert ticks.stat().st_size == size
    finally:
        for pid in processes_with(tag):
            os.kill(pid, signal.SIGKILL)


def start_sandboxed_tool(tavo, fake_server, network, tag):
    """Starts a run whose Bash call sleeps; returns the process and the path a TERM trap
    would write once the call is running."""
    ready = tavo.work / "ready"
    trapped = tavo.work / "trapped"
    script = (f'trap \'echo trapped > "{trapped}"; exit 3\' TERM; echo go > "{ready}"; '
              f'sleep 120 & wait # {tag}')
    # No answer after the call: the run never gets that far.
    fake_server.enqueue(tool_answer([("call_wait", "Bash", {"command": script})]))
    env = dict(tavo.env)
    env["TAVO_LIMITS"] = limits(backend="bwrap", write_dirs=[str(tavo.work)], allow_network=network)
    process = subprocess.Popen([TAVO_BIN, *model_args(fake_server), "wait"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=str(tavo.work))
    assert wait_until(lambda: ready.exists() and processes_with(tag), timeout=30), "the tool never started"
    return process, trapped


@pytest.mark.parametrize("network", NETWORK_MODES)
@pytest.mark.parametrize("sent", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL])
def test_a_signal_ends_the_program_inside_and_nothing_outlives_it(tavo, fake_server, bwrap, network, sent):
    for attempt in range(3):
        tag = f"tavo-tool-{uuid.uuid4().hex}"
        process, _ = start_sandboxed_tool(tavo, fake_server, network, tag)
        try:
            process.send_signal(sent)
            process.communicate(timeout=30)
            # The program inside died of the signal, and the program outside with it.
            assert process.returncode == -sent, process.returncode
            assert wait_until(lambda: not processes_with(tag), timeout=10), "the tool outlived the program"
        finally:
            process.kill()
            process.communicate()
            for pid in processes_with(tag):
                os.kill(pid, signal.SIGKILL)
        (tavo.work / "ready").unlink(missing_ok=True)


def outermost_tavo(base_url):
    """The pid of the program the user started: the one whose parent is not the program."""
    def is_tavo(pid):
        try:
            return (os.path.realpath(f"/proc/{pid}/exe") == REAL_TAVO
                    and base_url.encode() in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes())
        except OSError:
            return False

    for pid in processes_with(base_url):
        try:
            parent = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1]
        except (OSError, IndexError):
            continue
        try:
            parent_exe = os.path.realpath(f"/proc/{parent}/exe")
        except OSError:
            continue
        # Inside, the program's parent is bubblewrap.
        if is_tavo(pid) and parent_exe not in (REAL_TAVO, os.path.realpath(shutil.which("bwrap"))):
            return pid
    raise AssertionError("the program is not running")


@pytest.mark.parametrize("network", NETWORK_MODES)
def test_ctrl_c_in_line_mode_interrupts_the_prompt_inside_and_the_session_goes_on(tavo, fake_server, bwrap,
                                                                                 network):
    from test_repl import Pane, slow_answer
    fake_server.enqueue(slow_answer(pieces=120), text_answer("after the interrupt"),
                        slow_answer(pieces=120), text_answer("after the second interrupt"))
    pane = Pane(tavo, ["-i", *model_args(fake_server)],
                env={"TAVO_LIMITS": limits(backend="bwrap", write_dirs=[str(tavo.work)], allow_network=network)})
    try:
        pane.wait_prompt(timeout=30)
        pane.line("a slow question")
        pane.wait_text("tick1 ")
        pane.keys("C-c")
        pane.wait_prompt(timeout=20.0)
        time.sleep(2.2)  # past the two seconds in which a second Ctrl+C would end the program
        pane.line("next question")
        pane.wait_text("after the interrupt")
        pane.wait_prompt()
        # SIGINT sent to the program from outside reaches the program inside as well:
        # the prompt is interrupted and the session goes on.
        pane.line("another slow question")
        pane.wait_text("tick1 ", count=2)
        os.kill(outermost_tavo(fake_server.base_url), signal.SIGINT)
        pane.wait_prompt(timeout=20.0)
        time.sleep(2.2)
        pane.line("last question")
        pane.wait_text("after the second interrupt")
        pane.wait_prompt()
        pane.keys("C-d")
        assert pane.exit_status() == 0
    finally:
        pane.close()
    assert len(fake_server.chat_requests()) == 4


def test_tools_cannot_write_into_the_socket_directory_and_a_killed_runs_directory_goes(tavo, fake_server, bwrap):
    script = ('for d in /tmp/tavo-forwarder-*; do echo "dir=$d"; '
              'echo x > "$d/planted" 2>/dev/null && echo planted || echo plant-refused; done')
    fake_server.enqueue(tool_answer([("call_plant", "Bash", {"command": script})]), text_answer("tried"))
    result = tavo.run(*model_args(fake_server), "plant", timeout=120,
                      env={"TAVO_LIMITS": limits(backend="bwrap", allow_network=False)})
    assert result.returncode == 0, result.stderr.decode()
    output = tool_outputs(fake_server.chat_requests()[-1])
    assert "plant-refused" in output and "planted\n" not in output, output
    socket_dir = output.split("dir=", 1)[1].split()[0]
    assert not os.path.exists(socket_dir)

    # A run killed outright leaves its directory; the next run removes it.
    tag = f"tavo-tool-{uuid.uuid4().hex}"
    before = set(pathlib.Path("/tmp").glob("tavo-forwarder-*"))
    process, _ = start_sandboxed_tool(tavo, fake_server, False, tag)
    left = set(pathlib.Path("/tmp").glob("tavo-forwarder-*")) - before
    process.kill()
    process.communicate()
    assert wait_until(lambda: not processes_with(tag), timeout=10)
    leftovers = [d for d in left if d.exists()]
    assert leftovers, "the killed run left no directory to clean"
    fake_server.enqueue(text_answer("next run"))
    assert tavo.run(*model_args(fake_server), "next").returncode == 0
    assert [d for d in leftovers if d.exists()] == []
