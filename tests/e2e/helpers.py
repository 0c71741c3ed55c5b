"""Helpers shared by the whole-program tests: running a prompt against the scripted
server and reading back the session files it left behind."""
from __future__ import annotations

import contextlib
import json
import pathlib
import socket
from typing import Optional

ESC = "\x1b"
RESUME_PREFIX = ESC + "[90mResume with: --session "
RESUME_SUFFIX = "  or  --continue" + ESC + "[0m\n"
TURN_END_LINE = b'{"type":"turn_end","status":"ok"}\n'


def model_args(server, *extra) -> list:
    """The options that point the program at the scripted server."""
    return ["--base-url", server.base_url, "--api-key", "k", *extra]


def check_status(result, status):
    """Fails unless the run ended with `status` (None: any status is the test's business)."""
    if status is not None:
        assert result.returncode == status, (
            f"exit status {result.returncode}, expected {status} (pass status= for another one)\n"
            f"stderr: {result.stderr.decode(errors='replace')}")
    return result


def run_prompt(tavo, server, prompt: Optional[str], *extra, input=None, env=None, timeout=60, status=0):
    """One-shot run of `prompt` (None: no prompt argument, so standard input is read),
    expected to end with `status`."""
    args = model_args(server, *extra)
    if prompt is not None:
        args.append(prompt)
    return check_status(tavo.run(*args, input=input, env=env, timeout=timeout), status)


def json_rpc(tavo, server, request, *extra, env=None, timeout=60, status=0):
    """A JSON-RPC run: `request` (an object, or its raw text) on standard input."""
    data = request if isinstance(request, bytes) else (
        request.encode() if isinstance(request, str) else json.dumps(request).encode())
    return check_status(tavo.run(*model_args(server, "--json-rpc", *extra), input=data, env=env, timeout=timeout),
                        status)


@contextlib.contextmanager
def refusing_port():
    """A loopback port that refuses connections: bound but not listening, and kept bound
    for the whole block so that no other process can take it meanwhile."""
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        yield holder.getsockname()[1]


def session_dirs(tavo) -> list:
    """The session directories of the run's single project, sorted by name."""
    return sorted(p for p in tavo.project_dir().iterdir() if p.is_dir())


def session_dir(tavo) -> pathlib.Path:
    """The only session directory of the project."""
    dirs = session_dirs(tavo)
    assert len(dirs) == 1, dirs
    return dirs[0]


def read_jsonl(path: pathlib.Path) -> list:
    """Every line of a JSONL file parsed; a line that is not JSON fails the test."""
    text = path.read_text(encoding="utf-8")
    assert text == "" or text.endswith("\n"), f"{path} does not end with a line feed"
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def events(session: pathlib.Path) -> list:
    return read_jsonl(session / "events.jsonl")


def conversation(session: pathlib.Path) -> list:
    return read_jsonl(session / "conversation.jsonl")


def stats(session: pathlib.Path) -> dict:
    return json.loads((session / "stats.json").read_text(encoding="utf-8"))


def of_type(evs: list, kind: str) -> list:
    return [e for e in evs if e.get("type") == kind]


def types(evs: list) -> list:
    return [e.get("type") for e in evs]


def tracking(evs: list) -> dict:
    """The single "turn_tracking" event of a one-prompt session."""
    found = of_type(evs, "turn_tracking")
    assert len(found) == 1, found
    return found[0]


def tool_results(message: dict) -> list:
    """(tool_use_id, content) of each tool_result block of a user message."""
    assert message["role"] == "user" and isinstance(message["content"], list), message
    return [(b["tool_use_id"], b["content"]) for b in message["content"] if b.get("type") == "tool_result"]


def tool_result_messages(conv: list) -> list:
    return [m for m in conv if m["role"] == "user" and isinstance(m["content"], list)]


def last_request_messages(server) -> list:
    """The message list of the newest chat request (the system prompt first)."""
    return server.chat_requests()[-1].body["messages"]


def tool_messages_of_request(request) -> list:
    """(tool_call_id, content) of every tool message of a recorded request body."""
    return [(m.get("tool_call_id"), m.get("content")) for m in request.body["messages"] if m.get("role") == "tool"]


def info(text: str) -> str:
    """A notice as the console sink writes it on standard error."""
    return f"{ESC}[36m{text}{ESC}[0m\n"


def error(text: str) -> str:
    """An error as the console sink writes it on standard error."""
    return f"{ESC}[31mError: {text}{ESC}[0m\n"


def resume_line(session_name: str) -> str:
    return f"{RESUME_PREFIX}{session_name}{RESUME_SUFFIX}"


def strip_titles(stderr: str) -> str:
    """Standard error without the window-title sequences of the status reports."""
    out = []
    i = 0
    while True:
        j = stderr.find(ESC + "]0;", i)
        if j < 0:
            out.append(stderr[i:])
            return "".join(out)
        out.append(stderr[i:j])
        k = stderr.find("\x07", j)
        assert k >= 0, "unterminated window title"
        i = k + 1


def titles(stderr: str) -> list:
    """The texts of the window-title sequences on standard error, in order."""
    out = []
    i = 0
    while True:
        j = stderr.find(ESC + "]0;", i)
        if j < 0:
            return out
        k = stderr.find("\x07", j)
        out.append(stderr[j + 3 : k])
        i = k + 1


def canonical(obj) -> str:
    """Compact JSON with sorted keys, as the program writes its event and message lines."""
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def assert_canonical_lines(path: pathlib.Path) -> None:
    """Every line of a JSONL file is compact JSON with its keys in sorted order."""
    for line in path.read_text(encoding="utf-8").splitlines():
        assert line == canonical(json.loads(line)), line
