"""Faults of the streamed answer, argument repair, text validity, compaction and number
and name checks, seen from outside: what the user sees, what is stored, what is sent."""
import json
import os

import pytest

from fake_server import (DONE, Chunk, SSEResponse, data_line, finish_chunk, sse, text_answer, text_delta,
                         tool_answer, tool_call_deltas, usage_chunk)
from helpers import (conversation, error, events, model_args, of_type, run_prompt, session_dir, stats,
                     strip_titles, types)

PARTY = "\U0001F389"  # UTF-16: D83C DF89
REPLACEMENT = "\uFFFD"


def raw_delta(delta_json: str) -> str:
    """A data line whose delta is given as raw JSON text (escapes kept as written)."""
    return 'data: {"choices":[{"index":0,"delta":' + delta_json + '}]}\n\n'


def chat_requests(server):
    """The agent's chat requests (the summary request is the only one without tools)."""
    return [r for r in server.chat_requests() if "tools" in r.body]


def assert_valid_conversation(messages):
    """After the system prompt comes a user message; every tool call is answered before the
    next assistant message, and every tool answer belongs to the call just made."""
    assert messages[0]["role"] == "system"
    assert messages[1]["role"] == "user", messages[1]
    open_calls = set()
    for m in messages[1:]:
        if m["role"] == "tool":
            assert m["tool_call_id"] in open_calls, ("answer without its call", m)
            open_calls.discard(m["tool_call_id"])
            continue
        assert not open_calls, ("calls left unanswered", open_calls, m)
        if m["role"] == "assistant":
            open_calls = {c["id"] for c in m.get("tool_calls", [])}
    assert not open_calls, ("calls left unanswered at the end", open_calls)


# --- "[DONE]" ends the answer -------------------------------------------------------------

TODO_TWO_IN_PROGRESS = ('{"todos":[{"content":"a","status":"in_progress"},'
                        '{"content":"b","status":"in_progress"},]}')
TODO_ERROR = "Error: todo_write allows at most one in_progress item"


def test_done_ends_the_answer_with_the_calls_own_error_and_books_the_usage(tavo, fake_server):
    fake_server.enqueue(sse(tool_call_deltas(0, "t1", "TodoWrite", TODO_TWO_IN_PROGRESS),
                            finish_chunk("tool_calls"), usage_chunk(700, 30, 200), DONE,
                            text_delta("late text"), finish_chunk("stop"), DONE))
    result = run_prompt(tavo, fake_server, "plan it", status=1)
    session = session_dir(tavo)
    assert b"late" not in result.stdout
    stderr = strip_titles(result.stderr.decode())
    assert error(f"Turn execution error: {TODO_ERROR}") in stderr
    assert "stream ended without stop event" not in stderr
    evs = events(session)
    assert [e for e in evs if e["type"] == "text"] == []
    assert of_type(evs, "turn_error")[0]["error"] == TODO_ERROR
    assert of_type(evs, "usage") == [{"type": "usage", "input_tokens": 500, "output_tokens": 30,
                                      "cache_read_input_tokens": 200, "cache_creation_input_tokens": 0,
                                      "kind": "agent"}]
    st = stats(session)
    assert (st["agent_request_count"], st["total_input_tokens"], st["total_output_tokens"],
            st["total_cache_read_tokens"], st["current_context_tokens"]) == (1, 500, 30, 200, 730)
    assert conversation(session) == [{"role": "user", "content": "plan it"}]


# --- repair keeps string values ---------------------------------------------------------

def test_repair_never_changes_text_inside_strings(tavo, fake_server):
    args = '{"path": "a.py", "content": "x = [1,];\\ny = {\\"k\\": 2,}\\n",}'
    fake_server.enqueue(tool_answer([("w1", "Write", args)]), text_answer("done"))
    result = run_prompt(tavo, fake_server, "write it")
    assert result.returncode == 0, result.stderr
    assert (tavo.work / "a.py").read_text() == 'x = [1,];\ny = {"k": 2,}\n'


# --- DSML parameters ---------------------------------------------------------------------

