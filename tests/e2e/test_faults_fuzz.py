"""Inputs that once brought the whole program down, from outside: glob patterns nested
past any sensible depth and .tavorc texts that break the TOML library's own checks."""
import pytest

from fake_server import text_answer, tool_answer
from helpers import run_prompt, tool_messages_of_request

NESTED_TOO_DEEP = "alternate groups nested deeper than 64"
PATTERN_ECHO_BYTES = 200


@pytest.mark.parametrize("tool,arguments,glob,prefix", [
    ("Glob", {"pattern": "{" * 25000}, "{" * 25000, "Error: invalid glob pattern '"),
    ("Glob", {"pattern": "{" * 65 + "a" + "}" * 65}, "{" * 65 + "a" + "}" * 65, "Error: invalid glob pattern '"),
    ("Grep", {"pattern": "x", "glob": "{" * 30000}, "{" * 30000, "Error: invalid glob '"),
], ids=["glob-25000-open-braces", "glob-65-levels", "grep-30000-open-braces"])
def test_deeply_nested_glob_is_an_error_of_the_call(tavo, fake_server, tool, arguments, glob, prefix):
    (tavo.work / "a.txt").write_text("x\n")
    fake_server.enqueue(tool_answer([("c1", tool, arguments)]), text_answer("done"))
    result = run_prompt(tavo, fake_server, "find", timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    [(call_id, content)] = tool_messages_of_request(fake_server.chat_requests()[-1])
    assert call_id == "c1"
    # A long pattern is shown by its start and its length only.
    shown = glob if len(glob) <= PATTERN_ECHO_BYTES else f"{glob[:PATTERN_ECHO_BYTES]}... ({len(glob)} bytes)"
    assert content.endswith(f"{prefix}{shown}': {NESTED_TOO_DEEP}"), content[:300]


@pytest.mark.parametrize("text", [
    "[@",
    "x = [[[ {b = [}}",
    "џ",
    "name = 1 é\n",
    # With a sandbox table the same text stops the run instead (test_sandbox.py).
    'model = "flash"\n[extra]\nenabled = true\nread_dirs = [ ø ]\n',
])
def test_tavorc_the_toml_library_mishandles_gives_the_parse_warning(tavo, fake_server, text):
    (tavo.work / ".tavorc").write_text(text, encoding="utf-8")
    fake_server.enqueue(text_answer("fine"))
    result = run_prompt(tavo, fake_server, "hi")
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.endswith(b"fine\n")
    lines = result.stderr.decode().splitlines()
    warning = f"[tavo] Warning: failed to parse config file {tavo.work / '.tavorc'}: "
    assert [line for line in lines if "Warning" in line] == [
        line for line in lines if line.startswith(warning)], lines
    assert any(line.startswith(warning) for line in lines), lines
