"""One prompt through the whole agent, from outside: plain answers, tool batches, the
request limit, restarts and ends of an answer, checked on the standard streams and in
the session files afterwards."""
import pytest

from fake_server import (DONE, finish_chunk, reasoning_delta, sse, text_answer, text_delta, tool_answer,
                         tool_call_deltas, usage_chunk)
from helpers import (assert_canonical_lines, conversation, error, events, info, of_type, resume_line,
                     run_prompt, session_dir, stats, strip_titles, tool_messages_of_request, tool_results,
                     tracking, types)

STATS_KEYS = ["current_turn_count", "agent_request_count", "compact_request_count", "sub_agent_request_count",
              "total_input_tokens", "total_output_tokens", "total_cache_read_tokens",
              "total_cache_creation_tokens", "current_context_tokens", "flash_cost_micros", "pro_cost_micros",
              "last_updated"]


def test_plain_answer_is_shown_logged_stored_and_booked(tavo, fake_server):
    fake_server.enqueue(text_answer("Hello world", reasoning="think", prompt_tokens=1000, completion_tokens=50,
                                    cached_tokens=400))
    result = run_prompt(tavo, fake_server, "hi")
    assert result.stdout == b"\x1b[90mthi\x1b[0m\x1b[90mnk\x1b[0m\nHello world\n"
    session = session_dir(tavo)
    assert strip_titles(result.stderr.decode()) == info("Shutting down...") + resume_line(session.name)

    evs = events(session)
    assert evs == [
        {"type": "session_start", "session_id": session.name},
        {"type": "turn_start", "belief": 0.75, "forced_model": None, "model": "deepseek-v4-flash"},
        {"type": "user_input", "content": "hi"},
        {"type": "thinking", "content": "thi"},
        {"type": "thinking", "content": "nk"},
        {"type": "text", "content": "Hello "},
        {"type": "text", "content": "world"},
        {"type": "usage", "input_tokens": 600, "output_tokens": 50, "cache_read_input_tokens": 400,
         "cache_creation_input_tokens": 0, "kind": "agent"},
        {"type": "stop", "reason": "stop"},
        {"type": "turn_tracking", "decision": "Stop", "tool_call_count": 0, "tool_error_count": 0,
         "belief": 0.75, "model": "deepseek-v4-flash"},
    ]
    assert_canonical_lines(session / "events.jsonl")

    assert conversation(session) == [
        {"role": "user", "content": "hi"},
        {"role": "assistant", "content": [{"type": "thinking", "thinking": "think"},
                                          {"type": "text", "text": "Hello world"}]},
    ]
    assert_canonical_lines(session / "conversation.jsonl")

    st = stats(session)
    assert list(st) == STATS_KEYS
    # 600 input at 1, 50 output at 2 and 400 cache reads at 0.02 per million tokens.
    assert {k: v for k, v in st.items() if k != "last_updated"} == {
        "current_turn_count": 1, "agent_request_count": 1, "compact_request_count": 0,
        "sub_agent_request_count": 0, "total_input_tokens": 600, "total_output_tokens": 50,
        "total_cache_read_tokens": 400, "total_cache_creation_tokens": 0, "current_context_tokens": 1050,
        "flash_cost_micros": 708, "pro_cost_micros": 0}
    assert st["last_updated"].endswith("Z") and "T" in st["last_updated"]

    request = fake_server.chat_requests()[0]
    assert request.headers["authorization"] == "Bearer k"
    assert request.body["model"] == "deepseek-v4-flash"
    assert request.body["stream"] is True
    messages = request.body["messages"]
    assert messages[0]["role"] == "system" and messages[1:] == [{"role": "user", "content": "hi"}]
    assert [t["function"]["name"] for t in request.body["tools"]]


def test_pro_tier_books_pro_prices(tavo, fake_server):
    fake_server.enqueue(text_answer("ok", prompt_tokens=1000, completion_tokens=100))
    result = run_prompt(tavo, fake_server, "hi", "--model", "pro")
    assert fake_server.chat_requests()[0].body["model"] == "deepseek-v4-pro"
    st = stats(session_dir(tavo))
    assert (st["flash_cost_micros"], st["pro_cost_micros"]) == (0, 3600)
    assert of_type(events(session_dir(tavo)), "turn_start")[0]["model"] == "deepseek-v4-pro"


# Two shell commands that each wait for the other's mark: both finish only when they run
# at the same time; one after the other, the first gives up after ten seconds.
RENDEZVOUS_A = ("touch a.mark; for i in $(seq 200); do [ -f b.mark ] && break; sleep 0.05; done; "
                "[ -f b.mark ] && echo A saw B")