def test_dsml_parameter_tag_end_is_not_part_of_the_value(tavo, fake_server):
    (tavo.work / "a.txt").write_text("alpha\n")
    markup = ('<|DSML|invoke name="Read"><|DSML|parameter name="path">a.txt</|DSML|parameter>'
              '</|DSML|invoke>')
    fake_server.enqueue(text_answer(markup), text_answer("read"))
    result = run_prompt(tavo, fake_server, "read a.txt")
    assert result.returncode == 0, result.stderr
    conv = conversation(session_dir(tavo))
    call = [b for b in conv[1]["content"] if b["type"] == "tool_use"]
    assert [(c["name"], c["input"]) for c in call] == [("Read", {"path": "a.txt"})]
    results = [b for b in conv[2]["content"] if b["type"] == "tool_result"]
    assert len(results) == 1 and "alpha" in results[0]["content"], results


# --- UTF-16 halves in separate pieces -----------------------------------------------------

def test_surrogate_halves_in_separate_pieces_join(tavo, fake_server):
    fake_server.enqueue(
        sse(raw_delta('{"reasoning_content":"think\\ud83c"}'), raw_delta('{"reasoning_content":"\\udf89ing"}'),
            raw_delta('{"content":"abcd\\ud83c"}'), raw_delta('{"content":"\\udf89efgh"}'),
            raw_delta('{"content":" lone\\ud83c"}'), raw_delta('{"content":" end"}'),
            raw_delta('{"tool_calls":[{"index":0,"id":"w1","type":"function","function":'
                      '{"name":"Write","arguments":"{\\"path\\":\\"p.txt\\",\\"content\\":\\"x\\ud83c"}}]}'),
            raw_delta('{"tool_calls":[{"index":0,"function":{"arguments":"\\udf89y\\"}"}}]}'),
            finish_chunk("tool_calls"), usage_chunk(10, 5), DONE),
        text_answer("ok"))
    result = run_prompt(tavo, fake_server, "go")
    assert result.returncode == 0, result.stderr
    shown = result.stdout.decode()
    assert f"abcd{PARTY}efgh lone{REPLACEMENT} end" in shown
    assert (tavo.work / "p.txt").read_text() == f"x{PARTY}y"
    conv = conversation(session_dir(tavo))
    blocks = {b["type"]: b for b in conv[1]["content"]}
    assert blocks["thinking"]["thinking"] == f"think{PARTY}ing"
    assert blocks["text"]["text"] == f"abcd{PARTY}efgh lone{REPLACEMENT} end"


# --- invalid UTF-8 made valid --------------------------------------------------------------

def test_cut_sequence_in_the_working_directory_is_one_replacement(tavo, fake_server):
    work = os.fsencode(str(tavo.work)) + b"/a\xe2\x82b"
    os.mkdir(work)
    fake_server.enqueue(text_answer("hi"))
    result = tavo.run(*model_args(fake_server), "hello", cwd=os.fsdecode(work))
    assert result.returncode == 0, result.stderr
    key = tavo.project_dir().name
    assert key.endswith("-a-b"), key


# --- compaction keeps the conversation valid -----------------------------------------------

def test_emergency_compaction_never_breaks_a_round(tavo, fake_server):
    limits = ("--session", "main", "--max-context", "1000")
    for i in range(3):
        fake_server.enqueue(text_answer(f"answer {i}", prompt_tokens=50))
        assert run_prompt(tavo, fake_server, f"prompt {i}", *limits).returncode == 0
    for name in ("a", "b", "c"):
        (tavo.work / f"{name}.txt").write_text(name + "\n")

    summaries = []

    def summary_chooser(request):
        if "tools" in request.body:
            return None
        summaries.append(request)
        return text_answer("Task focus: reading\nLatest request: go", prompt_tokens=300, completion_tokens=30)

    fake_server.chooser = summary_chooser
    # Three tool rounds in one prompt; the third fills 96 % of the window, so the next
    # request compacts at the Emergency level.
    fake_server.enqueue(tool_answer([("r1", "Read", {"path": "a.txt"})], prompt_tokens=100),
                        tool_answer([("r2", "Read", {"path": "b.txt"})], prompt_tokens=100),
                        tool_answer([("r3", "Read", {"path": "c.txt"})], prompt_tokens=960),
                        text_answer("all read", prompt_tokens=100))
    assert run_prompt(tavo, fake_server, "go", *limits).returncode == 0
    fake_server.enqueue(text_answer("next answer", prompt_tokens=100))
    assert run_prompt(tavo, fake_server, "next", *limits).returncode == 0

    assert len(summaries) == 1
    session = session_dir(tavo)
    conv = conversation(session)
    # The user's request and its whole rounds stay; the older prompts went into the summary.
    assert conv[0] == {"role": "user", "content": "go"}
    assert [m["role"] for m in conv[:7]] == ["user", "assistant", "user", "assistant", "user", "assistant", "user"]
    later = [r for r in chat_requests(fake_server) if r.received_at > summaries[0].received_at]
    assert len(later) == 2
    for request in later:
        assert_valid_conversation(request.body["messages"])
        assert request.body["messages"][1] == {"role": "user", "content": "go"}
    # The dropped part sent for summary holds whole rounds only.
    assert_valid_conversation([{"role": "system"}] + summaries[0].body["messages"][1:-1])
    assert summaries[0].body["messages"][-2] == {"role": "assistant", "content": "answer 2",
                                                 "reasoning_content": ""}


