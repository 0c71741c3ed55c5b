"""How a run ends as seen from outside: exit statuses, the JSON-RPC closing line, and
what the program leaves behind when it is interrupted or ends."""
import pytest

from fake_server import DONE, StatusResponse, error_chunk, sse, text_answer, text_delta
from helpers import json_rpc, model_args, run_prompt

TURN_END_OK = b'{"type":"turn_end","status":"ok"}\n'
TURN_END_ERROR = b'{"type":"turn_end","status":"error"}\n'


# ---- exit statuses --------------------------------------------------------------------------

# name: (scripted answers, extra options); every one of these prompts does not finish.
UNFINISHED = {
    "401": ([StatusResponse(401, "bad key")], []),
    "404": ([StatusResponse(404, "not found")], []),
    "429 after retries": ([StatusResponse(429, "slow down", {"Retry-After": "0"})] * 3, []),
    "500 after retries": ([StatusResponse(500, "boom")] * 3, []),
    "503 after retries": ([StatusResponse(503, "busy")] * 3, []),
    "error inside the stream": ([sse(text_delta("par"), error_chunk("upstream failed"), DONE)], []),
    "answer cut mid-stream": ([sse(text_delta("partial"), cut=True)], []),
    "stop: length": ([text_answer("cut", finish="length")], []),
    "max turns 0": ([], ["--max-turns", "0"]),
    "missing mission file": ([], ["--mission", "no-such-mission.md"]),
}


@pytest.mark.parametrize("name", list(UNFINISHED))
def test_a_prompt_that_did_not_finish_ends_one_shot_with_status_1(tavo, fake_server, name):
    answers, extra = UNFINISHED[name]
    fake_server.enqueue(*answers)
    result = run_prompt(tavo, fake_server, "go", *extra, status=1)
    # It is still a normal end of the run, not an error of the program itself.
    assert b"Resume with: --session " in result.stderr
    assert not result.stderr.startswith(b"Error: ")


def test_an_unknown_host_ends_one_shot_with_status_1(tavo):
    result = tavo.run("--base-url", "http://no-such-host.invalid", "--api-key", "k", "go")
    assert result.returncode == 1
    assert b"Resume with: --session " in result.stderr


@pytest.mark.parametrize("mode", ["human", "stream-json", "json-rpc", "line"])
@pytest.mark.parametrize("finished", [True, False])
def test_status_and_closing_line_follow_the_prompt_in_every_mode(tavo, fake_server, mode, finished):
    fake_server.enqueue(text_answer("ok") if finished else StatusResponse(401, "bad key"))
    if mode == "json-rpc":
        result = json_rpc(tavo, fake_server, {"prompt": "go"}, status=None)
    elif mode == "line":
        result = tavo.run(*model_args(fake_server, "-i"), input=b"go\n")
    else:
        result = run_prompt(tavo, fake_server, "go", *(["--print"] if mode == "stream-json" else []), status=None)
    assert len(fake_server.chat_requests()) == 1
    # The user leaves line mode, so it ends normally whatever became of the prompt.
    assert result.returncode == (0 if finished or mode == "line" else 1)
    if mode == "json-rpc":
        assert result.stdout.splitlines(keepends=True)[-1] == (TURN_END_OK if finished else TURN_END_ERROR)
    else:
        assert TURN_END_OK not in result.stdout and TURN_END_ERROR not in result.stdout


def test_json_rpc_with_max_turns_exhausted_closes_with_error(tavo, fake_server):
    from fake_server import tool_answer
    fake_server.enqueue(tool_answer([("c1", "Glob", {"pattern": "*"})]))
    result = json_rpc(tavo, fake_server, {"prompt": "go", "options": {"max_turns": 1}}, status=1)
    assert result.stdout.endswith(TURN_END_ERROR)


# ---- the prompt -----------------------------------------------------------------------------


@pytest.mark.parametrize("words,sent", [
    (["fix", "the", "login", "bug"], "fix the login bug"),
    # Options may stand between the words; spaces inside one argument stay as they are.
    (["fix", "-v", "the  login", "--max-turns", "3", "bug"], "fix the  login bug"),
    (["one"], "one"),
])
def test_every_prompt_argument_is_sent_in_order(tavo, fake_server, words, sent):
    fake_server.enqueue(text_answer("ok"))
    result = tavo.run(*model_args(fake_server), *words)
    assert result.returncode == 0
    messages = fake_server.chat_requests()[0].body["messages"]
    assert messages[-1] == {"role": "user", "content": sent}


# ---- tool results on the console ------------------------------------------------------------


