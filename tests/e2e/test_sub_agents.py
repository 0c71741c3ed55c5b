"""Sub-agents from outside: SubAgent calls of a batch run as separate agents against the
scripted server, each in a session of its own next to the parent's, and their reports
come back as the calls' results. The server tells a sub-agent's request from its
parent's by the newest plain user message, which for a sub-agent is its own prompt."""
import json
import re
import threading

from fake_server import StatusResponse, text_answer, tool_answer
from helpers import (conversation, error, events, model_args, of_type, run_prompt, stats,
                     strip_titles, tool_messages_of_request)

SUB_PREFIX = "SUB:"
SESSION_FILES = {"conversation.jsonl", "events.jsonl", "summary.txt", "plan.md", "plan.draft", "stats.json"}
LAUNCHED = re.compile(r"\x1b\[35m\[sub-agent (sub_\d{8}-\d{6}-[0-9a-f]{4})\] launched \(in=0, out=0\)\x1b\[0m\n")


def newest_user_text(request) -> str:
    for message in reversed(request.body["messages"]):
        if message.get("role") == "user" and isinstance(message.get("content"), str):
            return message["content"]
    return ""


def is_sub_request(request) -> bool:
    return newest_user_text(request).startswith(SUB_PREFIX)


def route_sub_agents(server, answers):
    """Answers each sub-agent's requests from answers[prompt] (a list, one per request,
    or a callable taking the request); the parent's requests take the queue."""
    lock = threading.Lock()
    used = {}

    def chooser(request):
        if not is_sub_request(request):
            return None
        prompt = newest_user_text(request)
        entry = answers[prompt]
        if callable(entry):
            return entry(request)
        with lock:
            n = used.get(prompt, 0)
            used[prompt] = n + 1
        return entry[min(n, len(entry) - 1)]

    server.chooser = chooser


def parent_requests(server):
    return [r for r in server.chat_requests() if not is_sub_request(r)]


def sub_requests(server):
    return [r for r in server.chat_requests() if is_sub_request(r)]


def launched_ids(stderr: str) -> list:
    return LAUNCHED.findall(stderr)


def sessions(tavo):
    """(parent session, {sub-agent id: its session directory})."""
    dirs = [p for p in tavo.project_dir().iterdir() if p.is_dir()]
    parents = [p for p in dirs if not p.name.startswith("sub_")]
    assert len(parents) == 1, dirs
    return parents[0], {p.name: p for p in dirs if p.name.startswith("sub_")}


def sub_call(call_id, prompt, **extra):
    return (call_id, "SubAgent", {"prompt": prompt, **extra})


def test_one_sub_agent_reports_back_and_its_counts_reach_the_parent(tavo, fake_server):
    prompt = SUB_PREFIX + " count the files"
    route_sub_agents(fake_server, {prompt: [text_answer("three files", reasoning="let me count",
                                                         prompt_tokens=300, completion_tokens=30)]})
    fake_server.enqueue(tool_answer([sub_call("s1", prompt, description="counter")]), text_answer("parent done"))
    result = run_prompt(tavo, fake_server, "delegate it")
    assert result.returncode == 0, result.stderr
    stderr = strip_titles(result.stderr.decode())
    ids = launched_ids(stderr)
    assert len(ids) == 1, stderr
    sub_id = ids[0]

    # The report on standard output, the status line on standard error.
    report = (f"[sub-agent {sub_id}] ok (in=300, out=30)\n── Thinking ──\nlet me count\n"
              "── Text ──\nthree files\n")
    assert report in result.stdout.decode()
    assert "SubAgent(counter)" in result.stdout.decode()

    # The report is the call's result for the model.
    expected = f"[sub-agent {sub_id}] ok (in=300, out=30)\nThinking: let me count\nText: three files"
    assert tool_messages_of_request(parent_requests(fake_server)[-1]) == [("s1", expected)]

    parent, subs = sessions(tavo)
    assert list(subs) == [sub_id]
    sub = subs[sub_id]
    assert {p.name for p in sub.iterdir()} == SESSION_FILES
    assert conversation(sub) == [
        {"role": "user", "content": prompt},
        {"role": "assistant", "content": [{"type": "thinking", "thinking": "let me count"},
                                          {"type": "text", "text": "three files"}]},
    ]
    sub_events = events(sub)
    assert of_type(sub_events, "user_input") == [{"type": "user_input", "content": prompt}]
    assert of_type(sub_events, "stop") == [{"type": "stop", "reason": "stop"}]
    sub_stats = stats(sub)
    assert (sub_stats["agent_request_count"], sub_stats["total_input_tokens"], sub_stats["total_output_tokens"]) \
        == (1, 300, 30)
    # A fresh sub-agent session starts with an empty history, plan and draft.
    assert (sub / "plan.md").read_text() == "" and (sub / "plan.draft").read_text() == ""

    # The parent's log and statistics: two requests of its own plus the sub-agent's.
    parent_events = events(parent)
    assert [e["content"] for e in of_type(parent_events, "tool_result")] == [expected]
    # The sub-agent's streamed text stays out of the parent's log.
    assert "".join(e["content"] for e in of_type(parent_events, "text")) == "parent done"
    st = stats(parent)
    assert st["sub_agent_request_count"] == 1
    assert st["agent_request_count"] == 3
    assert (st["total_input_tokens"], st["total_output_tokens"]) == (100 + 100 + 300, 20 + 20 + 30)
    # Costs and context size stay the parent's own: two requests of 100 tokens in at 1 and
    # 20 out at 2 per million.
    assert st["current_context_tokens"] == 120
    assert st["flash_cost_micros"] == 280

    request = sub_requests(fake_server)[0]
    assert request.body["model"] == "deepseek-v4-flash"
    assert [m["role"] for m in request.body["messages"]] == ["system", "user"]