# --- a stream line has a bound -------------------------------------------------------------

def test_endless_stream_line_ends_the_answer_with_an_error(tavo, fake_server):
    block = "a" * (256 * 1024)
    chunks = [Chunk(data_line(text_delta("start"))), Chunk('data: {"choices":[{"delta":{"content":"')]
    chunks += [Chunk(block) for _ in range(48)]  # 12 MiB without a line feed
    fake_server.enqueue(SSEResponse(chunks=chunks, cut=True))
    result = run_prompt(tavo, fake_server, "go", timeout=60, status=1)
    stderr = strip_titles(result.stderr.decode())
    assert error("Turn execution error: stream line longer than 8388608 bytes") in stderr
    assert conversation(session_dir(tavo)) == [{"role": "user", "content": "go"}]


# --- session names -------------------------------------------------------------------------

def test_session_name_must_be_valid_utf8(tavo, fake_server):
    result = tavo.run(*model_args(fake_server), "--session", b"bad\xffname", "hi")
    assert result.returncode == 1
    assert result.stderr.decode() == f"Error: invalid session name: bad{REPLACEMENT}name\n"
    assert fake_server.requests == []
    assert not (tavo.home / ".tavo" / "projects").exists()


# --- numbers never wrap --------------------------------------------------------------------

TOO_LARGE = "number too large to fit in target type"


@pytest.mark.parametrize("option,value,message", [
    ("--max-tokens", "3g", f"invalid value for --max-tokens: 3g ({TOO_LARGE})"),
    ("--max-tokens", "4294967296", f"invalid value for --max-tokens: 4294967296 ({TOO_LARGE})"),
    ("--max-tokens", "2147483648", f"invalid value for --max-tokens: 2147483648 ({TOO_LARGE})"),
    ("--max-context", "18446744073709551615k", "Invalid --max-context: 18446744073709551615k"),
    ("--max-turns", "4294967296", f"invalid value for --max-turns: 4294967296 ({TOO_LARGE})"),
    ("--tool-timeout", "-2147483649",
     "invalid value for --tool-timeout: -2147483649 (number too small to fit in target type)"),
])
def test_command_line_number_that_does_not_fit_names_the_option(tavo, fake_server, option, value, message):
    result = run_prompt(tavo, fake_server, "hi", option, value, status=1)
    assert result.stderr.decode() == f"Error: {message}\n"
    assert fake_server.requests == []


def test_largest_max_tokens_that_fits_is_sent(tavo, fake_server):
    fake_server.enqueue(text_answer("ok"))
    assert run_prompt(tavo, fake_server, "hi", "--max-tokens", "2147483647").returncode == 0
    assert fake_server.chat_requests()[0].body["max_tokens"] == 2147483647


def test_file_count_that_does_not_fit_is_warned_naming_the_key(tavo, fake_server):
    (tavo.work / ".tavorc").write_text('max_context = "18446744073709552k"\nmodel = "pro"\n')
    fake_server.enqueue(text_answer("ok"))
    result = run_prompt(tavo, fake_server, "hi")
    assert result.returncode == 0
    path = tavo.work / ".tavorc"
    assert strip_titles(result.stderr.decode()).startswith(
        f"[tavo] Warning: failed to parse config file {path}: `max_context` is out of range ({TOO_LARGE})\n")
    # The file is ignored whole, like any other bad value.
    assert fake_server.chat_requests()[0].body["model"] == "deepseek-v4-flash"
