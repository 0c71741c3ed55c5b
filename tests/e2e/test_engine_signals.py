"""Reliability signals from outside: repeated calls suppressed, the edit-loop signal, the
belief falling to the recovery note (with the guard that refuses the next first Write or
Edit once) and to the abort, and the switch that turns all of it off."""
import pytest

from fake_server import text_answer, tool_answer
from helpers import (conversation, error, events, info, of_type, run_prompt, session_dir, strip_titles,
                     tool_result_messages, tool_results, tracking, types)

GUARD_TEXT = ("SIGNAL_RECOVERY guard: the requested Edit/Write was not executed. Inspect current state first "
              "with Read, Grep, Glob, or a focused Bash verification/state command before mutating.")
GUARD_REASON = "SIGNAL_RECOVERY requires inspection before the first file mutation"
WEAK_NOTE = ("[System note: belief {:.2f} is below the recovery threshold. Enter SIGNAL_RECOVERY mode as defined "
             "in the system instructions. Your next tool call must inspect current state with Read, Grep, Glob, "
             "or a focused Bash verification/state command; do not start with Edit or Write.{}]")
STRONG_NOTE = ("[System note: belief {:.2f} indicates repeated tool failure. Enter SIGNAL_RECOVERY mode as "
               "defined in the system instructions before any further repair momentum. Your next tool call must "
               "inspect current state with Read, Grep, Glob, or a focused Bash verification/state command; do "
               "not start with Edit or Write.{}]")


def unknown(name):
    return f"Error: tool execution failed: unknown tool: {name}"


def note_suffix(messages):
    """The note's list of recent signal messages, newest first."""
    return "\nRecent reliability signals:\n" + "\n".join(f"- {m}" for m in reversed(messages))


def suppressed(n):
    return f"Error: Tool call suppressed: Read repeated {n} times in window of 6. Rephrase or try different approach."


def test_third_identical_call_is_suppressed_and_stays_counted(tavo, fake_server):
    (tavo.work / "n.txt").write_text("hi\n")
    read = {"path": "n.txt"}
    fake_server.enqueue(
        tool_answer([("r1", "Read", read), ("r2", "Read", read), ("r3", "Read", read)]),
        tool_answer([("r4", "Read", read)]),
        # A mutating call empties the window, so the same Read runs again afterwards.
        tool_answer([("b1", "Bash", {"command": "true"}), ("r5", "Read", read)]),
        text_answer("ok"))
    result = run_prompt(tavo, fake_server, "go")
    session = session_dir(tavo)
    batches = [tool_results(m) for m in tool_result_messages(conversation(session))]
    ok = "Read(n.txt) [2 lines, 3 bytes]\nhi\n"
    assert batches == [
        [("r1", ok), ("r2", ok), ("r3", suppressed(3))],
        [("r4", suppressed(4))],
        [("b1", ""), ("r5", ok)],
    ]
    evs = events(session)
    assert [s["message"] for s in of_type(evs, "signal")] == [suppressed(3), suppressed(4)]
    assert all(s["signal_kind"] == "ToolFailed" for s in of_type(evs, "signal"))
    assert tracking(evs)["tool_call_count"] == 6
    assert (f"\x1b[33m[tool] Read(n.txt)\x1b[0m\n{suppressed(4)}\n").encode() in result.stdout


def test_keys_in_another_order_count_as_the_same_call(tavo, fake_server):
    (tavo.work / "n.txt").write_text("a\nb\nc\n")
    fake_server.enqueue(
        tool_answer([("r1", "Read", '{"path":"n.txt","limit":1}'),
                     ("r2", "Read", '{"limit":1,"path":"n.txt"}'),
                     ("r3", "Read", '{"limit":1, "path": "n.txt"}'),
                     ("r4", "Read", '{"path":"n.txt","limit":2}')]),
        text_answer("ok"))
    assert run_prompt(tavo, fake_server, "go").returncode == 0
    results = tool_results(tool_result_messages(conversation(session_dir(tavo)))[0])
    assert results[2] == ("r3", suppressed(3))
    assert results[3] == ("r4", "Read(n.txt) [4 lines, 6 bytes]\na\nb")


@pytest.mark.parametrize("edits,severity", [(5, 0.6), (6, 0.8)])
def test_run_of_edits_raises_the_loop_signal(tavo, fake_server, edits, severity):
    (tavo.work / "n.txt").write_text("v0\n")
    calls = [(f"e{i}", "Edit", {"path": "n.txt", "old_string": f"v{i}", "new_string": f"v{i + 1}"})
             for i in range(edits)]
    calls += [("g1", "Glob", {"pattern": "*.txt"})] * (6 - edits)
    fake_server.enqueue(tool_answer(calls), text_answer("ok"))
    assert run_prompt(tavo, fake_server, "go").returncode == 0
    session = session_dir(tavo)
    # The edits of one file ran one after the other in call order: every one found its text.
    assert (tavo.work / "n.txt").read_text() == f"v{edits}\n"
    evs = events(session)
    assert of_type(evs, "signal") == [{
        "type": "signal", "version": 1, "signal_kind": "EditLoop", "severity": severity, "source_tool": "EditLoop",
        "exit_code": None, "matched_pattern": None, "message": f"excessive edits: {edits} of 6 calls are Edit"}]
    # The signal belongs to the sixth result; an edit loop is not a tool error.
    assert tracking(evs)["tool_error_count"] == 0
    assert tracking(evs)["belief"] == pytest.approx((3 + 5 + 1 - severity) / 10)


