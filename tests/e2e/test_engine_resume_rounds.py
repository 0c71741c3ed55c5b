"""A session cut off by a kill and taken up again: the resumed request pairs every tool call
with the results that follow it, also when call ids repeat across answers, and the
counters of an answer are on disk before its tools run. Also the compaction that keeps the
user's own request rather than a note the program injected."""
import json
import os
import signal
import subprocess
import time

from conftest import TAVO_BIN
from fake_server import HangResponse, text_answer, tool_answer
from helpers import conversation, model_args, run_prompt, session_dir, stats

SESSION = ("--session", "main")


def scavenged_call(name, arguments, text="Let me look."):
    """An answer that writes its tool call into the text; the program names the call
    `scavenged_0`, afresh in every answer."""
    call = json.dumps({"name": name, "arguments": arguments})
    return text_answer(f"{text} <tool_call>{call}</tool_call>")


def wait_until(predicate, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.02)


def start_prompt(tavo, server, prompt, *extra):
    """The program running `prompt` in the background, in a process group of its own."""
    env = dict(tavo.env, TAVO_WEB_READER_URL=server.base_url + "/")
    return subprocess.Popen([TAVO_BIN, *model_args(server, *extra), prompt], cwd=str(tavo.work), env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def kill(process):
    os.killpg(process.pid, signal.SIGKILL)
    process.wait(timeout=10)


def fetch_hangs_after(server, requests_before):
    """True once the page read of a WebFetch call reached the server: the call runs."""
    return lambda: len(server.requests) > requests_before and not server.requests[-1].path.endswith(
        "/chat/completions")


def assert_every_call_answered_in_place(messages):
    """The rule services enforce: an assistant's tool calls are followed directly by one
    tool message per call."""
    for i, message in enumerate(messages):
        calls = message.get("tool_calls")
        if message.get("role") != "assistant" or not calls:
            continue
        following = []
        for later in messages[i + 1:]:
            if later.get("role") != "tool":
                break
            following.append(later["tool_call_id"])
        assert following, f"assistant with tool calls followed by {messages[i + 1:i + 2]}"
        assert sorted(c["id"] for c in calls) == sorted(following), (calls, following)


def test_resume_after_a_kill_between_a_call_and_its_results_pairs_calls_by_position(tavo, fake_server):
    # Prompt one: a written call, run and answered, named scavenged_0.
    fake_server.enqueue(scavenged_call("Bash", {"command": "echo first"}), text_answer("first done"))
    run_prompt(tavo, fake_server, "one", *SESSION)

    # Prompt two: another written call, again scavenged_0, killed while it runs: the
    # assistant line is stored, its results never are.
    fake_server.enqueue(scavenged_call("WebFetch", {"url": "https://example.com/slow"}), HangResponse(30))
    before = len(fake_server.requests)
    process = start_prompt(tavo, fake_server, "two", *SESSION)
    try:
        wait_until(fetch_hangs_after(fake_server, before), "the page read")
    finally:
        kill(process)
    session = session_dir(tavo)
    stored = conversation(session)
    calls = [b["id"] for m in stored if m["role"] == "assistant" for b in m["content"] if b["type"] == "tool_use"]
    assert calls == ["scavenged_0", "scavenged_0"]
    assert stored[-1]["role"] == "assistant"

    # Two more prompts of the resumed session: each request is one a service accepts.
    fake_server.enqueue(text_answer("three done"), text_answer("four done"))
    run_prompt(tavo, fake_server, "three", *SESSION)
    run_prompt(tavo, fake_server, "four", *SESSION)
    for request in fake_server.chat_requests()[-2:]:
        messages = request.body["messages"]
        assert_every_call_answered_in_place(messages)
        # The answered call of prompt one stays; the one cut off loses its call only.
        with_calls = [m for m in messages if m.get("tool_calls")]
        assert [c["id"] for m in with_calls for c in m["tool_calls"]] == ["scavenged_0"]
        assert with_calls[0]["tool_calls"][0]["function"]["name"] == "Bash"
        cut_off = [m for m in messages if m.get("role") == "assistant" and "Let me look." in m["content"]]
        assert len(cut_off) == 2 and "tool_calls" not in cut_off[1]


def test_counters_are_on_disk_once_the_usage_is_booked(tavo, fake_server):
    # Three answers, each killed while its tool runs: every request's tokens and cost are
    # already saved, though the tool phase never ended.
    for round_ in range(3):
        fake_server.enqueue(tool_answer([(f"f{round_}", "WebFetch", {"url": "https://example.com/"})],
                                        prompt_tokens=1000, completion_tokens=500),
                            HangResponse(30))
        before = len(fake_server.requests)
        process = start_prompt(tavo, fake_server, f"prompt {round_}", *SESSION)
        try:
            wait_until(fetch_hangs_after(fake_server, before), "the page read")
            st = stats(session_dir(tavo))
        finally:
            kill(process)
        n = round_ + 1
        assert st["agent_request_count"] == n
        assert st["total_input_tokens"] == 1000 * n and st["total_output_tokens"] == 500 * n
        assert st["current_context_tokens"] == 1500
        # 1000 input at 1 and 500 output at 2 per million tokens.
        assert st["flash_cost_micros"] == 2000 * n
        assert st["current_turn_count"] == n


def test_emergency_compaction_keeps_the_users_request_not_the_injected_note(tavo, fake_server):
    for i in range(4):
        fake_server.enqueue(text_answer(f"answer {i}"))
        run_prompt(tavo, fake_server, f"prompt {i}", *SESSION)
    summary = text_answer("Task focus: the build\nLatest request: fix the build")
    fake_server.chooser = lambda request: summary if "tools" not in request.body else None
    # The failed command injects a recovery note; its answer filled 96 % of the context,
    # so the next request first compacts at the Emergency level.
    fake_server.enqueue(tool_answer([("b1", "Bash", {"command": "exit 3"})], prompt_tokens=9600),
                        text_answer("fixed"))
    result = run_prompt(tavo, fake_server, "fix the build", *SESSION, "--max-context", "10000")
    assert b"Injecting hint (belief 0.60)" in result.stderr

    requests = fake_server.chat_requests()
    assert ["tools" in r.body for r in requests[-3:]] == [True, False, True]
    messages = requests[-1].body["messages"][1:]
    assert [m["role"] for m in messages] == ["user", "assistant", "tool", "user"]
    assert messages[0]["content"] == "fix the build"
    assert messages[3]["content"].startswith("[System note: belief 0.60")
    assert conversation(session_dir(tavo))[0] == {"role": "user", "content": "fix the build"}
