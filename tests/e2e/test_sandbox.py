"""Re-execution inside a sandbox: bubblewrap for real (the program runs inside and writes
only where allowed), nsjail through a stand-in on PATH that records how it was called,
and the fatal texts when no sandbox tool can be used."""
import json
import os
import pathlib
import shutil
import subprocess
import uuid

import pytest

from conftest import TAVO_BIN
from fake_server import text_answer, tool_answer

REAL_TAVO = os.path.realpath(TAVO_BIN)


def bwrap_problem():
    """Why bubblewrap cannot be used here, or None when it can create its namespaces."""
    bwrap = shutil.which("bwrap")
    if bwrap is None:
        return "bwrap is not installed"
    probe = subprocess.run(
        [bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid",
         "--unshare-ipc", "--unshare-uts", "--", "/bin/true"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        return "bwrap cannot create namespaces on this machine: " + probe.stderr.decode(errors="replace").strip()
    return None


def limits(**settings):
    return json.dumps({"enabled": True, **settings})


def server_args(fake_server):
    return ["--base-url", fake_server.base_url, "--api-key", "test-key"]


def tool_results(request):
    """Tool-result contents of a chat request, by call id."""
    results = {}
    for message in request.body["messages"]:
        if message.get("role") == "tool":
            results[message.get("tool_call_id")] = message.get("content")
    return results


@pytest.mark.skipif(bwrap_problem() is not None, reason=str(bwrap_problem()))
def test_bwrap_runs_the_program_inside_and_confines_its_writes(tavo, fake_server, tmp_path):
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
    result = tavo.run(*server_args(fake_server), "check the sandbox",
                      env={"HOME": str(real_home),
                           "TAVO_LIMITS": limits(backend="bwrap", write_dirs=[str(out_dir)])})
    assert result.returncode == 0, result.stderr.decode()
    assert b"all checked" in result.stdout

    requests = fake_server.chat_requests()
    assert len(requests) == 2
    results = tool_results(requests[1])
    bash_output = json.dumps(results)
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


@pytest.mark.skipif(bwrap_problem() is not None, reason=str(bwrap_problem()))
def test_bwrap_without_network_cannot_reach_the_model(tavo, fake_server):
    result = tavo.run(*server_args(fake_server), "hello",
                      env={"TAVO_LIMITS": limits(backend="bwrap", allow_network=False)}, timeout=120)
    assert fake_server.chat_requests() == []
    assert b"never seen" not in result.stdout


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


def test_nsjail_command_line_from_a_stand_in(tavo, fake_server, stand_ins):
    bin_dir, record = stand_ins
    write_stand_in(bin_dir, "nsjail", record, run_program=False)
    (tavo.work / "src").mkdir()
    env = {
        "PATH": f"{bin_dir}:/usr/bin:/bin",
        "TAVO_LIMITS": limits(backend="nsjail", read_dirs=["src"], allow_network=False,
                              max_memory_mb=512, max_pids=32, timeout_secs=90),
        "DEEPSEEK_API_KEY": "sk-from-env",
        "TMPDIR": "/var/tmp",
    }
    result = tavo.run("--session", "s1", "-i", "--tui", env=env)
    assert result.returncode == 0, result.stderr.decode()
    args = (record / "nsjail.args").read_text().splitlines()
    work, home = str(tavo.work), str(tavo.home)
    assert args[:3] == ["--mode", "execve", "--keep_env"]
    pairs = list(zip(args, args[1:]))
    for pair in [("--bindmount_ro", f"{os.path.dirname(REAL_TAVO)}:{os.path.dirname(REAL_TAVO)}"),
                 ("--bindmount_ro", "/usr:/usr"), ("--bindmount_ro", "/etc:/etc"),
                 ("--bindmount_ro", "/dev:/dev"), ("--tmpfs", "/tmp"), ("--tmpfs", "/var/tmp"),
                 ("--bindmount_ro", f"{work}/src:{work}/src"), ("--bindmount_ro", f"{home}:{home}"),
                 ("--bindmount", f"{home}:{home}"), ("--cwd", f"{work}/src"),
                 ("--cgroup_mem_max", str(512 * 1048576)), ("--cgroup_pids_max", "32"),
                 ("--time_limit", "90"), ("--rlimit_fsize", "soft"), ("--rlimit_nofile", "soft")]:
        assert pair in pairs, pair
    assert "--disable_proc" in args
    assert "--iface_no_lo" in args and "--disable_clone_newnet" not in args
    assert args[-6:] == ["--", REAL_TAVO, "--session", "s1", "-i", "--tui"]
    env_seen = (record / "nsjail.env").read_text().splitlines()
    assert "TAVO_SANDBOXED=1" in env_seen
    assert "DEEPSEEK_API_KEY=sk-from-env" in env_seen
    # Nothing of the session was made outside: the copy inside does that.
    assert not (tavo.home / ".tavo" / "projects").exists()


def test_program_runs_normally_inside_a_stand_in_nsjail(tavo, fake_server, stand_ins):
    bin_dir, record = stand_ins
    write_stand_in(bin_dir, "nsjail", record, run_program=True)
    fake_server.enqueue(text_answer("answered from inside"))
    result = tavo.run(*server_args(fake_server), "hello",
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
    ("NSJAIL", "[tavo] Fatal: sandbox unavailable (no Linux sandbox backend available "
               "(tried nsjail, bwrap)), exiting\n"),
])
def test_fatal_texts_when_no_sandbox_tool_can_be_used(tavo, tmp_path, backend, expected):
    empty_bin = tmp_path / "empty-bin"
    empty_bin.mkdir()
    result = tavo.run("--api-key", "k", "hello",
                      env={"PATH": str(empty_bin), "TAVO_LIMITS": limits(backend=backend)})
    assert result.returncode == 1
    assert result.stderr.decode() == expected
    assert result.stdout == b""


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
    result = tavo.run(*server_args(fake_server), "hello", env=full_env)
    assert result.returncode == 0, result.stderr.decode()
    assert b"ran unsandboxed" in result.stdout
    assert b"Fatal" not in result.stderr
