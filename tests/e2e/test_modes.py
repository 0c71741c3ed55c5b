"""The program's modes from outside: human and stream-json output of one-shot prompts,
JSON-RPC requests with their options, the choice of session, the closing resume line and
the exit statuses."""
import json
import os

import pytest

from fake_server import StatusResponse, text_answer, tool_answer
from helpers import (TURN_END_LINE, check_status, conversation, error, events, info, json_rpc, model_args, of_type, resume_line,
                     run_prompt, session_dir, session_dirs, strip_titles, titles, tool_messages_of_request,
                     tracking, types)


def scripted_read(tavo, server):
    """A two-request answer: reasoning and a Read, then a text; each request reports 1000
    prompt tokens (400 of them cached) and 50 completion tokens."""
    (tavo.work / "f.txt").write_text("a\nb\n")
    usage = dict(prompt_tokens=1000, completion_tokens=50, cached_tokens=400)
    server.enqueue(tool_answer([("r1", "Read", {"path": "f.txt"})], reasoning="Let me look.", **usage),
                   text_answer("The file has two lines.", **usage))


# ---- one-shot output -------------------------------------------------------------------


def test_human_output_byte_for_byte(tavo, fake_server):
    scripted_read(tavo, fake_server)
    result = run_prompt(tavo, fake_server, "what is in f.txt?")
    assert result.stdout == (b"\x1b[90mLet me look.\x1b[0m\n"
                             b"\x1b[33m[tool] Read(f.txt)\x1b[0m\n"
                             b"Read(f.txt) [3 lines, 4 bytes]\n"
                             b"The file has two lines.\n")
    session = session_dir(tavo)
    first = "flash B:0.75 T:0 R:0 I:0(\u2014) O:0 C:0(0%) \u00a50.00"
    after_one = "flash B:0.80 T:1 R:1 I:1.0K(40%) O:50 C:1.0K(0%) \u00a50.00"
    after_two = "flash B:0.80 T:1 R:2 I:2.0K(40%) O:100 C:1.0K(0%) \u00a50.001"
    expected_titles = [first, after_one, after_one, after_two, after_two]
    assert result.stderr.decode() == ("".join(f"\x1b]0;{t}\x07" for t in expected_titles)
                                      + info("Shutting down...") + resume_line(session.name))


@pytest.mark.parametrize("flags", [["--output-format", "stream-json"], ["--print"]])
def test_stream_json_output_carries_only_the_event_lines(tavo, fake_server, flags):
    scripted_read(tavo, fake_server)
    result = run_prompt(tavo, fake_server, "what is in f.txt?", *flags)
    session = session_dir(tavo)
    assert result.stdout == (session / "events.jsonl").read_bytes()
    assert types(events(session)) == ["session_start", "turn_start", "user_input", "thinking", "tool_call", "usage",
                                      "stop", "tool_result", "text", "text", "usage", "stop", "turn_tracking"]
    # Notices and the window title stay on standard error.
    stderr = result.stderr.decode()
    assert len(titles(stderr)) == 5
    assert strip_titles(stderr) == info("Shutting down...") + resume_line(session.name)


def test_stream_json_with_the_event_log_off_writes_nothing(tavo, fake_server):
    fake_server.enqueue(text_answer("hidden"))
    result = run_prompt(tavo, fake_server, "go", "--print", env={"LOG_EVENTS": "0"})
    assert result.stdout == b""
    assert (session_dir(tavo) / "events.jsonl").read_bytes() == b""
    assert conversation(session_dir(tavo))[-1]["content"][1]["text"] == "hidden"


def test_errors_go_to_standard_error_also_with_stream_json(tavo, fake_server):
    fake_server.enqueue(StatusResponse(401, "bad key"))
    result = run_prompt(tavo, fake_server, "go", "--print", status=1)
    stderr = strip_titles(result.stderr.decode())
    assert error("Turn execution error: HTTP 401: bad key") in stderr
    for line in result.stdout.decode().splitlines():
        json.loads(line)
    assert json.loads(result.stdout.decode().splitlines()[-1])["type"] == "turn_error"


@pytest.mark.parametrize("stdin,prompt", [(b"piped question\n", "piped question\n"),
                                          (b"", ""),
                                          ("caf\u00e9 \u2603".encode(), "caf\u00e9 \u2603")])