@pytest.mark.parametrize("tool,args,shown", [
    ("Write", {"path": "../outside.txt", "content": "x"}, "Write(../outside.txt)\nError: tool execution failed: "),
    ("Read", {"path": "missing.txt"}, "Read(missing.txt)\nError: tool execution failed: Error: file not found"),
    # A call that worked shows its summary line alone.
    ("Read", {"path": "here.txt"}, "Read(here.txt) [2 lines, 3 bytes]\ndone\n"),
])
def test_a_failed_file_call_shows_its_error_on_the_console(tavo, fake_server, tool, args, shown):
    from fake_server import tool_answer
    (tavo.work / "here.txt").write_text("hi\n")
    fake_server.enqueue(tool_answer([("c1", tool, args)]), text_answer("done"))
    result = run_prompt(tavo, fake_server, "go")
    assert result.returncode == 0
    assert shown in result.stdout.decode()
    assert not (tavo.work.parent / "outside.txt").exists()


# ---- the model request ----------------------------------------------------------------------


class HeaderPairs:
    """Response headers that may repeat a name, in order."""

    def __init__(self, *pairs):
        self.pairs = list(pairs)

    def items(self):
        return self.pairs


def test_with_several_retry_after_headers_the_first_counts(tavo, fake_server):
    # Were the last one taken, the client would wait a minute and the run's deadline fail.
    fake_server.enqueue(StatusResponse(429, "later", HeaderPairs(("Retry-After", "0"), ("Retry-After", "100"))),
                        text_answer("ok"))
    result = run_prompt(tavo, fake_server, "go", timeout=20)
    assert result.returncode == 0
    assert len(fake_server.chat_requests()) == 2


# ---- tool output ----------------------------------------------------------------------------


@pytest.mark.parametrize("tool,args,total", [
    ("Bash", {"command": "yes abcdefgh | head -c 100000007"}, 100000007),
    ("Python", {"script": "import sys\nw = sys.stdout.write\nfor i in range(11111111):\n    w('abcdefgh\\n')\nw('x')"},
     100000000),
])
def test_truncation_marker_names_the_whole_output_beyond_the_capture_bound(tavo, fake_server, tool, args, total):
    from fake_server import tool_answer
    from helpers import tool_messages_of_request
    fake_server.enqueue(tool_answer([("c1", tool, args)]), text_answer("done"))
    result = run_prompt(tavo, fake_server, "go", timeout=120)
    assert result.returncode == 0
    [(call_id, content)] = tool_messages_of_request(fake_server.chat_requests()[1])
    assert f"[... truncated: showing first/last portions of {total} bytes ...]" in content
    assert len(content) < 200000


@pytest.mark.parametrize("tool,args,shown", [
    ("Bash", {"command": "read -r x; echo \"status:$? got:[$x]\""}, "status:1 got:[]"),
    ("Python", {"script": "import sys\nprint('got:' + repr(sys.stdin.read()))"}, "got:''"),
])
def test_tool_children_read_nothing_from_the_programs_standard_input(tavo, fake_server, tool, args, shown):
    from fake_server import tool_answer
    from helpers import tool_messages_of_request
    fake_server.enqueue(tool_answer([("c1", tool, args)]), text_answer("done"))
    # The prompt is an argument, so standard input is the user's and not the child's.
    result = run_prompt(tavo, fake_server, "go", input=b"secret line\n")
    assert result.returncode == 0
    [(call_id, content)] = tool_messages_of_request(fake_server.chat_requests()[1])
    assert shown in content
    assert "secret" not in content


# ---- line mode: Ctrl+C ----------------------------------------------------------------------


def line_mode_events(tavo):
    from helpers import events, session_dir
    return events(session_dir(tavo))


def test_ctrl_c_ends_a_request_the_service_never_answers_and_the_next_prompt_runs(tavo, fake_server):
    from fake_server import HangResponse
    from test_repl import interrupt_then_ask_again, user_prompts
    fake_server.enqueue(HangResponse(120), text_answer("second answer"))
    interrupt_then_ask_again(tavo, model_args(fake_server), "never answered",
                             lambda: fake_server.wait_for_requests(1, timeout=15))
    assert user_prompts(fake_server) == ["never answered", "next question"]
    assert fake_server.requests[0].client_gone
    stops = [e for e in line_mode_events(tavo) if e.get("type") in ("stop", "turn_tracking")]
    assert stops[0] == {"type": "stop", "reason": "interrupted"}
    assert stops[1]["decision"] == "Interrupted"


