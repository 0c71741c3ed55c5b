"""Compaction and the plan tools from outside: the summary request, `summary.txt`, the cut
conversation, the gates that keep a compaction from happening, and PlanConfirm/PlanClear
with their plan files."""
import pytest

from fake_server import DONE, StatusResponse, finish_chunk, sse, text_answer, text_delta, tool_answer, usage_chunk
from helpers import (conversation, events, info, of_type, run_prompt, session_dir, stats, strip_titles,
                     tool_result_messages, tool_results, tracking, types)

SUMMARY_PROMPT = "\n".join([
    "Summarise the conversation turns above into a concise context snapshot.",
    "Output exactly the 5 fields below, one field per line.",
    "After each colon, write the content — do not leave the field empty.",
    "",
    "Task focus:",
    "  (one sentence: what task or topic the user is working on)",
    "Latest request:",
    "  (the most recent user instruction or question)",
    "Progress:",
    "  (what has been completed, what remains, any blockers)",
    "Tool evidence:",
    "  (describe tool actions in plain language — do NOT write tool call syntax",
    "   like Read(path), Bash(cmd), [tool], Grep(pattern) etc.)",
    "Reflections:",
    "  (insights, decisions, open questions)",
    "",
    'Start directly with "Task focus:" — no preamble, no markdown, no code fences.',
])

SUMMARY = "Task focus: testing\nLatest request: prompt 4"


def is_summary_request(request):
    """The summary request is the only one sent without tool definitions."""
    return "tools" not in request.body


class SummaryAnswers:
    """Answers every summary request with the given answers in turn (the last one repeats)
    and keeps the requests."""

    def __init__(self, server, *answers):
        self.answers = list(answers) or [text_answer(SUMMARY, prompt_tokens=300, completion_tokens=30)]
        self.requests = []
        server.chooser = self

    def __call__(self, request):
        if not is_summary_request(request):
            return None
        self.requests.append(request)
        return self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]


def build_history(tavo, server, *extra, prompts=4, last_usage=900):
    """Runs `prompts` prompts in the session "main"; the last answer reports a context of
    `last_usage` + 20 tokens."""
    for i in range(prompts):
        server.enqueue(text_answer(f"answer {i}", prompt_tokens=last_usage if i == prompts - 1 else 50))
        result = run_prompt(tavo, server, f"prompt {i}", "--session", "main", *extra)
        assert result.returncode == 0, result.stderr
    return session_dir(tavo)


def history_messages(prompts):
    out = []
    for i in range(prompts):
        out += [{"role": "user", "content": f"prompt {i}"},
                {"role": "assistant", "content": f"answer {i}", "reasoning_content": ""}]
    return out


def test_auto_compaction_before_the_first_request(tavo, fake_server):
    session = build_history(tavo, fake_server, "--max-context", "1000")
    summaries = SummaryAnswers(fake_server)
    fake_server.enqueue(text_answer("after"))
    result = run_prompt(tavo, fake_server, "prompt 4", "--session", "main", "--max-context", "1000")
    assert result.stdout == b"after\n"

    # One summary request: the dropped turns, then the summary prompt; no tools.
    assert len(summaries.requests) == 1
    body = summaries.requests[0].body
    assert body["model"] == "deepseek-v4-flash" and body["stream"] is True
    assert body["messages"][0]["role"] == "system"
    assert body["messages"][1:] == history_messages(4) + [{"role": "user", "content": SUMMARY_PROMPT}]

    # 92 % of the window: the tier keeps only the newest user turn.
    assert (session / "summary.txt").read_text() == SUMMARY + "\n"
    assert conversation(session) == [
        {"role": "user", "content": "prompt 4"},
        {"role": "assistant", "content": [{"type": "thinking", "thinking": ""}, {"type": "text", "text": "after"}]},
    ]
    # The request that follows carries the snapshot in its system prompt and the cut history.
    request = fake_server.chat_requests()[-1]
    assert not is_summary_request(request)
    system = request.body["messages"][0]["content"]
    assert "<context-snapshot>\n" + SUMMARY in system
    assert request.body["messages"][1:] == [{"role": "user", "content": "prompt 4"}]

    evs = events(session)
    last_prompt = evs[max(i for i, e in enumerate(evs) if e["type"] == "turn_start"):]
    assert types(last_prompt) == ["turn_start", "user_input", "usage", "text", "text", "usage", "stop",
                                  "turn_tracking"]
    assert last_prompt[2] == {"type": "usage", "input_tokens": 300, "output_tokens": 30,
                              "cache_read_input_tokens": 0, "cache_creation_input_tokens": 0, "kind": "compact"}
    assert of_type(evs, "compact") == []
    st = stats(session)
    # The summary request is counted apart and costs nothing.
    assert (st["compact_request_count"], st["agent_request_count"]) == (1, 5)
    assert st["total_input_tokens"] == 50 * 3 + 900 + 300 + 100
    assert st["flash_cost_micros"] == 3 * 90 + 940 + 140
    assert st["current_context_tokens"] == 120