def test_prompt_from_standard_input(tavo, fake_server, stdin, prompt):
    fake_server.enqueue(text_answer("answer"))
    result = run_prompt(tavo, fake_server, None, input=stdin)
    assert result.stdout == b"answer\n"
    assert fake_server.chat_requests()[0].body["messages"][-1] == {"role": "user", "content": prompt}
    assert of_type(events(session_dir(tavo)), "user_input") == [{"type": "user_input", "content": prompt}]


def test_prompt_argument_wins_over_standard_input(tavo, fake_server):
    fake_server.enqueue(text_answer("answer"))
    run_prompt(tavo, fake_server, "from argument", input=b"from stdin")
    assert fake_server.chat_requests()[0].body["messages"][-1]["content"] == "from argument"


def test_base_url_loses_all_trailing_slashes(tavo, fake_server):
    fake_server.enqueue(text_answer("answer"))
    result = tavo.run("--base-url", fake_server.base_url + "//", "--api-key", "k", "hi")
    assert result.returncode == 0
    assert [r.path for r in fake_server.requests] == ["/chat/completions"]


# ---- JSON-RPC ----------------------------------------------------------------------------


@pytest.mark.parametrize("extra", [[], ["--tui"]])
def test_json_rpc_writes_the_event_lines_then_the_closing_line(tavo, fake_server, extra):
    fake_server.enqueue(text_answer("hi there"))
    result = json_rpc(tavo, fake_server, {"prompt": "hello"}, *extra)
    session = session_dir(tavo)
    assert result.stdout == (session / "events.jsonl").read_bytes() + TURN_END_LINE
    assert of_type(events(session), "user_input") == [{"type": "user_input", "content": "hello"}]
    # The console sink serves this mode: its notices are not lost.
    assert strip_titles(result.stderr.decode()) == info("Shutting down...") + resume_line(session.name)


def test_json_rpc_closes_with_error_after_a_failed_prompt(tavo, fake_server):
    fake_server.enqueue(StatusResponse(401, "bad key"))
    result = json_rpc(tavo, fake_server, {"prompt": "hello"}, status=1)
    lines = result.stdout.splitlines(keepends=True)
    assert lines[-1] == b'{"type":"turn_end","status":"error"}\n'
    assert json.loads(lines[-2])["type"] == "turn_error"
    assert error("Turn execution error: HTTP 401: bad key") in strip_titles(result.stderr.decode())


@pytest.mark.parametrize("request_text,prompt", [
    ("just some words\n", "just some words\n"),
    ('{"options": {"max_turns": 3}}', '{"options": {"max_turns": 3}}'),
    ('{"prompt": 7}', '{"prompt": 7}'),
    ("42", "42"),
    ('["a", "b"]', '["a", "b"]'),
    ('{"prompt": ""}', ""),
    ('{"prompt": "caf\\u00e9"}', "caf\u00e9"),
])
def test_json_rpc_prompt_is_taken_from_the_request(tavo, fake_server, request_text, prompt):
    fake_server.enqueue(text_answer("ok"))
    result = json_rpc(tavo, fake_server, request_text)
    assert result.stdout.endswith(TURN_END_LINE)
    assert fake_server.chat_requests()[0].body["messages"][-1] == {"role": "user", "content": prompt}


def test_json_rpc_ignores_the_prompt_argument(tavo, fake_server):
    fake_server.enqueue(text_answer("ok"))
    result = tavo.run(*model_args(fake_server, "--json-rpc", "argument prompt"), input=b'{"prompt": "request"}')
    assert result.returncode == 0
    assert fake_server.chat_requests()[0].body["messages"][-1]["content"] == "request"


