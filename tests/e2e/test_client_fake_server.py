"""The scripted chat-completions server that the end-to-end tests share."""
import http.client
import json
import socket
import threading
import time

import pytest

from fake_server import (DONE, Chunk, DropResponse, StatusResponse, sse, text_answer, text_delta,
                         tool_answer, usage_chunk)


def post(server, body=b'{"model":"m"}', headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("POST", "/chat/completions", body=body,
                 headers={"Content-Type": "application/json", **(headers or {})})
    return conn, conn.getresponse()


def data_events(raw: bytes):
    """The JSON payloads of the data lines, with "[DONE]" as a string."""
    out = []
    for line in raw.decode().split("\n"):
        if line.startswith("data: "):
            payload = line[len("data: "):]
            out.append(payload if payload == "[DONE]" else json.loads(payload))
    return out


def test_streams_a_text_answer_and_records_the_request(fake_server):
    fake_server.enqueue(text_answer("hello world", reasoning="hmm", prompt_tokens=7, completion_tokens=3,
                                    cached_tokens=2))
    conn, resp = post(fake_server, headers={"Authorization": "Bearer k"})
    assert resp.status == 200
    assert resp.getheader("Content-Type") == "text/event-stream"
    events = data_events(resp.read())
    texts = [e["choices"][0]["delta"].get("content") for e in events[:-1] if e.get("choices")]
    reasoning = [e["choices"][0]["delta"].get("reasoning_content") for e in events[:-1] if e.get("choices")]
    assert "".join(t for t in texts if t) == "hello world"
    assert "".join(r for r in reasoning if r) == "hmm"
    assert events[-2]["usage"]["prompt_tokens_details"]["cached_tokens"] == 2
    assert events[-1] == "[DONE]"
    request = fake_server.requests[0]
    assert (request.method, request.path, request.body) == ("POST", "/chat/completions", {"model": "m"})
    assert request.headers["authorization"] == "Bearer k"
    conn.close()


def test_tool_call_arguments_are_split_into_fragments(fake_server):
    fake_server.enqueue(tool_answer([("c1", "Read", {"path": "a.txt"}), ("c2", "Bash", '{"command":"ls"}')]))
    _, resp = post(fake_server)
    events = data_events(resp.read())
    calls = {}
    for e in events:
        if e == "[DONE]" or not e.get("choices"):
            continue
        for frag in e["choices"][0]["delta"].get("tool_calls", []):
            call = calls.setdefault(frag["index"], {"id": None, "name": None, "args": "", "fragments": 0})
            call["id"] = frag.get("id", call["id"])
            call["name"] = frag.get("function", {}).get("name", call["name"])
            call["args"] += frag["function"]["arguments"]
            call["fragments"] += 1
    assert calls[0]["id"] == "c1" and calls[0]["name"] == "Read" and json.loads(calls[0]["args"]) == {"path": "a.txt"}
    assert calls[1]["args"] == '{"command":"ls"}'
    assert all(c["fragments"] > 1 for c in calls.values())
    finishes = [e["choices"][0]["finish_reason"] for e in events if e != "[DONE]" and e.get("choices")]
    assert finishes[-1] == "tool_calls"


def test_status_answers_carry_headers_and_body(fake_server):
    fake_server.enqueue(StatusResponse(429, "slow down", {"Retry-After": "7"}))
    _, resp = post(fake_server)
    assert resp.status == 429
    assert resp.getheader("Retry-After") == "7"
    assert resp.read() == b"slow down"


def test_cut_answer_breaks_off_and_drop_sends_nothing(fake_server):
    fake_server.enqueue(sse(text_delta("partial"), cut=True), DropResponse())
    _, resp = post(fake_server)
    with pytest.raises(http.client.IncompleteRead):
        resp.read()
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        post(fake_server)


def test_raw_chunks_keep_their_bytes(fake_server):
    fake_server.enqueue(sse("RETRY:\n", usage_chunk(1, 1), "data: [DONE]"))
    _, resp = post(fake_server)
    raw = resp.read()
    assert raw.startswith(b"RETRY:\n")
    assert raw.endswith(b"data: [DONE]")


def test_chooser_picks_answers_by_request_and_queue_is_the_fallback(fake_server):
    fake_server.enqueue(text_answer("from queue"))
    fake_server.chooser = lambda req: text_answer("for sub") if req.body and req.body.get("sub") else None
    _, resp = post(fake_server, body=b'{"sub": true}')
    assert "for" in resp.read().decode()
    _, resp = post(fake_server)
    assert "from" in resp.read().decode()
    assert fake_server.pending() == 0


@pytest.mark.parametrize("scripted, posts, allow_leftover, problems", [
    (1, 1, False, []),
    (2, 1, False, ["1 scripted answer(s) never requested"]),
    (2, 1, True, []),
    (0, 1, False, ["unscripted request POST /chat/completions"]),
    (0, 1, True, ["unscripted request POST /chat/completions"]),
], ids=["all used", "one left", "one left on purpose", "unscripted", "unscripted despite leftover allowed"])
def test_the_fixture_fails_unused_answers_and_unscripted_requests(scripted, posts, allow_leftover, problems):
    # An own server: the fixture's would fail this test at its end.
    from fake_server import FakeServer
    with FakeServer() as server:
        server.enqueue(*[text_answer(f"answer {i}") for i in range(scripted)])
        if allow_leftover:
            server.allow_leftover()
        for _ in range(posts):
            _, resp = post(server)
            body = resp.read()
        assert (resp.status == 599) == (scripted == 0)
        if scripted == 0:
            assert body == b"fake server: no scripted answer left"
        found = server.script_problems()
    assert len(found) == len(problems) and all(f.startswith(w) for f, w in zip(found, problems)), found


def test_tracks_requests_in_flight(fake_server):
    slow = sse(Chunk(DONE, 0.5))
    fake_server.default = slow
    threads = [threading.Thread(target=lambda: post(fake_server)[1].read()) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert fake_server.max_in_flight == 3
    # The handler counts a request out after its last write, which can come just after
    # the client has read that write.
    deadline = time.monotonic() + 5
    while fake_server.in_flight and time.monotonic() < deadline:
        time.sleep(0.01)
    assert fake_server.in_flight == 0


def test_records_when_the_client_goes_away(fake_server):
    fake_server.enqueue(sse(text_delta("a"), *[Chunk(json.dumps({}) + "\n", 0.05) for _ in range(100)]))
    sock = socket.create_connection(("127.0.0.1", fake_server.port), timeout=10)
    sock.sendall(b"POST /chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}")
    assert sock.recv(100).startswith(b"HTTP/1.1 200")
    sock.close()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and not fake_server.requests[0].client_gone:
        time.sleep(0.05)
    assert fake_server.requests[0].client_gone