def test_auto_compaction_between_requests_of_one_prompt(tavo, fake_server):
    session = build_history(tavo, fake_server, "--max-context", "1000", prompts=3, last_usage=50)
    (tavo.work / "f.txt").write_text("x\n")
    summaries = SummaryAnswers(fake_server)
    fake_server.enqueue(tool_answer([("r1", "Read", {"path": "f.txt"})], prompt_tokens=900),
                        tool_answer([("r2", "Glob", {"pattern": "*.txt"})], prompt_tokens=950),
                        text_answer("after"))
    result = run_prompt(tavo, fake_server, "prompt 3", "--session", "main", "--max-context", "1000")
    # The first request saw no need; before the second one the context was full. At most
    # one compaction per prompt, though the third request also found it full.
    assert len(summaries.requests) == 1
    assert summaries.requests[0] is fake_server.requests[4]
    conv = conversation(session)
    assert conv[0] == {"role": "user", "content": "prompt 3"}
    assert [m["role"] for m in conv] == ["user", "assistant", "user", "assistant", "user", "assistant"]
    assert fake_server.chat_requests()[-2].body["messages"][1] == {"role": "user", "content": "prompt 3"}
    assert (session / "summary.txt").read_text() == SUMMARY + "\n"


@pytest.mark.parametrize("setting,compacts", [("context_compact_pct = 95", False),
                                              ("context_compact_pct = 90", True)])
def test_compaction_threshold_follows_the_configured_percentage(tavo, fake_server, setting, compacts):
    (tavo.work / ".tavorc").write_text(setting + "\n")
    session = build_history(tavo, fake_server, "--max-context", "1000")
    summaries = SummaryAnswers(fake_server)
    fake_server.enqueue(text_answer("after"))
    assert run_prompt(tavo, fake_server, "prompt 4", "--session", "main", "--max-context", "1000").returncode == 0
    assert bool(summaries.requests) is compacts
    assert len(conversation(session)) == (2 if compacts else 10)


def test_large_estimate_alone_does_not_compact(tavo, fake_server):
    # The system prompt alone is far above 95 % of a 100-token window, but the last request
    # used only 15 tokens of it.
    session = build_history(tavo, fake_server, "--max-context", "100", prompts=3, last_usage=10)
    stats_before = stats(session)
    assert stats_before["current_context_tokens"] == 30
    summaries = SummaryAnswers(fake_server)
    fake_server.enqueue(text_answer("after", prompt_tokens=10))
    assert run_prompt(tavo, fake_server, "prompt 3", "--session", "main", "--max-context", "100").returncode == 0
    assert summaries.requests == []
    assert len(conversation(session)) == 8
    assert (session / "summary.txt").read_text() == ""