@pytest.mark.parametrize("options,max_tokens,model", [
    ({"max_tokens": -1}, -1, "deepseek-v4-flash"),
    ({"max_tokens": 4294967297}, 1, "deepseek-v4-flash"),
    ({"max_tokens": 3000000000}, 3000000000 - 2 ** 32, "deepseek-v4-flash"),
    ({"max_tokens": 1.5}, 81920, "deepseek-v4-flash"),
    ({"max_tokens": "100"}, 81920, "deepseek-v4-flash"),
    ({"model": "pro", "max_tokens": 1000}, 1000, "deepseek-v4-pro"),
    ({"model": 5}, 81920, "deepseek-v4-flash"),
])
def test_json_rpc_number_and_model_options(tavo, fake_server, options, max_tokens, model):
    fake_server.enqueue(text_answer("ok"))
    result = json_rpc(tavo, fake_server, {"prompt": "p", "options": options})
    body = fake_server.chat_requests()[0].body
    assert (body["max_tokens"], body["model"]) == (max_tokens, model)


def test_json_rpc_options_win_over_the_command_line_and_files(tavo, fake_server):
    (tavo.work / ".tavorc").write_text("max_tokens = 500\n")
    fake_server.enqueue(text_answer("ok"))
    json_rpc(tavo, fake_server, {"prompt": "p", "options": {"max_tokens": 700}}, "--max-tokens", "600")
    assert fake_server.chat_requests()[0].body["max_tokens"] == 700


@pytest.mark.parametrize("max_turns,requests", [(0, 1), (-5, 1), (2, 2), (4294967298, 2)])
def test_json_rpc_max_turns_is_at_least_one(tavo, fake_server, max_turns, requests):
    (tavo.work / "f.txt").write_text("x\n")
    fake_server.enqueue(*[tool_answer([(f"c{i}", "Glob", {"pattern": f"*{i}"})]) for i in range(requests)])
    result = json_rpc(tavo, fake_server, {"prompt": "p", "options": {"max_turns": max_turns}}, status=1)
    assert len(fake_server.chat_requests()) == requests
    assert tracking(events(session_dir(tavo)))["decision"] == "Failed"
    assert error("max_turns exhausted before end_turn") in strip_titles(result.stderr.decode())


# A command of two seconds: the one-second limit of the command line stops it, the same
# limit given through JSON-RPC is raised to five seconds.
SLOW = "sleep 2; echo finished"


@pytest.mark.parametrize("how,finished", [("json-rpc", True), ("command line", False)])
def test_tool_timeout_below_five_is_raised_only_in_json_rpc(tavo, fake_server, how, finished):
    fake_server.enqueue(tool_answer([("b1", "Bash", {"command": SLOW})]), text_answer("ok"))
    if how == "json-rpc":
        result = json_rpc(tavo, fake_server, {"prompt": "p", "options": {"tool_timeout": 1}})
    else:
        result = run_prompt(tavo, fake_server, "p", "--tool-timeout", "1")
    [(call_id, content)] = tool_messages_of_request(fake_server.chat_requests()[1])
    assert (content == "finished\n") is finished
    if not finished:
        assert "timed out" in content


@pytest.mark.parametrize("value,disabled", [(True, True), (False, False), ("true", False), (1, False)])
def test_json_rpc_disable_switches_take_only_true(tavo, fake_server, value, disabled):
    fake_server.enqueue(tool_answer([("b1", "Bash", {"command": "echo ran"})]), text_answer("ok"))
    json_rpc(tavo, fake_server, {"prompt": "p", "options": {"disable_bash": value}})
    [(_, content)] = tool_messages_of_request(fake_server.chat_requests()[1])
    assert content == ("Error: Bash tool is disabled by configuration." if disabled else "ran\n")
    # A disabled tool keeps its definition.
    names = [t["function"]["name"] for t in fake_server.chat_requests()[0].body["tools"]]
    assert "Read" in names


def test_json_rpc_verbose_option_shows_the_request_body(tavo, fake_server):
    fake_server.enqueue(text_answer("ok"))
    result = json_rpc(tavo, fake_server, {"prompt": "p", "options": {"verbose": True}})
    assert "\x1b[36mRequest body (" in result.stderr.decode()
    fake_server.enqueue(text_answer("ok"))
    result = json_rpc(tavo, fake_server, {"prompt": "p", "options": {"verbose": False}}, "-v")
    assert "Request body (" not in result.stderr.decode()


