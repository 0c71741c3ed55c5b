"""The interactive line mode, driven through a real terminal (tmux): the notice, the
replay of a stored session, the in-session commands, the history file, recall and
reverse search, and Ctrl+C while a prompt runs."""
import stat
import time

import pytest

from fake_server import DONE, finish_chunk, sse, text_answer, text_delta, tool_answer, usage_chunk
from helpers import events, model_args, session_dir
from tmux_pane import EXIT_MARK, TmuxPane

NOTICE = "tavo interactive mode (type 'exit' or Ctrl+D to quit)"
HELP_LINES = [
    "Commands:",
    "  /flash        Switch to flash tier",
    "  /pro          Switch to pro tier",
    "  /compact      Force context compaction",
    "  /skills       List available skills",
    "  /help         Show this help",
    "  Ctrl+C        Interrupt current task",
    "  Ctrl+C again  Exit REPL",
    "  exit / quit   Exit REPL",
]


class Pane(TmuxPane):
    """Line mode in its own tmux session. The shell runs a trap on Ctrl+C instead of
    dying with the program's process group; the program itself starts with the default
    handling (traps reset on exec)."""
    capture_args = ("-J", "-S", "-2000")

    def __init__(self, tavo, args, env=None):
        super().__init__(tavo, args, env, width=120, height=40, shell_prefix="trap true INT; ")

    def wait_prompt(self, timeout=15.0):
        """Until the last line holding anything is an empty prompt."""
        def ready(s):
            lines = [l for l in s.splitlines() if l.strip()]
            return bool(lines) and lines[-1].rstrip() == ">"
        return self.wait_for(ready, timeout, "an empty prompt")



@pytest.fixture
def panes():
    started = []

    def start(tavo, *args, env=None):
        pane = Pane(tavo, list(args), env)
        started.append(pane)
        return pane

    yield start
    for pane in started:
        pane.close()


def user_prompts(fake_server):
    """The last user message of every chat request, in order."""
    prompts = []
    for request in fake_server.chat_requests():
        user = [m for m in request.body["messages"] if m.get("role") == "user"]
        prompts.append(user[-1]["content"])
    return prompts


def interrupt_then_ask_again(tavo, args, first, started, answer="second answer"):
    """Line mode with `args`: sends `first`, presses Ctrl+C once `started()` says its
    request is out, then sends "next question" at once, waits for `answer` and leaves."""
    pane = Pane(tavo, ["-i", *args])
    try:
        pane.wait_prompt()
        pane.line(first)
        assert started()
        pane.keys("C-c")
        pane.wait_prompt()
        # Sent at once: the interrupted request does not hold it back for the transport's time limit.
        pane.line("next question")
        pane.wait_text(answer)
        pane.wait_prompt()
        pane.keys("C-d")
        assert pane.exit_status() == 0
    finally:
        pane.close()


def slow_answer(pieces=40, delay=0.25):
    """A streamed answer "tick0 tick1 ..." that takes pieces × delay seconds."""
    items = [text_delta(f"tick{i} ") for i in range(pieces)]
    return sse(*items, finish_chunk("stop"), usage_chunk(10, pieces), DONE, delay=delay)


def test_notice_help_tiers_skills_and_exit(tavo, fake_server, panes):
    pane = panes(tavo, "-i", *model_args(fake_server))
    pane.wait_text(NOTICE)
    pane.wait_prompt()

    pane.line("/help")
    screen = pane.wait_text(HELP_LINES[-1])
    lines = screen.splitlines()
    start = lines.index(HELP_LINES[0])
    assert lines[start:start + len(HELP_LINES)] == HELP_LINES

    pane.line("/pro")
    pane.wait_text("Switched to pro model.")
    pane.line("/flash")
    pane.wait_text("Switched to flash model.")
    assert "切回 flash。" in pane.screen()

    pane.line("/skills")
    pane.wait_text("debugging")
    pane.wait_prompt()

    pane.line("/compact")
    pane.wait_text("Compressing...")
    pane.wait_prompt()

    pane.line("   exit   ")
    assert pane.exit_status() == 0
    assert "Resume with: --session " in pane.screen()
    assert fake_server.chat_requests() == []
    # Commands are not history: nothing was added, so no file was written.
    assert not (tavo.home / ".tavo" / "history").exists()


def test_prompts_go_to_the_model_and_into_the_history_file(tavo, fake_server, panes):
    fake_server.enqueue(text_answer("answer one"), text_answer("answer two"),
                        text_answer("answer three"), text_answer("answer four"),
                        text_answer("answer five"), text_answer("answer six"))
    pane = panes(tavo, "-i", *model_args(fake_server))
    pane.wait_prompt()
    for typed, answer in [("first question", "answer one"), ("  first question  ", "answer two"),
                          ("a\\nb", "answer three"), ("/quit", "answer four"), ("EXIT", "answer five"),
                          ("中文的问题", "answer six")]:
        pane.line(typed)
        pane.wait_text(answer)
        pane.wait_prompt()
    pane.line("   ")  # blank: ignored
    pane.keys("C-d")
    assert pane.exit_status() == 0

    assert user_prompts(fake_server) == ["first question", "first question", "a\\nb", "/quit", "EXIT", "中文的问题"]
    history = tavo.home / ".tavo" / "history"
    assert history.read_text() == "#V2\nfirst question\na\\\\nb\n/quit\nEXIT\n中文的问题\n"
    assert stat.S_IMODE(history.stat().st_mode) == 0o600


