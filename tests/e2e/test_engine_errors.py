"""Failed prompts from outside: each kind of failure the service or the network can cause
is shown, classified and logged as "turn_error", and the run ends with status 1."""
import time

import pytest

from fake_server import DONE, StatusResponse, error_chunk, finish_chunk, sse, text_delta, tool_call_deltas
from helpers import (conversation, error, events, info, of_type, refusing_port, resume_line, run_prompt,
                     session_dir, stats, strip_titles, types)

AUTH_BODY = '{"error":{"message":"Authentication Fails, invalid api key"}}'

# name: (answers, error text of the prompt, category, severity, shown by the client first)
CASES = {
    "401": ([StatusResponse(401, AUTH_BODY)], f"HTTP 401: {AUTH_BODY}", "Auth", "Error", True),
    "403": ([StatusResponse(403, "  Forbidden \n")], "HTTP 403: Forbidden", "Auth", "Error", True),
    "429 rate limit": ([StatusResponse(429, "Rate limit reached", {"Retry-After": "0"})] * 3,
                       "HTTP 429: Rate limit reached", "RateLimit", "Warning", True),
    "429 too many": ([StatusResponse(429, "too many requests", {"Retry-After": "0"})] * 3,
                     "HTTP 429: too many requests", "RateLimit", "Warning", True),
    "400 json": ([StatusResponse(400, "invalid JSON body, api key ok")],
                 "HTTP 400: invalid JSON body, api key ok", "Parse", "Error", True),
    # A refused request is judged by its text alone: these match no row.
    "404": ([StatusResponse(404, "not found")], "HTTP 404: not found", "Internal", "Error", True),
    "501": ([StatusResponse(501, "not implemented")], "HTTP 501: not implemented", "Internal", "Error", True),
    "error in stream": ([sse(text_delta("par"), error_chunk("parse error: unexpected token"), DONE)],
                        "parse error: unexpected token", "Parse", "Error", False),
    "stream timeout": ([sse(error_chunk("stream timeout: upstream connection reset"), DONE)],
                       "stream timeout: upstream connection reset", "Network", "Warning", False),
    "tool text": ([sse(error_chunk("tool execution failed upstream"), DONE)],
                  "tool execution failed upstream", "Tool", "Warning", False),
    "cut answer": ([sse(text_delta("partial"), cut=True)], "stream ended before finish_reason", "Internal",
                   "Error", False),
}


@pytest.mark.parametrize("name", list(CASES))
def test_failed_prompt_is_classified_logged_and_shown(tavo, fake_server, name):
    answers, text, category, severity, shown_by_client = CASES[name]
    fake_server.enqueue(*answers)
    result = run_prompt(tavo, fake_server, "go", status=1)
    session = session_dir(tavo)
    evs = events(session)
    assert of_type(evs, "turn_error") == [{"type": "turn_error", "error": text, "category": category,
                                           "severity": severity, "belief": 0.75, "model": "deepseek-v4-flash"}]
    assert of_type(evs, "turn_tracking") == []
    assert types(evs)[-1] == "turn_error"

    stderr = strip_titles(result.stderr.decode())
    assert stderr.endswith(error(f"Turn execution error: {text}") + info("Shutting down...")
                           + resume_line(session.name))
    assert (error(text) in stderr) is shown_by_client
    # Nothing of a failed answer is stored or booked.
    assert conversation(session) == [{"role": "user", "content": "go"}]
    assert stats(session)["agent_request_count"] == 0
    assert stats(session)["current_turn_count"] == 1


def test_retried_statuses_are_announced(tavo, fake_server):
    fake_server.enqueue(*CASES["429 rate limit"][0])
    result = run_prompt(tavo, fake_server, "go", status=1)
    assert len(fake_server.chat_requests()) == 3
    stderr = strip_titles(result.stderr.decode())
    assert stderr.startswith(info("Retrying (1/2)...") + info("Retrying (2/2)..."))


def test_error_in_stream_is_logged_where_it_came(tavo, fake_server):
    fake_server.enqueue(*CASES["error in stream"][0])
    result = run_prompt(tavo, fake_server, "go", status=1)
    evs = events(session_dir(tavo))
    assert types(evs)[2:] == ["user_input", "text", "error", "turn_error"]
    assert of_type(evs, "error") == [{"type": "error", "message": "parse error: unexpected token"}]
    # The piece streamed before the error was shown.
    assert result.stdout == b"par"


def test_arguments_that_cannot_be_read_fail_the_prompt_as_a_parse_error(tavo, fake_server):
    fake_server.enqueue(sse(*tool_call_deltas(0, "c1", "Read", "{{{{not json at all"), finish_chunk("tool_calls"),
                            DONE))
    result = run_prompt(tavo, fake_server, "go", status=1)
    turn_error = of_type(events(session_dir(tavo)), "turn_error")
    assert len(turn_error) == 1
    assert turn_error[0]["error"].startswith("parse tool call Read input: ")
    assert (turn_error[0]["category"], turn_error[0]["severity"]) == ("Parse", "Error")


def test_refused_connection_is_retried_then_a_network_warning(tavo):
    with refusing_port() as port:
        started = time.monotonic()
        result = tavo.run("--base-url", f"http://127.0.0.1:{port}", "--api-key", "k", "go")
        waited = time.monotonic() - started
    assert result.returncode == 1
    session = session_dir(tavo)
    [turn_error] = of_type(events(session), "turn_error")
    assert (turn_error["category"], turn_error["severity"]) == ("Network", "Warning")
    # Two retries a second apart, then the client's own message, then the prompt's.
    assert strip_titles(result.stderr.decode()) == (
        info("Retrying (1/2)...") + info("Retrying (2/2)...") + "\n" + error(turn_error["error"])
        + "\n" + error(f"Turn execution error: {turn_error['error']}") + info("Shutting down...")
        + resume_line(session.name))
    assert f"127.0.0.1 port {port}" in turn_error["error"]
    assert waited >= 1.9  # two waits of a second


def test_failed_prompt_does_not_spoil_the_next_one(tavo, fake_server):
    from fake_server import text_answer
    fake_server.enqueue(StatusResponse(401, AUTH_BODY))
    run_prompt(tavo, fake_server, "first", "--session", "s", status=1)
    fake_server.enqueue(text_answer("fine"))
    result = run_prompt(tavo, fake_server, "second", "--session", "s")
    assert result.stdout == b"fine\n"
    # The failed prompt stays in the history and the model sees it.
    assert fake_server.chat_requests()[-1].body["messages"][1:] == [{"role": "user", "content": "first"},
                                                                    {"role": "user", "content": "second"}]
    assert [e["type"] for e in events(session_dir(tavo)) if e["type"] in ("turn_error", "turn_tracking")] == [
        "turn_error", "turn_tracking"]
