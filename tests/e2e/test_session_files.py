"""The session's own files from outside: what is not a regular file in their place (a
FIFO, a symbolic link to a file elsewhere) ends the run with an error naming the file
instead of hanging or writing through the link; --continue never resumes a sub-agent's
session; session names with control characters are refused; stats.json is replaced
whole, never rewritten in place."""
import json
import os
import pathlib
import resource
import signal
import stat
import subprocess

import pytest

from conftest import TAVO_BIN
from fake_server import text_answer, tool_answer
from helpers import (RESUME_PREFIX, RESUME_SUFFIX, conversation, json_rpc, model_args, run_prompt, session_dir,
                     session_dirs)
from test_faults_files import run_as_nobody, unprivileged_tavo  # noqa: F401 (fixture)

NOT_REGULAR = "not a regular file"
# Far above the time a refused run takes; a run that waits on a FIFO never ends.
HANG_TIMEOUT = 30
SESSION = "kept"
SESSION_FILES = ["conversation.jsonl", "events.jsonl", "stats.json", "summary.txt", "plan.md", "plan.draft"]
# How the later run picks the session: by name, or as the newest one.
CHOICES = {"session": ["--session", SESSION], "continue": ["--continue"]}
PRECIOUS = "line one\nhalf a li"


def first_run(tavo, server) -> pathlib.Path:
    """A finished session named SESSION, the only one of the project."""
    server.enqueue(text_answer("first answer"))
    run_prompt(tavo, server, "first", "--session", SESSION)
    return session_dir(tavo)


def later_run(tavo, server, choice):
    """A second run that must refuse the session; it may not wait on anything."""
    before = len(server.chat_requests())
    result = tavo.run(*model_args(server), *CHOICES[choice], "second", timeout=HANG_TIMEOUT)
    assert result.returncode == 1, result.stderr
    assert len(server.chat_requests()) == before, "the refused session still sent a request"
    return result.stderr.decode()


# --- what is not a regular file never hangs a run ------------------------------------------

@pytest.mark.parametrize("choice", sorted(CHOICES))
@pytest.mark.parametrize("name", ["conversation.jsonl", "events.jsonl", "stats.json"])
def test_a_fifo_in_place_of_a_session_file_ends_the_run_naming_it(tavo, fake_server, name, choice):
    session = first_run(tavo, fake_server)
    fifo = session / name
    fifo.unlink()
    os.mkfifo(fifo)
    stderr = later_run(tavo, fake_server, choice)
    assert stderr == f"Error: cannot open {fifo}: {NOT_REGULAR}\n"
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


# --- session files are never followed through links ----------------------------------------

@pytest.mark.parametrize("choice", sorted(CHOICES))
@pytest.mark.parametrize("name", SESSION_FILES)
def test_a_link_in_place_of_a_session_file_is_neither_cut_nor_written(tavo, fake_server, name, choice):
    session = first_run(tavo, fake_server)
    outside = tavo.home.parent / "outside.txt"  # beyond the session and the workspace
    outside.write_text(PRECIOUS)
    link = session / name
    link.unlink()
    link.symlink_to(outside)
    stderr = later_run(tavo, fake_server, choice)
    assert stderr == f"Error: cannot open {link}: {NOT_REGULAR}\n"
    assert outside.read_text() == PRECIOUS
    assert link.is_symlink()


def test_a_link_a_tool_puts_in_place_of_the_plan_draft_is_not_read_through(tavo, fake_server):
    """The session directory is the tools' to write too: a link made during the run, where
    the plan draft goes, must not bring the file behind it into the plan or the requests."""
    session = first_run(tavo, fake_server)
    outside = tavo.home.parent / "outside.txt"
    outside.write_text("text from outside the session\n")
    draft = session / "plan.draft"
    fake_server.enqueue(tool_answer([("b1", "Bash", {"command": f"rm -f '{draft}' && ln -s '{outside}' '{draft}'"})]))
    fake_server.enqueue(tool_answer([("p1", "PlanConfirm", {})]))
    fake_server.enqueue(text_answer("done"))
    tavo.run(*model_args(fake_server), "--session", SESSION, "go", timeout=HANG_TIMEOUT)
    assert draft.is_symlink(), "the tool's link was not made"
    assert "outside" not in (session / "plan.md").read_text()
    for request in fake_server.chat_requests():
        assert "text from outside" not in json.dumps(request.body)


# --- --continue resumes the user's session, never a sub-agent's ---------------------------