def test_history_keeps_the_latest_hundred(tavo, fake_server, panes):
    history = tavo.home / ".tavo" / "history"
    history.parent.mkdir(parents=True)
    history.write_text("#V2\n" + "".join(f"old {i}\n" for i in range(100)))
    fake_server.default = text_answer("ok")
    pane = panes(tavo, "-i", *model_args(fake_server))
    pane.wait_prompt()
    pane.line("newest")
    pane.wait_text("ok")
    pane.wait_prompt()
    pane.line("quit")
    assert pane.exit_status() == 0
    lines = history.read_text().splitlines()
    assert lines[0] == "#V2"
    assert lines[1:] == [f"old {i}" for i in range(1, 100)] + ["newest"]


def test_recall_and_reverse_search(tavo, fake_server, panes):
    history = tavo.home / ".tavo" / "history"
    history.parent.mkdir(parents=True)
    history.write_text("#V2\nalpha one\nbeta two\ngamma three\n")
    fake_server.default = text_answer("done")
    pane = panes(tavo, "-i", *model_args(fake_server))
    pane.wait_prompt()

    pane.keys("Up")
    pane.wait_text("> gamma three")
    pane.keys("Enter")
    pane.wait_text("done")
    pane.wait_prompt()

    pane.keys("C-r")
    pane.type("alp")
    pane.wait_text("alpha one")
    pane.keys("Enter")
    pane.wait_text("done", count=2)
    pane.wait_prompt()
    pane.line("exit")
    assert pane.exit_status() == 0

    assert user_prompts(fake_server) == ["gamma three", "alpha one"]
    assert history.read_text() == "#V2\nalpha one\nbeta two\ngamma three\nalpha one\n"


def test_existing_session_is_replayed(tavo, fake_server, panes):
    fake_server.enqueue(text_answer("the stored answer"))
    first = tavo.run("--session", "kept", *model_args(fake_server), "remember this question")
    assert first.returncode == 0, first.stderr

    pane = panes(tavo, "--session", "kept", "-i", *model_args(fake_server))
    screen = pane.wait_prompt()
    assert screen.index(NOTICE) < screen.index("remember this question") < screen.index("the stored answer")
    pane.line("exit")
    assert pane.exit_status() == 0
    assert "Resume with: --session kept  or  --continue" in pane.screen()


def test_new_session_shows_no_replay(tavo, fake_server, panes):
    pane = panes(tavo, "-i", *model_args(fake_server))
    screen = pane.wait_prompt()
    lines = [l.rstrip() for l in screen.splitlines() if l.strip()]
    assert lines == [NOTICE, ">"]
    pane.keys("C-d")
    assert pane.exit_status() == 0


def test_ctrl_c_interrupts_a_running_prompt_and_the_session_goes_on(tavo, fake_server, panes):
    # The answer would take 30 s: the prompt is back long before, or the wait fails.
    fake_server.enqueue(slow_answer(pieces=120), text_answer("after the interrupt"))
    pane = panes(tavo, "-i", *model_args(fake_server))
    pane.wait_prompt()
    pane.line("a slow question")
    pane.wait_text("tick1 ")
    pane.keys("C-c")
    pane.wait_prompt(timeout=20.0)
    assert "tick119" not in pane.screen()

    time.sleep(2.2)  # past the two seconds in which a second Ctrl+C would end the program
    pane.line("next question")
    pane.wait_text("after the interrupt")
    pane.wait_prompt()
    pane.keys("C-d")
    assert pane.exit_status() == 0

    prompts = user_prompts(fake_server)
    assert prompts == ["a slow question", "next question"]
    messages = fake_server.chat_requests()[1].body["messages"]
    assert any(m.get("role") == "user" and m.get("content") == "a slow question" for m in messages)
    assert any(e.get("type") == "stop" and e.get("reason") == "interrupted" for e in events(session_dir(tavo)))


