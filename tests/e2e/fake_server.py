"""A scripted chat-completions server for the tests (Python standard library, loopback only).

Each request takes the next scripted answer from a queue, or asks a chooser callable first,
so a test can tell, say, a sub-agent's request from its parent's. An answer is either a
stream of server-sent chunks (each with an optional delay; the connection may be cut
mid-answer), a status with headers and a body, or a dropped connection. Every request is
recorded with its path, headers and parsed JSON body, and the largest number of requests
in flight at once is tracked.

Use in pytest through the `fake_server` fixture:

    def test_something(tavo, fake_server):
        fake_server.enqueue(text_answer("hello"))
        tavo.run("--base-url", fake_server.base_url, "--api-key", "k", "hi")
        assert fake_server.requests[0].body["model"] == ...

Command-line mode, for tests written in other languages:

    python3 fake_server.py --serve SCRIPT.json [--record REQUESTS.jsonl]

prints "PORT <n>" on standard output once it listens, answers the script's responses in
order, appends one JSON line per request to the record file when the request arrives
({"method", "path", "headers", "body", "raw"}) and one when its answer is over
({"finished": <request index>, "client_gone": <bool>}), and stops when standard input
reaches its end. The script is a JSON list; each entry is one of
    {"status": 429, "headers": {"Retry-After": "7"}, "body": "text"}
    {"chunks": ["raw text", {"data": "raw", "delay": 0.1}, {"json": {...}}], "cut": false}
    {"drop": true}
    {"hang": 600}
where a {"json": ...} chunk is written as one "data: ..." event.
"""
from __future__ import annotations

import argparse
import json
import socket
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Optional, Union

try:
    import pytest
except ImportError:  # command-line mode does not need pytest
    pytest = None


# ---------------------------------------------------------------------------
# Scripted answers


@dataclass
class Chunk:
    """One piece of a streamed body, written after `delay` seconds."""

    data: Union[str, bytes]
    delay: float = 0.0

    def payload(self) -> bytes:
        return self.data.encode("utf-8") if isinstance(self.data, str) else self.data


@dataclass
class SSEResponse:
    """A success answer streamed chunk by chunk (chunked transfer encoding).

    With `cut` set the connection is closed after the chunks without the closing
    zero-length chunk, so the client sees the body break off mid-answer."""

    chunks: list = field(default_factory=list)
    cut: bool = False
    status: int = 200
    headers: dict = field(default_factory=dict)


@dataclass
class StatusResponse:
    """A whole answer with a status, headers and a body (e.g. 429 with Retry-After)."""

    status: int
    body: Union[str, bytes] = ""
    headers: dict = field(default_factory=dict)


@dataclass
class DropResponse:
    """Closes the connection without answering: a transport failure for the client."""


@dataclass
class HangResponse:
    """Reads the request and sends nothing for `seconds` (or until the client goes away),
    then closes the connection: a server that never answers."""

    seconds: float = 600.0


Response = Union[SSEResponse, StatusResponse, DropResponse, HangResponse]


# ---------------------------------------------------------------------------
# Builders of OpenAI-format streamed chunks


def data_line(obj: Any) -> str:
    """One server-sent event carrying `obj` as JSON."""
    return "data: " + json.dumps(obj, ensure_ascii=False) + "\n\n"


DONE = "data: [DONE]\n\n"


def _choice_chunk(delta: dict, finish_reason: Optional[str] = None) -> dict:
    return {
        "id": "chatcmpl-fake",
        "object": "chat.completion.chunk",
        "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}],
    }


def text_delta(text: str) -> dict:
    return _choice_chunk({"content": text})


def reasoning_delta(text: str) -> dict:
    return _choice_chunk({"reasoning_content": text})


def finish_chunk(reason: str = "stop") -> dict:
    return _choice_chunk({}, reason)


