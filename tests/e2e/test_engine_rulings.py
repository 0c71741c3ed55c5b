"""Tool-call safeguards seen from outside: calls whose arguments were cut off are not run,
and writes to one file in one batch happen one after the other in call order."""
import pytest

from fake_server import DONE, finish_chunk, sse, text_answer, tool_answer, tool_call_deltas, usage_chunk
from helpers import (conversation, events, of_type, run_prompt, session_dir, tool_messages_of_request,
                     tool_result_messages, tool_results)

CUT_OFF = "Error: the tool call's arguments were cut off before they ended; the call was not run."


def cut_answer(call_id, name, arguments):
    """An answer whose only call has argument text that breaks off inside a string."""
    return sse(*tool_call_deltas(0, call_id, name, arguments), finish_chunk("tool_calls"), usage_chunk(10, 5), DONE)


@pytest.mark.parametrize("name,arguments,untouched", [
    ("Write", '{"path": "a.txt", "content": "hello wor', "a.txt"),
    ("Edit", '{"path": "keep.txt", "old_string": "keep", "new_string": "lo', None),
    ("Bash", '{"command": "echo partial > bash.txt; echo mo', "bash.txt"),
    ("Python", '{"code": "open(\'py.txt\', \'w\').write(\'x\')\\nprint(\'hal', "py.txt"),
])
def test_cut_off_arguments_of_changing_calls_are_not_run(tavo, fake_server, name, arguments, untouched):
    (tavo.work / "keep.txt").write_text("keep me\n")
    fake_server.enqueue(cut_answer("c1", name, arguments), text_answer("ok"))
    result = run_prompt(tavo, fake_server, "go")
    assert result.returncode == 0, result.stderr
    session = session_dir(tavo)
    assert tool_results(tool_result_messages(conversation(session))[0]) == [("c1", CUT_OFF)]
    assert (tavo.work / "keep.txt").read_text() == "keep me\n"
    if untouched:
        assert not (tavo.work / untouched).exists()
    # The model is told, and the prompt goes on.
    assert tool_messages_of_request(fake_server.chat_requests()[1]) == [("c1", CUT_OFF)]
    assert of_type(events(session), "turn_tracking")[0]["decision"] == "Stop"


def test_cut_off_arguments_of_a_read_are_repaired_and_run(tavo, fake_server):
    (tavo.work / "f.txt").write_text("content\n")
    fake_server.enqueue(cut_answer("c1", "Read", '{"path": "f.txt'), text_answer("ok"))
    assert run_prompt(tavo, fake_server, "go").returncode == 0
    results = tool_results(tool_result_messages(conversation(session_dir(tavo)))[0])
    assert results == [("c1", "Read(f.txt) [2 lines, 8 bytes]\ncontent\n")]


def test_complete_arguments_of_a_write_run(tavo, fake_server):
    fake_server.enqueue(cut_answer("c1", "Write", '{"path": "a.txt", "content": "whole"}'), text_answer("ok"))
    assert run_prompt(tavo, fake_server, "go").returncode == 0
    assert (tavo.work / "a.txt").read_text() == "whole"


def test_writes_to_one_file_run_in_call_order(tavo, fake_server):
    target = tavo.work / "a.txt"
    fake_server.enqueue(
        tool_answer([("w1", "Write", {"path": "a.txt", "content": "x = 1\n"}),
                     # The same file named absolutely and through a detour.
                     ("e1", "Edit", {"path": str(target), "old_string": "x = 1", "new_string": "x = 2"}),
                     ("e2", "Edit", {"path": "sub/../a.txt", "old_string": "x = 2", "new_string": "x = 3"}),
                     ("w2", "Write", {"path": "b.txt", "content": "other\n"}),
                     ("e3", "Edit", {"path": "./a.txt", "old_string": "x = 3", "new_string": "x = 4"})]),
        text_answer("ok"))
    assert run_prompt(tavo, fake_server, "go").returncode == 0
    assert target.read_text() == "x = 4\n"
    assert (tavo.work / "b.txt").read_text() == "other\n"
    results = tool_results(tool_result_messages(conversation(session_dir(tavo)))[0])
    assert [r[0] for r in results] == ["w1", "e1", "e2", "w2", "e3"]
    assert all("Error" not in content for _, content in results)


def test_later_write_to_one_file_wins(tavo, fake_server):
    calls = [(f"w{i}", "Write", {"path": "a.txt", "content": f"version {i}\n"}) for i in range(8)]
    fake_server.enqueue(tool_answer(calls), text_answer("ok"))
    assert run_prompt(tavo, fake_server, "go").returncode == 0
    assert (tavo.work / "a.txt").read_text() == "version 7\n"
