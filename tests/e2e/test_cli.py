"""The command line from outside: help, option errors, the two list commands, and the
configuration checks that happen before a session starts."""
import os
import pathlib
import subprocess

import pytest

from conftest import TAVO_BIN

USAGE = (
    "Usage: tavo [options] [prompt]\n"
    "\n"
    "Options:\n"
    "  -m, --model MODEL       Model tier: flash | pro (default: flash)\n"
    "  --max-tokens N          Max output tokens (default: 81920)\n"
    "  --tool-timeout N        Tool execution timeout in seconds (default: 600)\n"
    "  --sub-agent-timeout N   Sub-agent execution timeout in seconds (default: 300)\n"
    "  --skill NAME            Load skill from .claude/skills/NAME/SKILL.md\n"
    "  --mission PATH          Load custom system prompt from MISSION.md file\n"
    "  --max-turns N           Max agent turns (default: 40)\n"
    "  --max-context N         Max stored context tokens (default: 1M)\n"
    "  --api-key KEY           API key (default from env)\n"
    "  --base-url URL          Override API base URL (default: api.deepseek.com)\n"
    "  --output-format FMT     Output format: human | stream-json\n"
    "  --print                 Alias for --output-format stream-json\n"
    "  --session [NAME]        Use named session\n"
    "  --continue              Continue most recent session\n"
    "  --list-sessions         List saved sessions\n"
    "  --list-skills           List built-in skills\n"
    "  -v, --verbose           Verbose mode\n"
    "  -i, --interactive       Interactive mode (REPL)\n"
    "  --tui                   TUI mode (alternate screen with status bar)\n"
    "  --json-rpc              JSON-RPC mode (read request from stdin, emit events to stdout)\n"
    "  --disable-bash          Disable Bash tool\n"
    "  --disable-python        Disable Python tool\n"
    "  --disable-sub-agent     Disable SubAgent tool\n"
    "  --disable-web           Disable WebSearch/WebFetch tools\n"
    "  -h, --help              Show this help\n"
    "\n"
    "Environment:\n"
    "  DEEPSEEK_API_KEY        DeepSeek API key\n"
    "  DEEPSEEK_BASE_URL       DeepSeek base URL (default: https://api.deepseek.com)\n"
    "  LOG_EVENTS              Enable event logging (default: true, 0/false/no disables)\n"
    "  TAVO_SIGNAL_MODE      Signal system mode: off | full (default: full)\n"
)

RULE = "-" * 60 + "\n"

BUILTIN_SECTION = [
    ("debugging",
     "Use when encountering any bug, test failure, or unexpected behavior, before proposing fixes"),
    ("pre-code-check",
     "Use BEFORE touching any code — read context, search call sites, verify assumptions. "
     "Prevents blind edits."),
    ("tdd",
     "Use when implementing any feature or bugfix, before writing implementation code — "
     "write the test first, watch it fail, then implement"),
    ("verification",
     "Use when about to claim work is complete, fixed, or passing, before committing — "
     "requires running verification commands and confirming output before making any "
     "success claims"),
]

HINT = "Load with --skill NAME or Skill(name).\n"
MISSING_KEY = "Error: no API key. Set DEEPSEEK_API_KEY or use --api-key\n"


def builtin_listing(marked=()):
    out = "BUILT-IN SKILLS\n" + RULE
    for name, description in BUILTIN_SECTION:
        mark = "▶" if name in marked else " "
        out += f"{mark}  {name}\n{mark}     {description}\n\n"
    return out


def project_key(path: str) -> str:
    text = path[1:] if path.startswith("/") else path
    text = text.replace("/", "-")
    while "--" in text:
        text = text.replace("--", "-")
    key = "-" + "".join(c if (c.isascii() and (c.isalnum() or c in "-._")) else "-" for c in text)
    return key.rstrip("-")


def write(path: pathlib.Path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text)


# ---- help ---------------------------------------------------------------------------


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["-h", "--bogus"], ["prompt", "--help"],
                                  ["--model", "pro", "-h"]])
def test_help_prints_usage_and_succeeds(tavo, args):
    result = tavo.run(*args, env={"DEEPSEEK_API_KEY": None})
    assert result.returncode == 0
    assert result.stdout.decode() == USAGE
    assert result.stderr == b""


def test_help_reads_no_config_file(tavo):
    write(tavo.home / ".tavorc", "this is = = not toml\n")
    write(tavo.work / ".tavorc", b"\xff\xfe")
    result = tavo.run("--help")
    assert result.returncode == 0
    assert result.stderr == b""


# ---- option errors -------------------------------------------------------------------