def test_summary_is_cleaned_of_markup_and_tool_syntax(tavo, fake_server):
    session = build_history(tavo, fake_server, "--max-context", "1000")
    SummaryAnswers(fake_server, text_answer(
        "<ds_think>hidden</ds_think>Task focus: x\nTool evidence: [tool] Read(src/a.c) looked at Bash(ls -la)"))
    fake_server.enqueue(text_answer("after"))
    assert run_prompt(tavo, fake_server, "prompt 4", "--session", "main", "--max-context", "1000").returncode == 0
    assert (session / "summary.txt").read_text() == "hiddenTask focus: x\nTool evidence:  looked at \n"


@pytest.mark.parametrize("answer", [
    # Nothing left after the cleaning.
    text_answer("<ds_think></ds_think>[tool] Read(a.txt)"),
    # No text at all.
    sse(finish_chunk("stop"), usage_chunk(10, 0), DONE),
    # The service refuses the summary request.
    StatusResponse(500, "overloaded"),
])
def test_failed_compaction_leaves_the_session_alone_and_is_not_retried(tavo, fake_server, answer):
    session = build_history(tavo, fake_server, "--max-context", "1000")
    (session / "summary.txt").write_text("older snapshot\n")
    (tavo.work / "f.txt").write_text("x\n")
    summaries = SummaryAnswers(fake_server, answer)
    fake_server.enqueue(tool_answer([("r1", "Read", {"path": "f.txt"})], prompt_tokens=950),
                        text_answer("after", prompt_tokens=950))
    result = run_prompt(tavo, fake_server, "prompt 4", "--session", "main", "--max-context", "1000")
    # The prompt went on uncompacted, and no second summary request was made for it.
    assert len(summaries.requests) == 1
    assert (session / "summary.txt").read_text() == "older snapshot\n"
    conv = conversation(session)
    assert len(conv) == 8 + 4 and conv[0] == {"role": "user", "content": "prompt 0"}
    assert tracking_of_last_prompt(session)["decision"] == "Stop"
    assert "Error" not in strip_titles(result.stderr.decode())


def tracking_of_last_prompt(session):
    return of_type(events(session), "turn_tracking")[-1]


def test_restart_inside_the_summary_discards_the_text_before_it(tavo, fake_server):
    session = build_history(tavo, fake_server, "--max-context", "1000")
    SummaryAnswers(fake_server, sse(text_delta("Task focus: stale"), "RETRY:\n\n", text_delta("Task focus: fresh"),
                                    finish_chunk("stop"), usage_chunk(10, 5), DONE))
    fake_server.enqueue(text_answer("after"))
    assert run_prompt(tavo, fake_server, "prompt 4", "--session", "main", "--max-context", "1000").returncode == 0
    assert (session / "summary.txt").read_text() == "Task focus: fresh\n"


def test_compaction_usage_is_logged_even_with_the_event_log_off(tavo, fake_server):
    session = build_history(tavo, fake_server, "--max-context", "1000")
    events_before = (session / "events.jsonl").read_text()
    SummaryAnswers(fake_server)
    fake_server.enqueue(text_answer("after"))
    result = run_prompt(tavo, fake_server, "prompt 4", "--session", "main", "--max-context", "1000", "--print",
                        env={"LOG_EVENTS": "false"})
    # Nothing is echoed on standard output, and the only new line is the compaction's usage.
    assert result.stdout == b""
    added = (session / "events.jsonl").read_text()[len(events_before):]
    assert added == ('{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":300,'
                     '"kind":"compact","output_tokens":30,"type":"usage"}\n')
    assert len(conversation(session)) == 2


# ---- plan tools --------------------------------------------------------------------


def plan_session(tavo, server):
    """A session "p" with one earlier prompt; returns its directory."""
    server.enqueue(text_answer("answer 0"))
    assert run_prompt(tavo, server, "prompt 0", "--session", "p").returncode == 0
    return session_dir(tavo)


def run_plan_tool(tavo, server, *calls):
    server.enqueue(tool_answer(list(calls)), text_answer("ok"))
    result = run_prompt(tavo, server, "prompt 1", "--session", "p")
    assert result.returncode == 0, result.stderr
    return result