RENDEZVOUS_B = ("touch b.mark; for i in $(seq 200); do [ -f a.mark ] && break; sleep 0.05; done; "
                "[ -f a.mark ] && echo B saw A")


def test_tool_batch_runs_concurrently_with_results_in_call_order(tavo, fake_server):
    (tavo.work / "f.txt").write_text("one\ntwo\n")
    fake_server.enqueue(
        tool_answer([("c1", "Bash", {"command": "sleep 0.5; echo slow first"}),
                     ("c2", "Bash", {"command": RENDEZVOUS_A}),
                     ("c3", "Bash", {"command": RENDEZVOUS_B}),
                     ("c4", "Read", {"path": "f.txt"}),
                     ("c5", "Bash", {"command": "echo oops; exit 3"})]),
        text_answer("done"))
    result = run_prompt(tavo, fake_server, "go")
    assert result.returncode == 0, result.stderr
    session = session_dir(tavo)

    expected = [("c1", "slow first\n"), ("c2", "A saw B\n"), ("c3", "B saw A\n"),
                ("c4", "Read(f.txt) [3 lines, 8 bytes]\none\ntwo\n"),
                ("c5", "oops\n\n\nProcess completed with exit code 3.")]
    conv = conversation(session)
    assert [m["role"] for m in conv] == ["user", "assistant", "user", "assistant"]
    assert [b["id"] for b in conv[1]["content"] if b["type"] == "tool_use"] == ["c1", "c2", "c3", "c4", "c5"]
    assert tool_results(conv[2]) == expected
    # The model gets the results as tool messages in call order.
    assert tool_messages_of_request(fake_server.chat_requests()[1]) == expected

    evs = events(session)
    assert [(e["tool_use_id"], e["content"]) for e in of_type(evs, "tool_result")] == expected
    # All calls were streamed (and logged) before any result; signals come before the results.
    kinds = types(evs)
    assert kinds.index("tool_result") > max(i for i, k in enumerate(kinds) if k == "tool_call")
    assert kinds.index("signal") < kinds.index("tool_result")
    assert of_type(evs, "signal") == [{
        "type": "signal", "version": 1, "signal_kind": "ToolFailed", "severity": 1.0, "source_tool": "Bash",
        "exit_code": 3, "matched_pattern": None, "message": "process exited with code 3"}]
    # Four successes and one failure: (3 + 4) / (4 + 5).
    assert tracking(evs) == {"type": "turn_tracking", "decision": "Stop", "tool_call_count": 5,
                             "tool_error_count": 0, "belief": pytest.approx(7 / 9), "model": "deepseek-v4-flash"}

    out = result.stdout.decode()
    # Tool lines as the calls arrive, then one digest per result in call order, then the answer.
    assert out.startswith("\n\x1b[33m[tool] Bash(sleep 0.5; echo slow first)\x1b[0m\n")
    positions = [out.index(text) for text in ["slow first\n\n", "A saw B\n\n", "B saw A\n\n",
                                              "Read(f.txt) [3 lines, 8 bytes]\n", "Process completed", "done\n"]]
    assert positions == sorted(positions)
    assert stats(session)["agent_request_count"] == 2


def test_max_turns_reached_fails_the_prompt(tavo, fake_server):
    (tavo.work / "f.txt").write_text("x\n")
    fake_server.enqueue(tool_answer([("c1", "Read", {"path": "f.txt"})]),
                        tool_answer([("c2", "Glob", {"pattern": "*.txt"})]))
    result = run_prompt(tavo, fake_server, "loop", "--max-turns", "2", status=1)
    assert len(fake_server.chat_requests()) == 2
    stderr = strip_titles(result.stderr.decode())
    assert error("max_turns exhausted before end_turn") in stderr
    session = session_dir(tavo)
    evs = events(session)
    assert tracking(evs)["decision"] == "Failed" and tracking(evs)["tool_call_count"] == 2
    assert not of_type(evs, "turn_error")
    conv = conversation(session)
    # Both batches were answered; the prompt ended after the second one without a third request.
    assert [m["role"] for m in conv] == ["user", "assistant", "user", "assistant", "user"]
    assert tool_results(conv[-1])[0][0] == "c2"
    assert stats(session)["agent_request_count"] == 2


def test_max_turns_zero_sends_no_request(tavo, fake_server):
    result = run_prompt(tavo, fake_server, "nothing", "--max-turns", "0", status=1)
    assert fake_server.requests == []
    session = session_dir(tavo)
    assert conversation(session) == [{"role": "user", "content": "nothing"}]
    assert types(events(session))[1:] == ["turn_start", "user_input", "turn_tracking"]
    st = stats(session)
    assert (st["current_turn_count"], st["agent_request_count"]) == (1, 0)
    assert error("max_turns exhausted before end_turn") in result.stderr.decode()


