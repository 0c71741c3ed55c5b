"""The model client of the real program against the scripted chat-completions server."""
import json

from fake_server import (StatusResponse, finish_chunk, sse, text_answer, text_delta, usage_chunk)
from helpers import check_status, error, events, info, read_jsonl, session_dir, strip_titles

KEY = "sk-e2e-secret-0123456789"


def run(tavo, server, *args, base_url=None, status=0):
    """"say hi" with the test's key, expected to end with `status`."""
    return check_status(tavo.run("--base-url", base_url or server.base_url, "--api-key", KEY, *args, "say hi"),
                        status)


def test_posts_the_conversation_with_its_headers(tavo, fake_server):
    fake_server.enqueue(text_answer("hello there"))
    result = run(tavo, fake_server, base_url=fake_server.base_url + "//")
    assert result.stdout.decode().strip() == "hello there"
    [request] = fake_server.requests
    assert request.method == "POST"
    assert request.path == "/chat/completions"
    assert request.headers["content-type"] == "application/json"
    assert request.headers["authorization"] == "Bearer " + KEY
    assert request.headers["user-agent"] == "tavo/3.0"
    assert "expect" not in request.headers
    raw = request.raw.decode()
    assert raw.startswith('{"max_tokens":81920,"messages":[{"content":"<agent-identity>')
    body = request.body
    assert list(body) == ["max_tokens", "messages", "model", "reasoning_effort", "stream", "tools"]
    assert (body["model"], body["reasoning_effort"], body["stream"]) == ("deepseek-v4-flash", "max", True)
    assert body["messages"][0]["role"] == "system"
    assert body["messages"][-1] == {"content": "say hi", "role": "user"}
    assert body["tools"] and all(t["type"] == "function" and "name" in t["function"] for t in body["tools"])
    # Compact JSON with sorted keys at every level.
    assert raw == json.dumps(body, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def test_a_continued_session_sends_the_stored_answer_back(tavo, fake_server):
    fake_server.enqueue(text_answer("first answer", reasoning="thinking it over"), text_answer("second answer"))
    run(tavo, fake_server)
    run(tavo, fake_server, "--continue")
    messages = fake_server.requests[1].body["messages"]
    assert messages[1:] == [
        {"content": "say hi", "role": "user"},
        {"content": "first answer", "reasoning_content": "thinking it over", "role": "assistant"},
        {"content": "say hi", "role": "user"},
    ]


def test_service_errors_are_retried(tavo, fake_server):
    fake_server.enqueue(StatusResponse(503, "busy"), text_answer("after retry"))
    result = run(tavo, fake_server)
    assert strip_titles(result.stderr.decode()).startswith(info("Retrying (1/2)..."))
    assert result.stdout.decode().strip() == "after retry"
    first, second = fake_server.requests
    assert first.raw == second.raw
    assert second.received_at - first.received_at >= 0.9  # the 1 s wait before the first retry


def test_retry_after_sets_the_wait_of_a_429(tavo, fake_server):
    fake_server.enqueue(StatusResponse(429, "slow down", {"Retry-After": "+2"}), text_answer("ok"))
    run(tavo, fake_server)
    first, second = fake_server.requests
    assert second.received_at - first.received_at >= 1.9


def test_error_body_is_shown_and_the_key_is_never_written(tavo, fake_server):
    fake_server.enqueue(StatusResponse(401, "  bad key " + KEY + "\n"))
    result = run(tavo, fake_server, status=1)
    stderr = strip_titles(result.stderr.decode())
    # The client's own message, then the failed prompt's.
    assert stderr.startswith("\n" + error("HTTP 401: bad key [redacted]") + "\n"
                             + error("Turn execution error: HTTP 401: bad key [redacted]") + info("Shutting down..."))
    assert len(fake_server.requests) == 1
    assert KEY not in stderr and KEY not in result.stdout.decode()
    for path in tavo.home.rglob("*"):
        if path.is_file():
            assert KEY.encode() not in path.read_bytes(), path


def test_connection_cut_mid_answer_fails_the_answer(tavo, fake_server):
    fake_server.enqueue(sse(text_delta("partial"), cut=True))
    result = run(tavo, fake_server, status=1)
    assert error("Turn execution error: stream ended before finish_reason") in strip_titles(result.stderr.decode())
    assert result.stdout.decode().startswith("partial")


def test_retry_line_voids_the_partial_answer(tavo, fake_server):
    fake_server.enqueue(sse(text_delta("first"), "RETRY:\n", text_delta("second"), finish_chunk("stop"),
                            usage_chunk(10, 2), "data: [DONE]\n\n"))
    run(tavo, fake_server)
    session = session_dir(tavo)
    assert {"type": "retry"} in events(session)
    assistant = [m for m in read_jsonl(session / "conversation.jsonl") if m["role"] == "assistant"]
    texts = [b["text"] for b in assistant[-1]["content"] if b.get("type") == "text"]
    assert texts == ["second"]


def test_done_without_a_final_line_feed_still_completes(tavo, fake_server):
    fake_server.enqueue(sse(text_delta("complete"), finish_chunk("stop"), usage_chunk(10, 2), "data: [DONE]"))
    result = run(tavo, fake_server)
    assert result.stdout.decode().strip() == "complete"
    evs = events(session_dir(tavo))
    assert {"reason": "stop", "type": "stop"} in evs
    assert not [e for e in evs if e["type"] == "turn_error"]