@pytest.mark.parametrize("draft", ["step 1\nstep 2\n", " "])
def test_plan_confirm_moves_the_draft_into_the_plan(tavo, fake_server, draft):
    session = plan_session(tavo, fake_server)
    (session / "plan.draft").write_text(draft)
    summaries = SummaryAnswers(fake_server, text_answer("Task focus: plan"))
    result = run_plan_tool(tavo, fake_server, ("p1", "PlanConfirm", {}))
    assert (session / "plan.md").read_text() == draft
    assert (session / "plan.draft").read_text() == ""
    assert strip_titles(result.stderr.decode()).startswith(info("Plan confirmed."))
    assert b"[tool] PlanConfirm\x1b[0m\nPlan confirmed and locked in.\n" in result.stdout

    # The confirmation compacts the context: the earlier prompt goes into the snapshot.
    assert len(summaries.requests) == 1
    assert summaries.requests[0].body["messages"][1:3] == history_messages(1)
    assert (session / "summary.txt").read_text() == "Task focus: plan\n"
    conv = conversation(session)
    assert conv[0] == {"role": "user", "content": "prompt 1"}
    assert tool_results(tool_result_messages(conv)[0]) == [("p1", "Plan confirmed and locked in.")]
    assert of_type(events(session), "signal") == []
    # The next prompt's system prompt is built afresh: it carries the snapshot, and the
    # plan when it is not blank.
    system = next_prompt_system(tavo, fake_server)
    assert ("<current-plan" in system) is bool(draft.strip())
    assert "<context-snapshot>\nTask focus: plan" in system


def next_prompt_system(tavo, server):
    """The system prompt of one more prompt in the session "p"."""
    server.enqueue(text_answer("next"))
    assert run_prompt(tavo, server, "prompt 2", "--session", "p").returncode == 0
    return server.chat_requests()[-1].body["messages"][0]["content"]


def test_plan_confirm_without_a_draft_changes_nothing(tavo, fake_server):
    session = plan_session(tavo, fake_server)
    (session / "plan.md").write_text("old plan\n")
    summaries = SummaryAnswers(fake_server)
    result = run_plan_tool(tavo, fake_server, ("p1", "PlanConfirm", {}))
    assert summaries.requests == []
    assert (session / "plan.md").read_text() == "old plan\n"
    assert "Plan confirmed" not in strip_titles(result.stderr.decode())
    conv = conversation(session)
    assert conv[0] == {"role": "user", "content": "prompt 0"}
    assert tool_results(tool_result_messages(conv)[0]) == [("p1", "Error: no plan draft found to confirm.")]
    # The error text is the phase's own; it is not a reliability signal.
    assert of_type(events(session), "signal") == []


def test_plan_clear_empties_the_plan_and_compacts(tavo, fake_server):
    session = plan_session(tavo, fake_server)
    (session / "plan.md").write_text("old plan\n")
    (session / "plan.draft").write_text("a draft\n")
    summaries = SummaryAnswers(fake_server, text_answer("Task focus: cleared"))
    result = run_plan_tool(tavo, fake_server, ("p1", "PlanClear", {}))
    assert (session / "plan.md").read_text() == ""
    assert (session / "plan.draft").read_text() == "a draft\n"
    assert strip_titles(result.stderr.decode()).startswith(info("Plan cleared."))
    assert len(summaries.requests) == 1
    assert (session / "summary.txt").read_text() == "Task focus: cleared\n"
    assert tool_results(tool_result_messages(conversation(session))[0]) == [("p1", "Plan cleared.")]
    system = next_prompt_system(tavo, fake_server)
    assert "old plan" not in system and "<context-snapshot>\nTask focus: cleared" in system


def test_two_plan_clears_in_one_batch_announce_twice(tavo, fake_server):
    session = plan_session(tavo, fake_server)
    (session / "plan.md").write_text("old plan\n")
    summaries = SummaryAnswers(fake_server)
    result = run_plan_tool(tavo, fake_server, ("p1", "PlanClear", {}), ("p2", "PlanClear", {}))
    assert len(summaries.requests) == 2
    assert strip_titles(result.stderr.decode()).startswith(info("Plan cleared.") * 2)
    assert tracking_of_last_prompt(session)["tool_call_count"] == 2