@pytest.mark.parametrize("request_obj,name", [
    ({"prompt": "p", "session_id": "top"}, "top"),
    ({"prompt": "p", "options": {"session_id": "inner"}}, "inner"),
    ({"prompt": "p", "session_id": "top", "options": {"session_id": "inner"}}, "top"),
    ({"prompt": "p", "session_id": 5, "options": {"session_id": "inner"}}, "inner"),
    ({"prompt": "p", "session_id": "", "options": {"session_id": "inner"}}, None),
])
def test_json_rpc_session_id(tavo, fake_server, request_obj, name):
    fake_server.enqueue(text_answer("ok"))
    result = json_rpc(tavo, fake_server, request_obj)
    session = session_dir(tavo)
    if name is None:
        assert session.name not in ("inner", "")
    else:
        assert session.name == name
    assert result.stderr.decode().endswith(resume_line(session.name))
    assert events(session)[0] == {"type": "session_start", "session_id": session.name}


def test_json_rpc_session_id_continues_an_existing_session(tavo, fake_server):
    fake_server.enqueue(text_answer("first"), text_answer("second"))
    json_rpc(tavo, fake_server, {"prompt": "one", "session_id": "rpc"})
    result = json_rpc(tavo, fake_server, {"prompt": "two", "session_id": "rpc"})
    session = session_dir(tavo)
    assert types(events(session)).count("session_start") == 1
    # The echoed lines of the second run are exactly the lines it added.
    assert (session / "events.jsonl").read_bytes().endswith(result.stdout[:-len(TURN_END_LINE)])
    assert not result.stdout.startswith(b'{"session_id"')


# ---- sessions ------------------------------------------------------------------------------


def make_sessions(tavo, server, names):
    for name in names:
        server.enqueue(text_answer(f"answer {name}"))
        assert run_prompt(tavo, server, f"prompt {name}", "--session", name).returncode == 0
    return tavo.project_dir()


def set_time(path, seconds):
    os.utime(path, (seconds, seconds))


def test_continue_takes_the_session_whose_event_log_changed_last(tavo, fake_server):
    project = make_sessions(tavo, fake_server, ["a", "b", "c"])
    base = 1_700_000_000
    for name, events_time, dir_time in [("a", base + 10, base + 10), ("b", base + 30, base + 5),
                                        ("c", base + 20, base + 99)]:
        set_time(project / name / "events.jsonl", events_time)
        set_time(project / name, dir_time)
    fake_server.enqueue(text_answer("continued"))
    result = run_prompt(tavo, fake_server, "more", "--continue")
    assert result.stderr.decode().endswith(resume_line("b"))
    assert fake_server.chat_requests()[-1].body["messages"][1:] == [
        {"role": "user", "content": "prompt b"},
        {"role": "assistant", "content": "answer b", "reasoning_content": ""},
        {"role": "user", "content": "more"}]
    assert types(events(project / "b")).count("session_start") == 1
    assert [p.name for p in session_dirs(tavo)] == ["a", "b", "c"]


def test_continue_counts_a_session_without_event_log_by_its_directory_time(tavo, fake_server):
    project = make_sessions(tavo, fake_server, ["a"])
    base = 1_700_000_000
    set_time(project / "a" / "events.jsonl", base + 10)
    (project / "bare").mkdir()
    set_time(project / "bare", base + 20)
    (project / "not-a-dir").write_text("x")
    set_time(project / "not-a-dir", base + 50)
    fake_server.enqueue(text_answer("continued"))
    result = run_prompt(tavo, fake_server, "more", "--continue")
    assert result.stderr.decode().endswith(resume_line("bare"))
    # The chosen session was new to the event log, so its start is logged.
    assert events(project / "bare")[0] == {"type": "session_start", "session_id": "bare"}


def test_continue_without_sessions_starts_a_new_one(tavo, fake_server):
    fake_server.enqueue(text_answer("fresh"))
    result = run_prompt(tavo, fake_server, "hi", "--continue")
    session = session_dir(tavo)
    assert strip_titles(result.stderr.decode()) == info("Shutting down...") + resume_line(session.name)
    assert events(session)[0] == {"type": "session_start", "session_id": session.name}


def test_session_name_wins_over_continue(tavo, fake_server):
    project = make_sessions(tavo, fake_server, ["a", "b"])
    set_time(project / "b" / "events.jsonl", 1_800_000_000)
    fake_server.enqueue(text_answer("ok"))
    result = run_prompt(tavo, fake_server, "more", "--continue", "--session", "a")
    assert result.stderr.decode().endswith(resume_line("a"))
    assert len(conversation(project / "a")) == 4 and len(conversation(project / "b")) == 2