@pytest.mark.parametrize("reason,decision,shown", [
    ("length", "Failed", "stop: length"),
    ("max_tokens", "Failed", "stop: max_tokens"),
    ("end_turn", "Stop", None),
    ("content_filter", "Stop", None),
])
def test_stop_reason_decides_the_outcome(tavo, fake_server, reason, decision, shown):
    fake_server.enqueue(text_answer("cut short", finish=reason))
    result = run_prompt(tavo, fake_server, "go", status=1 if decision == "Failed" else 0)
    session = session_dir(tavo)
    evs = events(session)
    assert of_type(evs, "stop") == [{"type": "stop", "reason": reason}]
    assert tracking(evs)["decision"] == decision
    # The answer is stored either way; a failure is shown after the answer's line break.
    assert conversation(session)[-1]["content"][1] == {"type": "text", "text": "cut short"}
    assert result.stdout == b"cut short\n"
    stderr = strip_titles(result.stderr.decode())
    if shown:
        assert error(shown) in stderr
    else:
        assert "Error" not in stderr


def test_restarted_answer_discards_what_came_before(tavo, fake_server):
    fake_server.enqueue(sse(reasoning_delta("first try"), text_delta("garbage "),
                            "RETRY:\n\n",
                            text_delta("\n\ngood"), finish_chunk("stop"), usage_chunk(10, 5), DONE))
    result = run_prompt(tavo, fake_server, "go")
    session = session_dir(tavo)
    # What was shown and logged stays; the stored answer holds only the restarted part.
    assert result.stdout == b"\x1b[90mfirst try\x1b[0m\ngarbage good\n"
    assert strip_titles(result.stderr.decode()).startswith("RETRY\n")
    evs = events(session)
    assert types(evs)[3:] == ["thinking", "text", "retry", "text", "usage", "stop", "turn_tracking"]
    assert conversation(session)[-1] == {"role": "assistant", "content": [
        {"type": "thinking", "thinking": ""}, {"type": "text", "text": "good"}]}
    assert stats(session)["total_input_tokens"] == 10


def test_tool_calls_with_end_turn_still_run(tavo, fake_server):
    (tavo.work / "f.txt").write_text("x\n")
    fake_server.enqueue(sse(*tool_call_deltas(0, "c1", "Read", {"path": "f.txt"}),
                            finish_chunk("end_turn"), usage_chunk(10, 5), DONE))
    result = run_prompt(tavo, fake_server, "go")
    session = session_dir(tavo)
    conv = conversation(session)
    # The call ran and was answered, and no further request was sent.
    assert tool_results(conv[-1]) == [("c1", "Read(f.txt) [2 lines, 2 bytes]\nx\n")]
    assert len(fake_server.chat_requests()) == 1
    assert tracking(events(session))["decision"] == "Stop"


def test_two_prompts_in_one_session_keep_the_history(tavo, fake_server):
    fake_server.enqueue(text_answer("first answer"))
    assert run_prompt(tavo, fake_server, "one", "--session", "s1").returncode == 0
    fake_server.enqueue(text_answer("second answer"))
    result = run_prompt(tavo, fake_server, "two", "--session", "s1")
    second = fake_server.chat_requests()[1].body["messages"][1:]
    assert second == [
        {"role": "user", "content": "one"},
        {"role": "assistant", "content": "first answer", "reasoning_content": ""},
        {"role": "user", "content": "two"},
    ]
    session = session_dir(tavo)
    assert session.name == "s1"
    assert types(events(session)).count("session_start") == 1
    assert stats(session)["current_turn_count"] == 2


def test_tool_call_written_into_the_text_is_run(tavo, fake_server):
    (tavo.work / "f.txt").write_text("x\n")
    fake_server.enqueue(
        text_answer('Let me check. <tool_call>{"name": "Read", "arguments": {"path": "f.txt"}}</tool_call>'),
        text_answer("It holds x."))
    result = run_prompt(tavo, fake_server, "go")
    session = session_dir(tavo)
    evs = events(session)
    assert of_type(evs, "scavenge") == [{"type": "scavenge", "note": "scavenged Read from content"}]
    conv = conversation(session)
    assert conv[1]["content"][2] == {"type": "tool_use", "id": "scavenged_0", "name": "Read",
                                     "input": {"path": "f.txt"}}
    assert tool_results(conv[2]) == [("scavenged_0", "Read(f.txt) [2 lines, 2 bytes]\nx\n")]
    # The stop reason "stop" became a tool request, so the result went back to the model.
    assert len(fake_server.chat_requests()) == 2
    assert tool_messages_of_request(fake_server.chat_requests()[1]) == tool_results(conv[2])
    assert tracking(evs)["tool_call_count"] == 1
