"""Tool calls whose arguments or patterns are odd: keys given twice, broken JSON, escaped
wildcards and patterns of many kilobytes, seen from outside through the real binary."""
import json

from fake_server import tool_answer, text_answer
from helpers import conversation, events, run_prompt, session_dir, tool_result_messages, tool_results

# Bounds what an error may echo of a pattern: the start of it, not all of it.
PATTERN_ERROR_LIMIT = 1000


def results_of(tavo) -> dict:
    return dict(tool_results(tool_result_messages(conversation(session_dir(tavo)))[0]))


def test_a_key_given_twice_fails_the_call_and_nothing_is_done(tavo, fake_server):
    (tavo.work / "e.txt").write_text("hello\n")
    calls = [  # id, tool, raw argument text, the key given twice
        ("w", "Write", '{"path":"x.txt","content":"a","path":"y.txt"}', "path"),
        ("e", "Edit", '{"path":"e.txt","old_string":"hello","new_string":"a","new_string":"b"}', "new_string"),
        ("b", "Bash", '{"command":"touch b1","command":"touch b2"}', "command"),
        ("t", "TodoWrite", '{"todos":[{"content":"a","status":"pending","status":"completed"}]}', "status"),
        ("g", "Glob", '{"pattern":"*.txt","pattern":"*"}', "pattern"),
    ]
    fine = [  # the same key in different objects is no repeat
        ("t2", "TodoWrite", '{"todos":[{"content":"a","status":"pending"},{"content":"b","status":"completed"}]}'),
        ("w2", "Write", '{"path":"z.txt","content":"z"}'),
    ]
    fake_server.enqueue(tool_answer([c[:3] for c in calls] + fine), text_answer("ok"))
    run_prompt(tavo, fake_server, "go")
    results = results_of(tavo)
    for call_id, name, _, key in calls:
        assert f"Error: tool execution failed: duplicate field `{key}`" in results[call_id], (name, results[call_id])
    assert results["t2"] == "- [ ] a\n- [x] b"
    assert results["w2"].endswith("OK: wrote 1 bytes to " + str(tavo.work / "z.txt"))
    assert not (tavo.work / "x.txt").exists()
    assert not (tavo.work / "y.txt").exists()
    assert not (tavo.work / "b1").exists() and not (tavo.work / "b2").exists()
    assert (tavo.work / "e.txt").read_text() == "hello\n"


def test_a_failed_edit_ends_its_line_on_the_console(tavo, fake_server):
    for extra, stdin, line_end in ((["-v"], None, "\n"), (["-i"], b"go\n", "\r\n")):
        fake_server.enqueue(
            tool_answer([("e", "Edit", {"path": "nosuch.txt", "old_string": "a", "new_string": "b"})]),
            text_answer("done"))
        result = run_prompt(tavo, fake_server, "go" if stdin is None else None, *extra, input=stdin)
        out = result.stdout.decode()
        error = "Error: tool execution failed: Error: file not found: " + str(tavo.work / "nosuch.txt")
        assert error + line_end + "done" in out, (extra, out)


def test_glob_with_an_escaped_wildcard_walks_from_the_named_directory(tavo, fake_server):
    (tavo.work / "src").mkdir()
    (tavo.work / "src" / "other.txt").write_text("hello\n")
    (tavo.work / "src*x").mkdir()
    (tavo.work / "src*x" / "y.txt").write_text("hello\n")
    calls = [
        ("g", "Glob", {"pattern": "src\\*x/*"}),
        ("s", "Grep", {"pattern": "hello", "glob": "src\\*x/*"}),
    ]
    fake_server.enqueue(tool_answer(calls), text_answer("ok"))
    run_prompt(tavo, fake_server, "go")
    results = results_of(tavo)
    assert results["g"] == "src*x/y.txt"
    assert results["s"] == "./src*x/y.txt:1:hello"


def test_a_pattern_error_shows_what_is_wrong_and_only_the_start_of_the_pattern(tavo, fake_server):
    braces = "{" * 25000
    parens = "(" * 25000
    calls = [  # id, tool, arguments, what the error must say
        ("g", "Glob", {"pattern": braces}, "Error: invalid glob pattern '{{{{"),
        ("s", "Grep", {"pattern": "a", "glob": braces}, "Error: invalid glob '{{{{"),
        ("r", "Grep", {"pattern": parens}, "Error: invalid regex pattern '(((("),
    ]
    reasons = {"g": "nested deeper than", "s": "nested deeper than", "r": "missing )"}
    fake_server.enqueue(tool_answer([c[:3] for c in calls]), text_answer("ok"))
    run_prompt(tavo, fake_server, "go")
    results = results_of(tavo)
    for call_id, name, _, start in calls:
        text = results[call_id]
        assert len(text) < PATTERN_ERROR_LIMIT, (name, len(text), text[:200])
        assert text.startswith("Error: tool execution failed: " + start), (name, text[:200])
        assert reasons[call_id] in text, (name, text)
        assert "(25000 bytes)" in text, (name, text)


def test_broken_arguments_name_position_and_reason_without_the_readers_id(tavo, fake_server):
    fake_server.enqueue(tool_answer([("w", "Write", '{"path":"x.txt", 12 "y"}')]))
    result = run_prompt(tavo, fake_server, "go", status=None)
    err = result.stderr.decode()
    assert ("parse tool call Write input: parse tool input: parse error at line 1, column 19: "
            "syntax error while parsing object key") in err, err
    assert "json.exception" not in err, err
    logged = json.dumps(events(session_dir(tavo)))
    assert "json.exception" not in logged
    assert not (tavo.work / "x.txt").exists()