def test_ctrl_c_at_the_prompt_soon_after_an_interrupt_keeps_line_mode(tavo, fake_server):
    from test_repl import Pane, slow_answer, user_prompts
    fake_server.enqueue(slow_answer(), text_answer("still here"))
    pane = Pane(tavo, ["-i", *model_args(fake_server)])
    try:
        pane.wait_prompt()
        pane.line("a slow question")
        pane.wait_text("tick1 ")
        pane.keys("C-c")
        pane.wait_prompt(timeout=3.0)
        # Well within two seconds of the first press: clear a half-typed line.
        pane.type("half typed")
        pane.wait_text("> half typed")
        pane.keys("C-c")
        pane.wait_prompt()
        pane.line("next question")
        pane.wait_text("still here")
        pane.wait_prompt()
        pane.keys("C-d")
        assert pane.exit_status() == 0
    finally:
        pane.close()
    assert user_prompts(fake_server) == ["a slow question", "next question"]


@pytest.mark.parametrize("status,attempts", [(401, 1), (500, 3)])
def test_an_endless_error_body_ends_the_request_with_a_short_error(tavo, fake_server, status, attempts):
    from fake_server import Chunk, SSEResponse
    # 64 MiB of body, sent in chunks: far more than any refusal needs.
    body = SSEResponse(chunks=[Chunk(b"a" * 65536)] * 1024, status=status)
    fake_server.enqueue(*[body] * attempts)
    result = run_prompt(tavo, fake_server, "go", timeout=60, status=1)
    assert len(result.stderr) < 100000
    text = f"HTTP {status}: the answer's body is larger than 4194304 bytes"
    assert f"Turn execution error: {text}" in result.stderr.decode()


# ---- no tool process outlives the program ---------------------------------------------------


def process_gone(pid: int) -> bool:
    """True once the process has ended (a zombie nobody reaped counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_until(predicate, timeout=10.0) -> bool:
    import time
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def read_pid(path, timeout=15.0) -> int:
    assert wait_until(lambda: path.exists() and path.read_text().strip() != "", timeout), f"no {path.name}"
    return int(path.read_text())


# A job the command leaves running in the background, its output away from the pipes.
BACKGROUND_JOB = "sh -c 'echo $$ > job.pid; exec sleep 303' >/dev/null 2>&1 &"


@pytest.mark.parametrize("mode", ["one-shot", "json-rpc", "line"])
def test_a_background_job_of_a_command_ends_with_the_program(tavo, fake_server, mode):
    from fake_server import tool_answer
    # The command waits for the job to say who it is, so the program cannot end it first.
    command = BACKGROUND_JOB + " while [ ! -s job.pid ]; do sleep 0.01; done; echo started"
    fake_server.enqueue(tool_answer([("c1", "Bash", {"command": command})]),
                        text_answer("done"))
    if mode == "json-rpc":
        result = json_rpc(tavo, fake_server, {"prompt": "go"}, status=None)
    elif mode == "line":
        result = tavo.run(*model_args(fake_server, "-i"), input=b"go\n")
    else:
        result = run_prompt(tavo, fake_server, "go", status=None)
    pid = read_pid(tavo.work / "job.pid")
    try:
        assert result.returncode == 0
        assert wait_until(lambda: process_gone(pid)), "the background job outlived the program"
    finally:
        if not process_gone(pid):
            import os
            import signal
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("mode", ["one-shot", "json-rpc"])
def test_ctrl_c_ends_the_commands_still_running_and_then_the_program(tavo, fake_server, mode):
    import os
    import signal
    import subprocess

    from conftest import TAVO_BIN
    from fake_server import tool_answer
    command = "sh -c 'echo $$ > job.pid; exec sleep 303'; echo done"
    fake_server.enqueue(tool_answer([("c1", "Bash", {"command": command})]), text_answer("never asked"))
    fake_server.allow_leftover()
    args = model_args(fake_server, *(["--json-rpc"] if mode == "json-rpc" else ["go"]))
    proc = subprocess.Popen([TAVO_BIN, *args], cwd=tavo.work, env=dict(tavo.env), stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.stdin.write(b'{"prompt": "go"}' if mode == "json-rpc" else b"")
    proc.stdin.close()
    pid = None
    try:
        pid = read_pid(tavo.work / "job.pid")
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=10)
        assert proc.returncode == -signal.SIGINT
        assert wait_until(lambda: process_gone(pid)), "the command outlived the program"
    finally:
        proc.kill()
        proc.wait()
        if pid is not None and not process_gone(pid):
            os.kill(pid, signal.SIGKILL)