def test_continue_never_resumes_a_sub_agent_session(tavo, fake_server):
    user = first_run(tavo, fake_server)
    # What a kill while a sub-agent streamed leaves behind: its session is the newest.
    sub = user.parent / "sub_20991231-235959-0a1b"
    sub.mkdir()
    sub_lines = '{"content":"sub task","role":"user"}\n'
    (sub / "conversation.jsonl").write_text(sub_lines)
    (sub / "events.jsonl").write_text('{"content":"sub task","type":"user_input"}\n')
    future = os.stat(user / "events.jsonl").st_mtime + 3600
    for path in (sub, sub / "events.jsonl"):
        os.utime(path, (future, future))
    fake_server.enqueue(text_answer("second answer"))
    result = run_prompt(tavo, fake_server, "second", "--continue")
    assert result.stderr.decode().endswith(RESUME_PREFIX + SESSION + RESUME_SUFFIX)
    assert [m["content"] for m in conversation(user) if m["role"] == "user"] == ["first", "second"]
    assert (sub / "conversation.jsonl").read_text() == sub_lines
    assert session_dirs(tavo) == sorted([user, sub])


# --- session names are printable ----------------------------------------------------------

CONTROL_NAMES = [  # (name, as the error shows it)
    ("x\ny", "x\\ny"),
    ("tab\there", "tab\\there"),
    ("\x1b[2Jclear", "\\u001b[2Jclear"),
    ("del\x7f", "del\\u007f"),
    ("c1\u009b", "c1\\u009b"),
    ("nel\u0085", "nel\\u0085"),
]


@pytest.mark.parametrize("name,shown", CONTROL_NAMES)
def test_a_session_name_with_a_control_character_is_refused(tavo, fake_server, name, shown):
    expected = f"Error: invalid session name: {shown}\n"
    result = tavo.run(*model_args(fake_server), "--session", name, "hi")
    assert result.returncode == 1
    assert result.stderr.decode() == expected
    rpc = json_rpc(tavo, fake_server, {"prompt": "hi", "session_id": name}, status=1)
    assert rpc.stderr.decode() == expected
    assert fake_server.requests == []
    assert not (tavo.home / ".tavo" / "projects").exists()


# --- stats.json is replaced whole ---------------------------------------------------------

def stats_file(session: pathlib.Path):
    path = session / "stats.json"
    return path.read_bytes(), os.stat(path).st_ino


def test_each_run_replaces_stats_json_with_a_new_file(tavo, fake_server):
    session = first_run(tavo, fake_server)
    for turns, prompt in enumerate(("second", "third"), start=2):
        # Held open, the old file keeps its inode, so the new one cannot get its number.
        with open(session / "stats.json", "rb") as held:
            old_text = held.read()
            fake_server.enqueue(text_answer("answer"))
            run_prompt(tavo, fake_server, prompt, "--session", SESSION)
            assert os.stat(session / "stats.json").st_ino != os.fstat(held.fileno()).st_ino, "written in place"
            held.seek(0)
            assert held.read() == old_text
        assert json.loads((session / "stats.json").read_text())["current_turn_count"] == turns


def test_a_save_under_a_file_size_limit_leaves_stats_json_whole(tavo, fake_server):
    session = first_run(tavo, fake_server)
    before = stats_file(session)
    limit = len(before[0]) - 1  # the new text cannot be written whole

    def capped():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a short write instead of death

    fake_server.enqueue(text_answer("second answer"))
    result = subprocess.run([TAVO_BIN, *model_args(fake_server), "--session", SESSION, "second"],
                            input=b"", stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=tavo.env,
                            cwd=str(tavo.work), timeout=60, preexec_fn=capped)
    assert result.returncode in (0, 1), result.stderr
    assert stats_file(session) == before
    assert [p.name for p in session.iterdir() if p.name.startswith(".")] == []


def test_a_save_in_a_read_only_session_directory_leaves_stats_json_whole(unprivileged_tavo, fake_server):
    tavo = unprivileged_tavo
    fake_server.enqueue(text_answer("first answer"))
    assert run_as_nobody(tavo, fake_server, "--session", SESSION, "first").returncode == 0
    session = session_dir(tavo)
    before = stats_file(session)
    os.chmod(session, 0o555)  # the files stay writable; no new file can be made beside them
    try:
        fake_server.enqueue(text_answer("second answer"))
        result = run_as_nobody(tavo, fake_server, "--session", SESSION, "second")
        assert result.returncode == 0, result.stderr
        assert [m["content"] for m in conversation(session) if m["role"] == "user"] == ["first", "second"]
        assert stats_file(session) == before
    finally:
        os.chmod(session, 0o755)