@pytest.mark.parametrize("args,error", [
    (["--bogus", "-h"], "unknown option: --bogus"),
    (["-"], "unknown option: -"),
    (["--model=pro"], "unknown option: --model=pro"),
    (["-vi"], "unknown option: -vi"),
    (["--model"], "missing value for --model"),
    (["-m"], "missing value for -m"),
    (["hello", "--max-turns"], "missing value for --max-turns"),
    (["--model", "gpt"], "unknown model tier: gpt. Use 'flash' or 'pro'"),
    (["--model", "pro-max"], "unknown model tier: pro-max. Use 'flash' or 'pro'"),
    (["--max-tokens", ""], "empty size"),
    (["--max-tokens", "5kk"], "invalid digit found in string"),
    (["--max-tokens", "k"], "cannot parse integer from empty string"),
    (["--max-tokens", "-1"], "invalid digit found in string"),
    (["--max-tokens", "18446744073709551616"],
     "invalid value for --max-tokens: 18446744073709551616 (number too large to fit in target type)"),
    (["--max-context", "1x"], "Invalid --max-context: 1x"),
    (["--max-turns", "3.5"], "invalid digit found in string"),
    (["--max-turns", ""], "cannot parse integer from empty string"),
    (["--tool-timeout", "2147483648"],
     "invalid value for --tool-timeout: 2147483648 (number too large to fit in target type)"),
    (["--sub-agent-timeout", "-2147483649"],
     "invalid value for --sub-agent-timeout: -2147483649 (number too small to fit in target type)"),
    (["--output-format", "json"], "unknown output format: json"),
    (["--session", ".."], "invalid session name: .."),
    (["--session", "."], "invalid session name: ."),
    (["--session", "../escape"], "invalid session name: ../escape"),
    (["--session", "a/b", "hello"], "invalid session name: a/b"),
])
def test_malformed_options_fail_with_their_error(tavo, args, error):
    result = tavo.run(*args, env={"DEEPSEEK_API_KEY": "k"})
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == f"Error: {error}\n"
    # Nothing is written for a run that never started.
    assert not (tavo.home / ".tavo").exists()


def test_invalid_session_name_writes_nothing_outside(tavo, tmp_path):
    result = tavo.run("--session", "..", "hi", env={"DEEPSEEK_API_KEY": "k"})
    assert result.returncode == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home", "work"]
    assert list(tavo.home.iterdir()) == []


# ---- --list-skills ---------------------------------------------------------------------


def test_list_skills_builtin_only(tavo):
    result = tavo.run("--list-skills", env={"DEEPSEEK_API_KEY": None})
    assert result.returncode == 0
    assert result.stderr == b""
    assert result.stdout.decode() == builtin_listing() + HINT


def test_list_skills_with_file_skills_and_markers(tavo):
    write(tavo.work / ".claude/skills/tdd/SKILL.md", "---\ndescription: my own tdd\n---\n")
    write(tavo.work / ".claude/skills/deploy/SKILL.md",
          '---\nname: deploy\ndescription: "Deploy it"\n---\nbody\n')
    write(tavo.work / "skills/deploy/SKILL.md", "---\ndescription: shadowed\n---\n")
    write(tavo.home / ".claude/skills/notes/SKILL.md", "# Notes\nno front matter\n")
    write(tavo.home / ".claude/skills/verification/SKILL.md", "x")
    (tavo.work / ".claude/skills/.hidden").mkdir()
    result = tavo.run("--list-skills", env={"DEEPSEEK_API_KEY": None})
    assert result.returncode == 0
    out = result.stdout.decode()
    expected_head = builtin_listing(marked={"tdd", "verification"})
    assert out.startswith(expected_head + "FILESYSTEM SKILLS\n" + RULE)
    body = out[len(expected_head + "FILESYSTEM SKILLS\n" + RULE):]
    assert body.endswith("\n" + HINT)
    lines = body[: -len("\n" + HINT)].splitlines()
    # Directory order is the file system's; the set and the form of the lines are fixed.
    assert sorted(lines) == ["   deploy: Deploy it", "   notes: (no description)"]


def test_list_skills_reads_no_config_and_needs_no_key(tavo):
    write(tavo.home / ".tavorc", 'api_key = "sk-abc"\nmax_tokens = "x"\n')
    write(tavo.work / ".tavorc", "not toml at all [[[\n")
    result = tavo.run("--list-skills", env={"DEEPSEEK_API_KEY": None, "DEEPSEEK_BASE_URL": None})
    assert result.returncode == 0
    assert result.stderr == b""
    assert result.stdout.decode().startswith("BUILT-IN SKILLS\n")


# ---- --list-sessions ---------------------------------------------------------------------


def sessions_dir(tavo):
    return tavo.home / ".tavo" / "projects" / project_key(str(tavo.work))


def test_list_sessions_without_sessions(tavo):
    write(tavo.work / ".tavorc", "broken = = =\n")
    result = tavo.run("--list-sessions", env={"DEEPSEEK_API_KEY": None})
    assert result.returncode == 0
    assert result.stdout == b"No sessions found.\n"
    assert result.stderr == b""


def test_list_sessions_empty_project_directory(tavo):
    sessions_dir(tavo).mkdir(parents=True)
    (sessions_dir(tavo) / "not-a-session.txt").write_text("x")
    result = tavo.run("--list-sessions")
    assert result.returncode == 0
    assert result.stdout == b"No sessions found.\n"