def test_ten_sub_agents_run_at_most_eight_at_once_and_land_on_their_own_calls(tavo, fake_server):
    prompts = [f"{SUB_PREFIX} job {i}" for i in range(10)]
    # Slow answers, so the first eight overlap at the server.
    route_sub_agents(fake_server, {p: [text_answer(f"answer {i}", pieces=4, delay=0.25)]
                                   for i, p in enumerate(prompts)})
    fake_server.enqueue(tool_answer([sub_call(f"s{i}", p) for i, p in enumerate(prompts)]),
                        text_answer("all done"))
    result = run_prompt(tavo, fake_server, "fan out", timeout=120)
    assert result.returncode == 0, result.stderr
    assert fake_server.max_in_flight == 8
    assert len(sub_requests(fake_server)) == 10

    ids = launched_ids(strip_titles(result.stderr.decode()))
    assert len(set(ids)) == 10
    results = dict(tool_messages_of_request(parent_requests(fake_server)[-1]))
    assert list(results) == [f"s{i}" for i in range(10)]
    for i in range(10):
        # Launch statuses come in call order, so the i-th id belongs to the i-th call.
        assert results[f"s{i}"] == f"[sub-agent {ids[i]}] ok (in=100, out=20)\nThinking: \nText: answer {i}"

    parent, subs = sessions(tavo)
    assert sorted(subs) == sorted(ids)
    for i, sub_id in enumerate(ids):
        assert of_type(events(subs[sub_id]), "user_input") == [{"type": "user_input", "content": prompts[i]}]
    st = stats(parent)
    assert (st["sub_agent_request_count"], st["agent_request_count"]) == (10, 12)


def test_fork_starts_from_the_parents_history_summary_and_plan(tavo, fake_server):
    fake_server.enqueue(text_answer("first answer"))
    assert run_prompt(tavo, fake_server, "first prompt", "--session", "main").returncode == 0
    parent = tavo.project_dir() / "main"
    (parent / "summary.txt").write_text("SNAPSHOT-7d1")
    (parent / "plan.md").write_text("PLAN-7d1")
    (parent / "plan.draft").write_text("DRAFT-7d1")

    forked, fresh = SUB_PREFIX + " forked task", SUB_PREFIX + " fresh task"
    route_sub_agents(fake_server, {forked: [text_answer("forked done")], fresh: [text_answer("fresh done")]})
    fake_server.enqueue(tool_answer([sub_call("f1", forked, fork=True), sub_call("f2", fresh)]),
                        text_answer("parent done"))
    result = run_prompt(tavo, fake_server, "second prompt", "--session", "main")
    assert result.returncode == 0, result.stderr
    ids = launched_ids(strip_titles(result.stderr.decode()))
    assert len(ids) == 2
    _, subs = sessions(tavo)
    forked_dir, fresh_dir = subs[ids[0]], subs[ids[1]]

    # The forked sub-agent's conversation starts with the parent's as it was at launch.
    forked_conv = conversation(forked_dir)
    assert [m["content"] for m in forked_conv[:3] if isinstance(m["content"], str)] == ["first prompt",
                                                                                       "second prompt"]
    assert forked_conv[3]["role"] == "assistant"
    assert [b["name"] for b in forked_conv[3]["content"] if b["type"] == "tool_use"] == ["SubAgent", "SubAgent"]
    assert forked_conv[4] == {"role": "user", "content": forked}
    assert (forked_dir / "summary.txt").read_text() == "SNAPSHOT-7d1"
    assert (forked_dir / "plan.md").read_text() == "PLAN-7d1"
    # The draft, the event log and the statistics are never copied.
    assert (forked_dir / "plan.draft").read_text() == ""
    assert of_type(events(forked_dir), "session_start") == []
    assert of_type(events(forked_dir), "user_input") == [{"type": "user_input", "content": forked}]
    assert stats(forked_dir)["current_turn_count"] == 1

    by_prompt = {newest_user_text(r): r for r in sub_requests(fake_server)}
    forked_messages = by_prompt[forked].body["messages"]
    assert {"role": "user", "content": "first prompt"} in forked_messages
    assert "SNAPSHOT-7d1" in forked_messages[0]["content"] and "PLAN-7d1" in forked_messages[0]["content"]
    fresh_messages = by_prompt[fresh].body["messages"]
    assert [m["role"] for m in fresh_messages] == ["system", "user"]
    assert "SNAPSHOT-7d1" not in fresh_messages[0]["content"]
    assert conversation(fresh_dir)[0] == {"role": "user", "content": fresh}
    assert (fresh_dir / "summary.txt").read_text() == ""