def test_second_ctrl_c_while_an_interrupted_prompt_still_runs_ends_the_program(tavo, fake_server, panes):
    from fake_server import HangResponse, tool_answer
    # The page reader never answers, so the prompt keeps running after the first Ctrl+C.
    fake_server.enqueue(tool_answer([("w1", "WebFetch", {"url": "https://example.com/"})]), HangResponse(8))
    pane = panes(tavo, "-i", *model_args(fake_server), env={"TAVO_WEB_READER_URL": fake_server.base_url + "/"})
    pane.wait_prompt()
    pane.line("fetch it")
    assert fake_server.wait_for_requests(2, timeout=15)
    pane.keys("C-c")
    # The interrupted prompt is given a moment to wind down before the next prompt is
    # drawn; a second Ctrl+C meanwhile leaves line mode.
    time.sleep(0.5)
    pane.keys("C-c")
    assert pane.exit_status(timeout=15.0) == 0
    assert "Resume with: --session " in pane.screen()
    assert user_prompts(fake_server) == ["fetch it"]


def test_a_command_interrupted_by_ctrl_c_is_not_a_tool_failure(tavo, fake_server, panes):
    # Twice: Ctrl+C during a Bash command, then another prompt. The interrupted call
    # lowers no belief: no signal, no recovery note, no hint on the console.
    pane = panes(tavo, "-i", *model_args(fake_server))
    pane.wait_prompt()
    for round_ in range(2):
        fake_server.enqueue(tool_answer([(f"b{round_}", "Bash", {"command": "sleep 40; echo done"})]),
                            text_answer(f"answer {round_}"))
        pane.line(f"run it {round_}")
        pane.wait_text("Bash(sleep 40; echo done)", count=round_ + 1)
        time.sleep(0.5)  # the command is running
        pane.keys("C-c")
        pane.wait_prompt(timeout=20.0)
        time.sleep(2.2)  # past the two seconds in which a second Ctrl+C would end the program
        pane.line(f"next {round_}")
        pane.wait_text(f"answer {round_}")
        pane.wait_prompt()
    pane.keys("C-d")
    assert pane.exit_status() == 0

    screen = pane.screen()
    assert "Injecting hint" not in screen
    requests = fake_server.chat_requests()
    assert len(requests) == 4
    for request in requests:
        assert not any("[System note:" in str(m.get("content")) for m in request.body["messages"]
                       if m.get("role") != "system")
    # The interrupted results went back to the model as they are.
    tool_messages = [m for m in requests[3].body["messages"] if m.get("role") == "tool"]
    assert [m["content"] for m in tool_messages] == ["[... command interrupted ...]"] * 2
    evs = events(session_dir(tavo))
    assert not [e for e in evs if e.get("type") == "signal"]
    assert [e["belief"] for e in evs if e.get("type") == "turn_tracking"] == [0.75] * 4


def test_stray_ctrl_c_at_an_idle_prompt_does_not_cut_the_next_prompt(tavo, fake_server, panes):
    fake_server.enqueue(sse(*[text_delta(f"part{i} ") for i in range(6)], finish_chunk("stop"),
                            usage_chunk(10, 6), DONE, delay=0.15))
    pane = panes(tavo, "-i", *model_args(fake_server))
    pane.wait_prompt()
    pane.keys("C-c")
    pane.wait_prompt()
    pane.line("whole answer please")
    pane.wait_text("part5 ")
    pane.wait_prompt()
    pane.keys("C-d")
    assert pane.exit_status() == 0
    assert not any(e.get("type") == "stop" and e.get("reason") == "interrupted" for e in events(session_dir(tavo)))


def test_ctrl_c_at_the_prompt_drops_the_typed_text_for_a_fresh_prompt(tavo, fake_server, panes):
    fake_server.enqueue(text_answer("fresh answer"))
    pane = panes(tavo, "-i", *model_args(fake_server))
    pane.wait_prompt()
    for attempt in range(3):
        pane.type(f"dropped{attempt}")
        pane.wait_text(f"> dropped{attempt}")
        pane.keys("C-c")
        pane.wait_prompt()
    pane.line("kept")
    pane.wait_text("fresh answer")
    pane.wait_prompt()
    pane.keys("C-d")
    assert pane.exit_status() == 0
    assert user_prompts(fake_server) == ["kept"]


def test_dumb_terminal_reads_plain_lines_with_a_prompt(tavo, fake_server, panes):
    fake_server.enqueue(text_answer("plain answer"))
    pane = panes(tavo, "-i", *model_args(fake_server), env={"TERM": "dumb"})
    pane.wait_prompt()
    pane.line("/help")
    pane.wait_text(HELP_LINES[-1])
    pane.line("plain question")
    pane.wait_text("plain answer")
    pane.line("quit")
    assert pane.exit_status() == 0
    assert user_prompts(fake_server) == ["plain question"]


def test_piped_input_in_interactive_mode_shows_no_prompt(tavo, fake_server):
    fake_server.enqueue(text_answer("piped answer"))
    result = tavo.run("-i", *model_args(fake_server), input=b"/help\n\npiped question\n/pro\n")
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    assert out.startswith("\n".join(HELP_LINES) + "\n")
    assert "piped answer" in out
    assert "> " not in out
    assert user_prompts(fake_server) == ["piped question"]
    history = (tavo.home / ".tavo" / "history").read_text()
    assert history == "#V2\npiped question\n"