def usage_chunk(prompt_tokens: int, completion_tokens: int, cached_tokens: int = 0) -> dict:
    return {
        "id": "chatcmpl-fake",
        "object": "chat.completion.chunk",
        "choices": [],
        "usage": {
            "prompt_tokens": prompt_tokens,
            "completion_tokens": completion_tokens,
            "total_tokens": prompt_tokens + completion_tokens,
            "prompt_tokens_details": {"cached_tokens": cached_tokens},
        },
    }


def error_chunk(message: str) -> dict:
    return {"error": {"message": message}}


def _split(text: str, pieces: int) -> list:
    """Splits text into at most `pieces` non-empty parts (at least one part)."""
    if pieces <= 1 or len(text) <= 1:
        return [text]
    size = max(1, -(-len(text) // pieces))
    return [text[i : i + size] for i in range(0, len(text), size)]


def tool_call_deltas(index: int, call_id: str, name: str, arguments: Union[str, dict],
                     pieces: int = 3) -> list:
    """The fragments of one streamed tool call: the first carries id and name, the
    arguments text is spread over `pieces` fragments."""
    args = arguments if isinstance(arguments, str) else json.dumps(arguments, ensure_ascii=False)
    parts = _split(args, pieces)
    out = []
    for i, part in enumerate(parts):
        entry: dict = {"index": index, "function": {"arguments": part}}
        if i == 0:
            entry["id"] = call_id
            entry["type"] = "function"
            entry["function"]["name"] = name
        out.append(_choice_chunk({"tool_calls": [entry]}))
    return out


def sse(*items, cut: bool = False, delay: float = 0.0) -> SSEResponse:
    """Builds a streamed answer. Items: dicts (sent as data events), strings or bytes
    (sent raw), Chunk objects (raw with their own delay), or lists of those.
    `delay` applies to every item that is not already a Chunk."""
    chunks = []

    def add(item):
        if isinstance(item, Chunk):
            chunks.append(item)
        elif isinstance(item, dict):
            chunks.append(Chunk(data_line(item), delay))
        elif isinstance(item, (str, bytes)):
            chunks.append(Chunk(item, delay))
        elif isinstance(item, (list, tuple)):
            for sub in item:
                add(sub)
        else:
            raise TypeError(f"cannot stream {item!r}")

    for item in items:
        add(item)
    return SSEResponse(chunks=chunks, cut=cut)


def text_answer(text: str, reasoning: Optional[str] = None, prompt_tokens: int = 100,
                completion_tokens: int = 20, cached_tokens: int = 0, finish: str = "stop",
                pieces: int = 2, delay: float = 0.0) -> SSEResponse:
    """A complete answer: optional reasoning, the text in pieces, finish, usage, [DONE]."""
    items = []
    if reasoning:
        items += [reasoning_delta(p) for p in _split(reasoning, pieces)]
    items += [text_delta(p) for p in _split(text, pieces)]
    items += [finish_chunk(finish), usage_chunk(prompt_tokens, completion_tokens, cached_tokens), DONE]
    return sse(*items, delay=delay)


def tool_answer(calls: list, text: Optional[str] = None, reasoning: Optional[str] = None,
                prompt_tokens: int = 100, completion_tokens: int = 20, cached_tokens: int = 0,
                pieces: int = 3, delay: float = 0.0) -> SSEResponse:
    """An answer asking for tools. `calls` holds (id, name, arguments) tuples; arguments
    is a dict or a raw JSON text."""
    items = []
    if reasoning:
        items.append(reasoning_delta(reasoning))
    if text:
        items.append(text_delta(text))
    for index, (call_id, name, arguments) in enumerate(calls):
        items += tool_call_deltas(index, call_id, name, arguments, pieces)
    items += [finish_chunk("tool_calls"), usage_chunk(prompt_tokens, completion_tokens, cached_tokens), DONE]
    return sse(*items, delay=delay)


def response_from_script(entry: dict) -> Response:
    """Reads one entry of a command-line script (see the module text)."""
    if entry.get("drop"):
        return DropResponse()
    if "hang" in entry:
        return HangResponse(float(entry["hang"]))
    if "chunks" in entry:
        chunks = []
        for c in entry["chunks"]:
            if isinstance(c, str):
                chunks.append(Chunk(c))
            elif "json" in c:
                chunks.append(Chunk(data_line(c["json"]), float(c.get("delay", 0))))
            else:
                chunks.append(Chunk(c["data"], float(c.get("delay", 0))))
        return SSEResponse(chunks=chunks, cut=bool(entry.get("cut", False)),
                           status=int(entry.get("status", 200)), headers=dict(entry.get("headers", {})))
    return StatusResponse(status=int(entry["status"]), body=entry.get("body", ""),
                          headers=dict(entry.get("headers", {})))


# ---------------------------------------------------------------------------
# The server


@dataclass
class RecordedRequest:
    method: str
    path: str
    headers: dict  # lower-case names -> value (the last one when repeated)
    header_list: list  # (name, value) pairs as received
    raw: bytes
    body: Any  # parsed JSON, or None when the body was not JSON
    received_at: float  # time.monotonic() when the request was read
    client_gone: bool = False  # writing the answer failed: the client went away
    finished_at: Optional[float] = None  # when the answer was fully written

    def to_json(self) -> dict:
        return {
            "method": self.method,
            "path": self.path,
            "headers": self.headers,
            "body": self.body,
            "raw": self.raw.decode("utf-8", "replace"),
        }


class FakeServer:
    """The server and its script. Thread-safe; start() binds an ephemeral loopback port."""

    def __init__(self, record_path: Optional[str] = None):
        self._lock = threading.Lock()
        self._queue: list = []
        self.requests: list = []
        # chooser(request) -> Response or None; None falls back to the queue.
        self.chooser: Optional[Callable[[RecordedRequest], Optional[Response]]] = None
        # Answer used when neither the chooser nor the queue has one.
        self.default: Optional[Response] = None
        self.in_flight = 0
        self.max_in_flight = 0
        # Requests nobody scripted an answer for (they got status 599).
        self.unscripted: list = []
        self._leftover_allowed = False
        self._record_path = record_path
        self._httpd: Optional[ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None

    # -- script ------------------------------------------------------------
    def enqueue(self, *responses: Response) -> None:
        with self._lock:
            self._queue.extend(responses)

    def pending(self) -> int:
        with self._lock:
            return len(self._queue)

    def allow_leftover(self) -> None:
        """For a test that means to leave scripted answers unused (the program is expected
        to stop before asking for them)."""
        self._leftover_allowed = True

    def script_problems(self) -> list:
        """What the fixture fails a test for: answers scripted but never asked for, and
        requests that found no scripted answer."""
        problems = []
        with self._lock:
            if self._queue and not self._leftover_allowed:
                problems.append(f"{len(self._queue)} scripted answer(s) never requested: {self._queue!r}")
            for request in self.unscripted:
                problems.append(f"unscripted request {request.method} {request.path}: {request.raw[:300]!r}")
        return problems

    def _next_response(self, request: RecordedRequest) -> Response:
        if self.chooser is not None:
            chosen = self.chooser(request)
            if chosen is not None:
                return chosen
        with self._lock:
            if self._queue:
                return self._queue.pop(0)
        if self.default is not None:
            return self.default
        with self._lock:
            self.unscripted.append(request)
        return StatusResponse(599, "fake server: no scripted answer left")

    # -- lifecycle -----------------------------------------------------------
    @property
    def port(self) -> int:
        assert self._httpd is not None, "server not started"
        return self._httpd.server_address[1]

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def url(self) -> str:
        return self.base_url + "/chat/completions"

    def start(self) -> "FakeServer":
        server = self

        class Handler(_Handler):
            fake = server

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._httpd = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- bookkeeping ---------------------------------------------------------
    def _record(self, request: RecordedRequest) -> None:
        with self._lock:
            self.requests.append(request)
            self.in_flight += 1
            self.max_in_flight = max(self.max_in_flight, self.in_flight)
            if self._record_path:
                with open(self._record_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(request.to_json(), ensure_ascii=False) + "\n")

    def _done(self, request: RecordedRequest) -> None:
        with self._lock:
            self.in_flight -= 1
            if self._record_path:
                index = next(i for i, r in enumerate(self.requests) if r is request)
                with open(self._record_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"finished": index, "client_gone": request.client_gone}) + "\n")

    def chat_requests(self) -> list:
        """Recorded POSTs to /chat/completions, in arrival order."""
        with self._lock:
            return [r for r in self.requests if r.path.endswith("/chat/completions")]

    def wait_for_requests(self, count: int, timeout: float = 10.0) -> bool:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self._lock:
                if len(self.requests) >= count:
                    return True
            time.sleep(0.01)
        return False


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    fake: FakeServer  # set on the subclass made by FakeServer.start

    def log_message(self, format, *args):  # keep test output quiet
        pass

    def handle_expect_100(self):
        return True  # answer 100-continue as usual; the header is recorded anyway

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        try:
            body = json.loads(raw.decode("utf-8")) if raw else None
        except (UnicodeDecodeError, json.JSONDecodeError):
            body = None
        request = RecordedRequest(
            method=self.command,
            path=self.path,
            headers={k.lower(): v for k, v in self.headers.items()},
            header_list=list(self.headers.items()),
            raw=raw,
            body=body,
            received_at=time.monotonic(),
        )
        fake = self.fake
        fake._record(request)
        try:
            response = fake._next_response(request)
            self._answer(request, response)
        except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError, socket.timeout):
            request.client_gone = True
        finally:
            fake._done(request)
            self.close_connection = True

    def _answer(self, request: RecordedRequest, response: Response) -> None:
        if isinstance(response, DropResponse):
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if isinstance(response, HangResponse):
            # Only the client's departure or the time ends the wait.
            self.connection.settimeout(response.seconds)
            try:
                if self.connection.recv(1) == b"":
                    request.client_gone = True
            except (socket.timeout, OSError):
                pass
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if isinstance(response, StatusResponse):
            body = response.body.encode("utf-8") if isinstance(response.body, str) else response.body
            self.send_response(response.status)
            for name, value in response.headers.items():
                self.send_header(name, value)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            request.finished_at = time.monotonic()
            return
        self.send_response(response.status)
        for name, value in response.headers.items():
            self.send_header(name, value)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        for chunk in response.chunks:
            if chunk.delay > 0:
                time.sleep(chunk.delay)
            data = chunk.payload()
            if not data:
                continue
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        if response.cut:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        request.finished_at = time.monotonic()


# ---------------------------------------------------------------------------
# pytest fixture

if pytest is not None:

    @pytest.fixture
    def fake_server():
        """The server for one test. At the end every scripted answer must have been asked
        for (unless the test calls allow_leftover()) and every request must have found one."""
        server = FakeServer().start()
        try:
            yield server
        finally:
            server.stop()
        problems = server.script_problems()
        if problems:
            pytest.fail("fake server script not used as written:\n" + "\n".join(problems), pytrace=False)


# ---------------------------------------------------------------------------
# Command-line mode


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Scripted chat-completions server")
    parser.add_argument("--serve", required=True, help="JSON script of responses")
    parser.add_argument("--record", help="append one JSON line per request here")
    args = parser.parse_args(argv)
    with open(args.serve, encoding="utf-8") as f:
        script = json.load(f)
    server = FakeServer(record_path=args.record)
    server.enqueue(*[response_from_script(e) for e in script])
    server.start()
    sys.stdout.write(f"PORT {server.port}\n")
    sys.stdout.flush()
    try:
        sys.stdin.read()  # until the parent closes our input
    except KeyboardInterrupt:
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