def test_a_sub_agent_past_the_deadline_does_not_hold_up_the_parent(tavo, fake_server):
    slow = SUB_PREFIX + " take forever"
    route_sub_agents(fake_server, {slow: [text_answer("too late", pieces=2, delay=15)]})
    fake_server.enqueue(tool_answer([sub_call("t1", slow)]), text_answer("went on"))
    result = run_prompt(tavo, fake_server, "hurry", "--sub-agent-timeout", "2", timeout=60)
    assert result.returncode == 0, result.stderr
    stderr = strip_titles(result.stderr.decode())
    assert error("Sub-agent batch timed out after 2s.") in stderr
    assert tool_messages_of_request(parent_requests(fake_server)[-1]) == [("t1", "Sub-agent did not complete.")]
    assert "went on" in result.stdout.decode()
    parent, subs = sessions(tavo)
    st = stats(parent)
    assert (st["sub_agent_request_count"], st["agent_request_count"]) == (0, 2)
    # The sub-agent had started: its session is on disk with its prompt.
    (sub,) = subs.values()
    assert conversation(sub)[0] == {"role": "user", "content": slow}


def test_a_sub_agent_cut_off_by_the_deadline_ends_its_commands_at_once(tavo, fake_server):
    import os
    import signal

    from test_faults_run import process_gone, read_pid, wait_until
    jobs = SUB_PREFIX + " start two jobs"
    # One command leaves a job running in the background, the next one runs on.
    background = ("sh -c 'echo $$ > bg.pid; exec sleep 303' >/dev/null 2>&1 & "
                  "while [ ! -s bg.pid ]; do sleep 0.01; done; echo started")
    foreground = "sh -c 'echo $$ > fg.pid; exec sleep 303'; echo done"
    route_sub_agents(fake_server, {jobs: [tool_answer([("b1", "Bash", {"command": background}),
                                                       ("b2", "Bash", {"command": foreground})]),
                                          text_answer("never asked")]})
    route = fake_server.chooser
    seen = {}

    def chooser(request):
        answer = route(request)
        if answer is None and tool_messages_of_request(request):
            # The parent goes on after the deadline; the program is still running.
            seen["pids"] = [read_pid(tavo.work / "bg.pid"), read_pid(tavo.work / "fg.pid")]
            seen["gone"] = wait_until(lambda: all(process_gone(pid) for pid in seen["pids"]), timeout=5)
        return answer

    fake_server.chooser = chooser
    fake_server.enqueue(tool_answer([sub_call("t1", jobs)]), text_answer("went on"))
    try:
        result = run_prompt(tavo, fake_server, "go", "--sub-agent-timeout", "3", timeout=60)
        assert error("Sub-agent batch timed out after 3s.") in strip_titles(result.stderr.decode())
        assert tool_messages_of_request(parent_requests(fake_server)[-1]) == [("t1", "Sub-agent did not complete.")]
        assert seen["gone"], "the sub-agent's commands outlived its deadline"
        # The sub-agent stopped too: it asked nothing after its commands.
        assert len(sub_requests(fake_server)) == 1
    finally:
        for pid in seen.get("pids", []):
            if not process_gone(pid):
                os.kill(pid, signal.SIGKILL)