# A shell call of the same batch turns the plan file into a directory that cannot be
# replaced, after the prompt's system prompt was built.
BREAK_PLAN = "rm -f {plan} && mkdir -p {plan}/keep"


@pytest.mark.parametrize("tool,notice", [("PlanConfirm", "Plan confirmed."), ("PlanClear", "Plan cleared.")])
def test_plan_file_that_cannot_be_written_is_an_error_and_keeps_the_draft(tavo, fake_server, tool, notice):
    session = plan_session(tavo, fake_server)
    (session / "plan.draft").write_text("the draft\n")
    plan = session / "plan.md"
    SummaryAnswers(fake_server)
    result = run_plan_tool(tavo, fake_server, ("b1", "Bash", {"command": BREAK_PLAN.format(plan=plan)}),
                           ("p1", tool, {}))
    assert plan.is_dir()
    assert (session / "plan.draft").read_text() == "the draft\n"
    content = dict(tool_results(tool_result_messages(conversation(session))[0]))["p1"]
    assert content.startswith("Error:") and str(plan) in content
    assert notice not in strip_titles(result.stderr.decode())


@pytest.mark.parametrize("tool", ["PlanConfirm", "PlanClear"])
def test_requests_after_a_plan_compaction_carry_the_new_snapshot(tavo, fake_server, tool):
    session = plan_session(tavo, fake_server)
    (session / "plan.draft").write_text("step 1\n")
    SummaryAnswers(fake_server, text_answer("Task focus: plan"))
    run_plan_tool(tavo, fake_server, ("p1", tool, {}))
    request = fake_server.chat_requests()[-1]
    # The dropped first prompt is gone from the messages ...
    assert request.body["messages"][1] == {"role": "user", "content": "prompt 1"}
    # ... so its summary has to be in the system prompt of the same request.
    system = request.body["messages"][0]["content"]
    assert "<context-snapshot>\nTask focus: plan" in system
    assert ("<current-plan" in system) is (tool == "PlanConfirm")


def test_no_second_compaction_before_a_request_reports_its_usage(tavo, fake_server):
    session = build_history(tavo, fake_server, "--max-context", "1000")
    summaries = SummaryAnswers(fake_server)
    # The compaction succeeds, then the request itself is refused: no usage arrives.
    fake_server.enqueue(StatusResponse(400, "bad request"))
    run_prompt(tavo, fake_server, "prompt 4", "--session", "main", "--max-context", "1000", status=1)
    assert len(summaries.requests) == 1
    fake_server.enqueue(text_answer("ok"))
    run_prompt(tavo, fake_server, "prompt 5", "--session", "main", "--max-context", "1000")
    assert len(summaries.requests) == 1
    assert (session / "summary.txt").read_text() == SUMMARY + "\n"


@pytest.mark.parametrize("first", ["prompt 4", "/compact"])
def test_ctrl_c_ends_a_summary_request_the_service_never_answers(tavo, fake_server, first):
    from fake_server import HangResponse
    from helpers import model_args
    from test_faults_run import wait_until
    from test_repl import interrupt_then_ask_again
    session = build_history(tavo, fake_server, "--max-context", "1000")
    summaries = SummaryAnswers(fake_server, HangResponse(120),
                               text_answer(SUMMARY, prompt_tokens=300, completion_tokens=30))
    fake_server.enqueue(text_answer("second answer"))
    interrupt_then_ask_again(tavo, model_args(fake_server, "--session", "main", "--max-context", "1000"), first,
                             lambda: wait_until(lambda: len(summaries.requests) == 1, timeout=15))
    assert summaries.requests[0].client_gone
    # The second prompt compacted with the answered summary request.
    assert len(summaries.requests) == 2
    assert (session / "summary.txt").read_text() == SUMMARY + "\n"
    assert conversation(session)[0] == {"role": "user", "content": "next question"}