def test_new_and_existing_named_sessions(tavo, fake_server):
    fake_server.enqueue(text_answer("one"), text_answer("two"))
    run_prompt(tavo, fake_server, "first", "--session", "named")
    result = run_prompt(tavo, fake_server, "second", "--session", "named")
    assert result.stderr.decode().endswith(resume_line("named"))
    session = session_dir(tavo)
    assert session.name == "named"
    assert types(events(session)).count("session_start") == 1
    assert sorted(p.name for p in session.iterdir()) == ["conversation.jsonl", "events.jsonl", "plan.draft",
                                                        "plan.md", "stats.json", "summary.txt"]


def test_every_run_gets_its_own_new_session(tavo, fake_server):
    fake_server.enqueue(text_answer("one"), text_answer("two"))
    first = run_prompt(tavo, fake_server, "first")
    second = run_prompt(tavo, fake_server, "second")
    resumed = [result.stderr.decode().rsplit("Resume with: --session ", 1)[1].split("  or  ")[0]
               for result in (first, second)]
    assert resumed[0] != resumed[1]
    assert sorted(resumed) == [p.name for p in session_dirs(tavo)]


# ---- exit statuses --------------------------------------------------------------------------


@pytest.mark.parametrize("case,status,stderr_start", [
    ("answered", 0, None),
    ("failed prompt", 1, None),
    ("no api key", 1, "Error: no API key. Set DEEPSEEK_API_KEY or use --api-key\n"),
    ("stdin not UTF-8", 1, "Error: standard input is not valid UTF-8 text\n"),
    ("json-rpc stdin not UTF-8", 1, "Error: standard input is not valid UTF-8 text\n"),
])
def test_exit_statuses(tavo, fake_server, case, status, stderr_start):
    if case == "answered":
        fake_server.enqueue(text_answer("ok"))
        result = run_prompt(tavo, fake_server, "go", status=status)
    elif case == "failed prompt":
        fake_server.enqueue(StatusResponse(401, "bad key"))
        result = run_prompt(tavo, fake_server, "go", status=status)
    elif case == "no api key":
        result = check_status(tavo.run("go", env={"DEEPSEEK_API_KEY": None, "DEEPSEEK_BASE_URL": None}), status)
    elif case == "stdin not UTF-8":
        result = run_prompt(tavo, fake_server, None, input=b"\xff\xfe bad", status=status)
    else:
        result = json_rpc(tavo, fake_server, b"\xff\xfe bad", status=status)
    stderr = result.stderr.decode(errors="replace")
    if stderr_start is None:
        assert stderr.endswith("  or  --continue\x1b[0m\n")
    else:
        assert stderr == stderr_start
        assert result.stdout == b""
        assert "Resume with" not in stderr
        assert fake_server.requests == []


@pytest.mark.parametrize("mode", ["one-shot", "json-rpc"])
def test_ctrl_c_ends_a_running_prompt_by_the_default_action(tavo, fake_server, mode):
    import signal
    import subprocess
    import time

    from conftest import TAVO_BIN
    from fake_server import Chunk, finish_chunk, sse, text_delta
    fake_server.enqueue(sse(text_delta("slow"), Chunk("", 30.0), finish_chunk("stop")))
    args = model_args(fake_server, *(["--json-rpc"] if mode == "json-rpc" else ["go"]))
    env = dict(tavo.env)
    proc = subprocess.Popen([TAVO_BIN, *args], cwd=tavo.work, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdin.write(b'{"prompt": "go"}' if mode == "json-rpc" else b"")
    proc.stdin.close()
    assert fake_server.wait_for_requests(1, timeout=30)
    time.sleep(0.2)
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=10)
    finally:
        proc.kill()
    assert proc.returncode == -signal.SIGINT
    assert b"Resume with" not in proc.stderr.read()
    proc.stdout.close()
    proc.stderr.close()
    # What was written before stays whole.
    assert conversation(session_dir(tavo)) == [{"role": "user", "content": "go"}]