def test_five_edits_and_fewer_results_raise_nothing(tavo, fake_server):
    (tavo.work / "n.txt").write_text("v0\n")
    calls = [(f"e{i}", "Edit", {"path": "n.txt", "old_string": f"v{i}", "new_string": f"v{i + 1}"})
             for i in range(5)]
    fake_server.enqueue(tool_answer(calls), text_answer("ok"))
    assert run_prompt(tavo, fake_server, "go").returncode == 0
    assert of_type(events(session_dir(tavo)), "signal") == []


@pytest.mark.parametrize("command,kinds,errors", [
    ("echo 'error[E0308]: mismatched types'; exit 1", [("ToolFailed", 1.0), ("CompileError", 0.9)], 1),
    ("echo 'FAILED tests/test_a.py::test_x'", [("TestFailure", 0.8)], 1),
    ("echo 'Permission denied'", [("ToolError", 0.5)], 1),
    ("exit 2", [("ToolFailed", 1.0)], 0),
    ("echo fine", [], 0),
])
def test_tool_output_patterns_become_signals(tavo, fake_server, command, kinds, errors):
    fake_server.enqueue(tool_answer([("b1", "Bash", {"command": command})]), text_answer("ok"))
    assert run_prompt(tavo, fake_server, "go").returncode == 0
    evs = events(session_dir(tavo))
    assert [(s["signal_kind"], s["severity"]) for s in of_type(evs, "signal")] == kinds
    # Only tool errors, test failures and compile errors count, at most once per result.
    assert tracking(evs)["tool_error_count"] == errors


def test_weak_note_is_injected_and_the_next_first_write_refused_once(tavo, fake_server):
    (tavo.work / "n.txt").write_text("hi\n")
    fake_server.enqueue(
        tool_answer([("f1", "Foo", {})]),
        tool_answer([("w1", "Write", {"path": "a.txt", "content": "A"}), ("r1", "Read", {"path": "n.txt"})]),
        tool_answer([("w2", "Write", {"path": "a.txt", "content": "B"})]),
        text_answer("done"))
    result = run_prompt(tavo, fake_server, "go")
    stderr = strip_titles(result.stderr.decode())
    assert info(f"Injecting hint (belief 0.60): recent issues: {unknown('Foo')}") in stderr
    assert stderr.count("Injecting hint") == 1

    session = session_dir(tavo)
    conv = conversation(session)
    note = WEAK_NOTE.format(0.6, note_suffix([unknown("Foo")]))
    assert conv[3] == {"role": "user", "content": note}
    # The model receives the note as the last message of its next request.
    assert fake_server.chat_requests()[1].body["messages"][-1] == {"role": "user", "content": note}

    batches = [tool_results(m) for m in tool_result_messages(conv)]
    assert batches[1] == [("w1", GUARD_TEXT), ("r1", "Read(n.txt) [2 lines, 3 bytes]\nhi\n")]
    assert batches[2][0][0] == "w2" and batches[2][0][1].startswith("Write(a.txt) [1 lines, 1 bytes]\nOK: wrote 1 bytes")
    assert (tavo.work / "a.txt").read_text() == "B"

    evs = events(session)
    assert of_type(evs, "signal_recovery_guard") == [{
        "type": "signal_recovery_guard", "action": "blocked_first_mutation", "tool": "Write",
        "tool_use_id": "w1", "reason": GUARD_REASON}]
    guard_result = [e for e in of_type(evs, "tool_result") if e["tool_use_id"] == "w1"]
    assert guard_result == [{"type": "tool_result", "tool_use_id": "w1", "name": "SignalRecoveryGuard",
                             "content": GUARD_TEXT}]
    assert tracking(evs)["tool_call_count"] == 4


@pytest.mark.parametrize("first,blocked", [("Edit", True), ("Bash", False), ("Read", False)])
def test_guard_looks_only_at_a_first_write_or_edit(tavo, fake_server, first, blocked):
    (tavo.work / "n.txt").write_text("hi\n")
    call = {"Edit": ("x1", "Edit", {"path": "n.txt", "old_string": "hi", "new_string": "ho"}),
            "Bash": ("x1", "Bash", {"command": "echo ran"}),
            "Read": ("x1", "Read", {"path": "n.txt"})}[first]
    second = ("x2", "Edit", {"path": "n.txt", "old_string": "h", "new_string": "H"})
    fake_server.enqueue(tool_answer([("f1", "Foo", {})]), tool_answer([call, second]), text_answer("done"))
    assert run_prompt(tavo, fake_server, "go").returncode == 0
    results = tool_results(tool_result_messages(conversation(session_dir(tavo)))[1])
    assert (results[0] == ("x1", GUARD_TEXT)) is blocked
    assert [r[0] for r in results] == ["x1", "x2"]
    # The second call of the batch always ran.
    assert results[1][1].startswith("Edit(")
    assert (tavo.work / "n.txt").read_text() == "Hi\n"