def test_list_sessions_table(tavo):
    base = sessions_dir(tavo)
    long_name = "n" * 45
    sessions = {
        "20240101-120000-abcd": (1704110400, "\n  Refactor the parser  \nmore\n"),
        "named": (1704200000, None),
        long_name: (1704000000, "é" * 35),
    }
    for name, (mtime, summary) in sessions.items():
        (base / name).mkdir(parents=True)
        if summary is not None:
            (base / name / "summary.txt").write_text(summary)
        os.utime(base / name, (mtime, mtime))
    result = tavo.run("--list-sessions", "--list-skills", env={"DEEPSEEK_API_KEY": None})
    assert result.returncode == 0
    assert result.stderr == b""
    assert result.stdout.decode() == (
        f"{'NAME':<40} {'MODIFIED':<16} PREVIEW\n"
        f"{'named':<40} 2024-01-02 12:53 \n"
        f"{'20240101-120000-abcd':<40} 2024-01-01 12:00 Refactor the parser\n"
        f"{long_name} 2023-12-31 05:20 {'é' * 28}...\n"
    )


def test_list_sessions_error_when_project_path_is_a_file(tavo):
    path = sessions_dir(tavo)
    path.parent.mkdir(parents=True)
    path.write_text("not a directory")
    result = tavo.run("--list-sessions")
    assert result.returncode == 1
    assert result.stderr.decode().startswith("Error: ")


# ---- configuration before a session ---------------------------------------------------------


def test_missing_api_key(tavo):
    result = tavo.run("hello", env={"DEEPSEEK_API_KEY": None, "DEEPSEEK_BASE_URL": None})
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == MISSING_KEY


def test_invalid_utf8_key_counts_as_unset(tavo):
    # A str environment cannot carry invalid UTF-8, so this one run passes bytes.
    env = {k.encode(): v.encode() for k, v in tavo.env.items()}
    env[b"DEEPSEEK_API_KEY"] = b"\xff\xfe"
    result = subprocess.run([TAVO_BIN, "hello"], input=b"", capture_output=True, env=env,
                            cwd=str(tavo.work), timeout=60)
    assert result.returncode == 1
    assert result.stderr.decode() == MISSING_KEY


def key_sources(tavo, fake_server):
    """Ways of configuring a key or base URL, each pointing at the fake server, with the
    Authorization header the server must then see."""
    url = fake_server.base_url
    return {
        "command line key": (["--api-key", "k-line", "--base-url", url], {}, None, "Bearer k-line"),
        "environment key": (["--base-url", url], {"DEEPSEEK_API_KEY": "k-env"}, None, "Bearer k-env"),
        "base URL alone": ([], {"DEEPSEEK_BASE_URL": url}, None, "Bearer "),
        "global file key": (["--base-url", url], {}, ("home", 'api_key = "k-file"\n'), "Bearer k-file"),
        "project file base URL with its key": ([], {}, ("work", f'base_url = "{url}"\napi_key = "k-proj"\n'),
                                               "Bearer k-proj"),
    }


@pytest.mark.parametrize("source", ["command line key", "environment key", "base URL alone",
                                    "global file key", "project file base URL with its key"])
def test_key_sources_satisfy_the_key_check(tavo, fake_server, source):
    from fake_server import text_answer
    fake_server.enqueue(text_answer("answered"))
    args, env, file, authorization = key_sources(tavo, fake_server)[source]
    if file:
        where, text = file
        write((tavo.home if where == "home" else tavo.work) / ".tavorc", text)
    full_env = {"DEEPSEEK_API_KEY": None, "DEEPSEEK_BASE_URL": None}
    full_env.update(env)
    result = tavo.run(*args, "hello", env=full_env, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"answered\n"
    [request] = fake_server.chat_requests()
    assert request.headers["authorization"] == authorization


def test_config_file_warnings_before_the_key_check(tavo):
    secret = "sk-VERY-SECRET-123"
    write(tavo.home / ".tavorc", f'api_key = "{secret}"\nmax_tokens = 3000000000\n')
    write(tavo.work / ".tavorc", b"model = \"\xff\"\n")
    result = tavo.run("hello", env={"DEEPSEEK_API_KEY": None, "DEEPSEEK_BASE_URL": None})
    err = result.stderr.decode()
    assert result.returncode == 1
    lines = err.splitlines(keepends=True)
    assert lines[0].startswith(
        f"[tavo] Warning: failed to parse config file {tavo.home / '.tavorc'}: ")
    assert lines[1].startswith(
        f"[tavo] Warning: failed to read config file {tavo.work / '.tavorc'}: ")
    # The global file was ignored whole, so its key does not count.
    assert lines[2:] == [MISSING_KEY]
    assert secret not in err


def test_directory_named_tavorc_warns_and_is_skipped(tavo):
    (tavo.work / ".tavorc").mkdir()
    result = tavo.run("hello", env={"DEEPSEEK_API_KEY": None, "DEEPSEEK_BASE_URL": None})
    assert result.returncode == 1
    assert result.stderr.decode() == (
        f"[tavo] Warning: failed to read config file {tavo.work / '.tavorc'}: Is a directory\n"
        + MISSING_KEY)