def test_a_failing_sub_agent_reports_failure_and_the_parent_goes_on(tavo, fake_server):
    doomed = SUB_PREFIX + " doomed"
    route_sub_agents(fake_server, {doomed: [StatusResponse(400, "bad request body")]})
    fake_server.enqueue(tool_answer([sub_call("d1", doomed)]), text_answer("coping"))
    result = run_prompt(tavo, fake_server, "try it")
    assert result.returncode == 0, result.stderr
    stderr = strip_titles(result.stderr.decode())
    (sub_id,) = launched_ids(stderr)
    assert error(f"[sub-agent {sub_id}] failed: ") in stderr
    assert f"[sub-agent {sub_id}] failed (in=0, out=0)\n" in result.stdout.decode()
    ((call_id, content),) = tool_messages_of_request(parent_requests(fake_server)[-1])
    assert call_id == "d1"
    prefix = f"[sub-agent {sub_id}] failed (in=0, out=0)\nThinking: \nText: Sub-agent failed: "
    assert content.startswith(prefix), content
    assert "400" in content and "bad request body" in content
    parent, subs = sessions(tavo)
    assert stats(parent)["sub_agent_request_count"] == 1
    assert list(subs) == [sub_id]


def test_a_sub_agent_cannot_start_sub_agents(tavo, fake_server):
    outer = SUB_PREFIX + " outer"
    route_sub_agents(fake_server, {outer: [tool_answer([sub_call("n1", SUB_PREFIX + " inner")]),
                                           text_answer("did it myself")]})
    fake_server.enqueue(tool_answer([sub_call("o1", outer)]), text_answer("ok"))
    result = run_prompt(tavo, fake_server, "nest")
    assert result.returncode == 0, result.stderr
    assert len(launched_ids(strip_titles(result.stderr.decode()))) == 1
    recursion = "Error: sub-agent recursion blocked: sub-agent cannot spawn sub-agents."
    assert tool_messages_of_request(sub_requests(fake_server)[-1]) == [("n1", recursion)]
    _, subs = sessions(tavo)
    assert len(subs) == 1
    ((_, content),) = tool_messages_of_request(parent_requests(fake_server)[-1])
    assert content.endswith("\nText: did it myself")


def test_disable_switch_starts_no_sub_agent(tavo, fake_server):
    route_sub_agents(fake_server, {SUB_PREFIX + " x": [text_answer("should not run")]})
    fake_server.enqueue(tool_answer([sub_call("x1", SUB_PREFIX + " x")]), text_answer("fine"))
    result = run_prompt(tavo, fake_server, "go", "--disable-sub-agent")
    assert result.returncode == 0, result.stderr
    assert_disabled(tavo, fake_server, result)


def test_json_rpc_option_disables_sub_agents(tavo, fake_server):
    route_sub_agents(fake_server, {SUB_PREFIX + " x": [text_answer("should not run")]})
    fake_server.enqueue(tool_answer([sub_call("x1", SUB_PREFIX + " x")]), text_answer("fine"))
    request = json.dumps({"prompt": "go", "options": {"disable_sub_agent": True}}).encode()
    result = tavo.run(*model_args(fake_server, "--json-rpc"), input=request)
    assert result.returncode == 0, result.stderr
    assert_disabled(tavo, fake_server, result)


def assert_disabled(tavo, fake_server, result):
    assert sub_requests(fake_server) == []
    assert launched_ids(result.stderr.decode()) == []
    assert tool_messages_of_request(parent_requests(fake_server)[-1]) == [
        ("x1", "Error: SubAgent is disabled by configuration.")]
    tools = [t["function"]["name"] for t in parent_requests(fake_server)[0].body["tools"]]
    assert "SubAgent" not in tools
    parent, subs = sessions(tavo)
    assert subs == {}
    assert stats(parent)["sub_agent_request_count"] == 0


def test_json_rpc_sub_agent_timeout_is_raised_to_five_seconds(tavo, fake_server):
    slow = SUB_PREFIX + " slow"
    route_sub_agents(fake_server, {slow: [text_answer("late", pieces=2, delay=20)]})
    fake_server.enqueue(tool_answer([sub_call("t1", slow)]), text_answer("went on"))
    request = json.dumps({"prompt": "go", "options": {"sub_agent_timeout": 1}}).encode()
    result = tavo.run(*model_args(fake_server, "--json-rpc"), input=request, timeout=60)
    assert result.returncode == 0, result.stderr
    assert error("Sub-agent batch timed out after 5s.") in strip_titles(result.stderr.decode())
    assert tool_messages_of_request(parent_requests(fake_server)[-1]) == [("t1", "Sub-agent did not complete.")]