def test_belief_falls_through_both_notes_to_the_abort(tavo, fake_server):
    # One failing call per request: 0.60 weak note, then three quiet batches (cooldown),
    # 0.33 strong note, one quiet batch, 0.27 abort.
    names = [f"Foo{i}" for i in range(1, 8)]
    fake_server.enqueue(*[tool_answer([(f"c{i}", name, {})]) for i, name in enumerate(names, 1)])
    result = run_prompt(tavo, fake_server, "go", status=1)
    assert len(fake_server.chat_requests()) == 7
    stderr = strip_titles(result.stderr.decode())
    recent = "; ".join(unknown(n) for n in reversed(names[2:5]))
    assert stderr == (info(f"Injecting hint (belief 0.60): recent issues: {unknown('Foo1')}")
                      + info(f"Injecting hint (belief 0.33): recent issues: {recent}")
                      + error("DecisionEngine: aborting (belief 0.27).")
                      + error("aborted by DecisionEngine")
                      + info("Shutting down...")
                      + f"\x1b[90mResume with: --session {session_dir(tavo).name}  or  --continue\x1b[0m\n")

    session = session_dir(tavo)
    notes = [m["content"] for m in conversation(session) if m["role"] == "user" and isinstance(m["content"], str)]
    assert notes[1:] == [WEAK_NOTE.format(0.6, note_suffix([unknown("Foo1")])),
                         STRONG_NOTE.format(3 / 9, note_suffix([unknown(n) for n in names[:5]]))]
    evs = events(session)
    assert tracking(evs) == {"type": "turn_tracking", "decision": "Failed", "tool_call_count": 7,
                             "tool_error_count": 0, "belief": pytest.approx(3 / 11), "model": "deepseek-v4-flash"}
    assert types(evs)[-2:] == ["tool_result", "turn_tracking"]


def test_one_batch_of_failures_aborts_at_once(tavo, fake_server):
    fake_server.enqueue(tool_answer([(f"c{i}", f"Foo{i}", {}) for i in range(7)]))
    result = run_prompt(tavo, fake_server, "go", status=1)
    assert len(fake_server.chat_requests()) == 1
    stderr = strip_titles(result.stderr.decode())
    assert error("DecisionEngine: aborting (belief 0.27).") in stderr
    assert "Injecting hint" not in stderr
    session = session_dir(tavo)
    # The batch was answered in full before the prompt ended.
    assert len(tool_results(conversation(session)[-1])) == 7
    assert len(of_type(events(session), "signal")) == 7


def test_strong_note_lists_at_most_five_recent_issues(tavo, fake_server):
    names = [f"Bad{i}" for i in range(1, 7)]
    fake_server.enqueue(tool_answer([(f"c{i}", n, {}) for i, n in enumerate(names)]), text_answer("ok"))
    result = run_prompt(tavo, fake_server, "go")
    # Six failures: 3 / 10 is not below the abort threshold.
    note = STRONG_NOTE.format(0.3, note_suffix([unknown(n) for n in names[1:]]))
    assert conversation(session_dir(tavo))[3] == {"role": "user", "content": note}
    recent = "; ".join(unknown(n) for n in reversed(names[3:]))
    assert info(f"Injecting hint (belief 0.30): recent issues: {recent}") in result.stderr.decode()


@pytest.mark.parametrize("mode", ["off", " OFF ", "0", "disabled"])
def test_signal_mode_off_turns_the_whole_system_off(tavo, fake_server, mode):
    (tavo.work / "n.txt").write_text("v0\n")
    edits = [(f"e{i}", "Edit", {"path": "n.txt", "old_string": f"v{i}", "new_string": f"v{i + 1}"})
             for i in range(6)]
    fake_server.enqueue(tool_answer([(f"c{i}", f"Foo{i}", {}) for i in range(7)]),
                        tool_answer(edits + [("w1", "Write", {"path": "w.txt", "content": "x"})]),
                        text_answer("ok"))
    result = run_prompt(tavo, fake_server, "go", env={"TAVO_SIGNAL_MODE": mode})
    stderr = strip_titles(result.stderr.decode())
    assert "Injecting hint" not in stderr and "DecisionEngine" not in stderr
    session = session_dir(tavo)
    evs = events(session)
    assert of_type(evs, "signal") == [] and of_type(evs, "signal_recovery_guard") == []
    assert tracking(evs)["decision"] == "Stop" and tracking(evs)["belief"] == 0.75
    assert (tavo.work / "w.txt").read_text() == "x"
    # The system prompt leaves out the part about the belief.
    assert "<belief-awareness>" not in fake_server.chat_requests()[0].body["messages"][0]["content"]
