"""The full-screen terminal UI, driven through a real terminal (tmux) against the
scripted server: start and replay, a streamed answer, collapsing by click, history,
slash commands, paste, every way out, and the terminal given back afterwards."""
import re

import pytest

from fake_server import DONE, finish_chunk, sse, text_answer, text_delta, tool_answer, usage_chunk
from helpers import run_prompt
from tmux_pane import EXIT_MARK, TmuxPane

UNKNOWN = "Unknown command. Prefix with a space to send it as text."


class TuiPane(TmuxPane):
    """The full-screen UI in its own tmux session."""

    def click(self, row, column=5):
        """A left press and release at a 0-based screen row, as an SGR mouse report."""
        self.type(f"\x1b[<0;{column + 1};{row + 1}M\x1b[<0;{column + 1};{row + 1}m")

    def paste(self, text):
        """Bracketed paste of the exact text (line feeds not turned into CR)."""
        self._tmux("set-buffer", "-b", "p", text)
        self._tmux("paste-buffer", "-p", "-r", "-b", "p", "-t", "t")

    def flags(self):
        """alternate_on, mouse_any_flag and mouse_sgr_flag of the pane."""
        out = self._tmux("display-message", "-p", "-t", "t",
                         "#{alternate_on} #{mouse_any_flag} #{mouse_sgr_flag}").stdout.decode()
        return out.split()

    def wait_gone(self, needle, timeout=15.0):
        return self.wait_for(lambda s: needle not in s, timeout, f"{needle!r} to disappear")

    def wait_ui(self):
        """Until the UI has drawn its status line."""
        return self.wait_for(lambda s: re.search(r"\[(idle|waiting)\]", s), 15.0, "the status line")

    def row_of(self, needle):
        for i, line in enumerate(self.screen().splitlines()):
            if needle in line:
                return i
        raise AssertionError(f"{needle!r} not on screen:\n{self.screen()}")



@pytest.fixture
def panes():
    started = []

    def start(tavo, *args, **kwargs):
        pane = TuiPane(tavo, list(args), **kwargs)
        started.append(pane)
        return pane

    yield start
    for pane in started:
        pane.close()


def server_args(fake_server):
    return ["--base-url", fake_server.base_url, "--api-key", "test-key"]


def last_user_message(fake_server):
    user = [m for m in fake_server.chat_requests()[-1].body["messages"] if m.get("role") == "user"]
    return user[-1]["content"]


def assert_left_cleanly(pane):
    assert pane.exit_status() == 0
    assert pane.flags() == ["0", "0", "0"]
    assert "Resume with: --session " in pane.screen()


def test_replay_then_a_streamed_answer(tavo, fake_server, panes):
    fake_server.enqueue(text_answer("the first answer"))
    assert run_prompt(tavo, fake_server, "first question").returncode == 0

    pane = panes(tavo, "--tui", "--continue", *server_args(fake_server))
    pane.wait_text("> first question")
    pane.wait_text("the first answer")
    assert pane.flags() == ["1", "1", "1"]

    fake_server.enqueue(text_answer("The **second** answer", reasoning="pondering deeply"))
    pane.line("next one")
    pane.wait_text("second")
    pane.wait_text("[idle]")
    screen = pane.screen()
    assert "The second answer" in screen and "**" not in screen
    assert "► thinking | pondering deeply" in screen
    assert "> next one" in screen
    assert last_user_message(fake_server) == "next one"
    pane.keys("Escape")
    assert_left_cleanly(pane)


def test_click_collapses_and_expands_tool_output(tavo, fake_server, panes):
    fake_server.enqueue(tool_answer([("c1", "Bash", {"command": "seq 1 30"})]), text_answer("all done"))
    pane = panes(tavo, "--tui", *server_args(fake_server))
    pane.wait_ui()
    pane.line("count")
    pane.wait_text("all done")
    header = "► Bash: 30 lines, 81 bytes | 1"
    pane.wait_text(header)
    pane.click(pane.row_of(header))
    pane.wait_gone(header)
    screen = pane.wait_text("│30 ")
    assert "│29 " in screen
    # A press on any row of the expanded output collapses it again.
    pane.click(pane.row_of("│30 "))
    pane.wait_text(header)
    pane.line("/exit")
    assert_left_cleanly(pane)


def test_commands_history_and_unknown_text(tavo, fake_server, panes):
    pane = panes(tavo, "--tui", *server_args(fake_server))
    pane.wait_ui()
    pane.line("/help")
    pane.wait_text("  /compact        Force context compaction")
    pane.line("/HELP")
    pane.wait_text(UNKNOWN)
    pane.line("/pro")
    pane.wait_text(" pro @work")
    # History: Up on the empty input brings back the newest text, then older ones.
    pane.keys("Up")
    pane.wait_for(lambda s: re.search(r"^│/pro\s*│$", s, re.M), what="/pro in the input box")
    pane.keys("Up")
    pane.wait_for(lambda s: re.search(r"^│/HELP\s*│$", s, re.M), what="/HELP in the input box")
    pane.keys("Down", "Down")
    pane.wait_for(lambda s: not re.search(r"^│/(pro|HELP)\s*│$", s, re.M), what="an empty input box")
    assert fake_server.chat_requests() == []
    pane.keys("C-d")
    assert_left_cleanly(pane)


def test_paste_keeps_lines_and_is_sent_whole(tavo, fake_server, panes):
    fake_server.enqueue(text_answer("got it"))
    pane = panes(tavo, "--tui", *server_args(fake_server))
    pane.wait_ui()
    pane.paste("alpha\r\nbeta\rgamma")
    pane.wait_for(lambda s: re.search(r"^│gamma\s*│$", s, re.M), what="the pasted lines")
    pane.keys("Enter")
    pane.wait_text("got it")
    assert last_user_message(fake_server) == "alpha\nbeta\ngamma"
    pane.keys("C-c")
    assert_left_cleanly(pane)


@pytest.mark.parametrize("way_out", [["Escape"], ["/exit"], ["/quit"], ["/q"], ["C-d"], ["C-c"]])
def test_every_way_out_restores_the_terminal(tavo, fake_server, panes, way_out):
    pane = panes(tavo, "--tui", *server_args(fake_server))
    pane.wait_ui()
    assert pane.flags() == ["1", "1", "1"]
    if way_out[0].startswith("/"):
        pane.line(way_out[0])
    else:
        pane.keys(*way_out)
    assert_left_cleanly(pane)


def slow_answer(pieces=60, delay=0.25):
    items = [text_delta(f"tick{i} ") for i in range(pieces)]
    return sse(*items, finish_chunk("stop"), usage_chunk(10, pieces), DONE, delay=delay)


def test_ctrl_c_interrupts_then_a_second_one_leaves(tavo, fake_server, panes):
    fake_server.enqueue(slow_answer())
    pane = panes(tavo, "--tui", *server_args(fake_server))
    pane.wait_ui()
    pane.line("go")
    pane.wait_text("tick1")
    pane.keys("C-c")
    # The first Ctrl+C only interrupts: the turn ends and the UI stays.
    pane.wait_text("[idle]")
    assert pane.flags() == ["1", "1", "1"]
    pane.keys("C-c")
    assert_left_cleanly(pane)


def test_event_lines_are_not_echoed_over_the_ui(tavo, fake_server, panes):
    fake_server.enqueue(text_answer("quiet answer"))
    pane = panes(tavo, "--tui", "--output-format", "stream-json", *server_args(fake_server))
    pane.wait_ui()
    pane.line("hello")
    pane.wait_text("quiet answer")
    pane.wait_text("[idle]")
    assert '"type"' not in pane.screen()
    pane.keys("Escape")
    assert_left_cleanly(pane)


def test_without_a_terminal_the_ui_reports_an_error_and_the_run_ends_normally(tavo, fake_server):
    result = tavo.run("--tui", *server_args(fake_server))
    assert result.returncode == 0
    err = result.stderr.decode()
    assert err.startswith("TUI error: failed to initialize terminal\n"), err
    assert "Resume with: --session " in err
    assert result.stdout == b""


def test_sub_agent_row_opens_its_detail_view(tavo, fake_server, panes):
    fake_server.enqueue(
        tool_answer([("s1", "SubAgent", {"prompt": "look around", "description": "scout"})]),
        text_answer("the scout found **three** files", reasoning="scouting the tree"),
        text_answer("parent wrapped up"))
    pane = panes(tavo, "--tui", *server_args(fake_server))
    pane.wait_ui()
    pane.line("delegate")
    pane.wait_text("parent wrapped up")
    screen = pane.wait_text("[idle]")
    assert re.search(r"\[sub-agent sub_\S+\] ok \(in=\d+, out=\d+\)", screen), screen
    pane.click(pane.row_of("[sub-agent sub_"))
    screen = pane.wait_text("── Text ──")
    assert "── Thinking ──" in screen and "scouting the tree" in screen
    assert "the scout found three files" in screen
    assert " Esc: Back │ ↑↓ PgUp/PgDn: Scroll" in screen
    # Esc in the detail view only closes it.
    pane.keys("Escape")
    pane.wait_gone("── Text ──")
    pane.wait_text("parent wrapped up")
    assert pane.flags() == ["1", "1", "1"]
    pane.keys("Escape")
    assert_left_cleanly(pane)


FAMILY = "\U0001F468\u200d\U0001F469\u200d\U0001F467"


def test_streamed_text_with_joined_emoji_shows_as_a_full_redraw_does(tavo, fake_server, panes):
    # Family emoji are three characters linked by zero-width joiners; terminals join them
    # into one cluster. Lines of them scroll up while the answer streams in, one frame per
    # line, over rows that held other text.
    lines = [f"{FAMILY} family {i}" if i % 3 else f"plain words {i}" for i in range(40)]
    pieces = [text_delta(line + "\n\n") for line in lines]
    fake_server.enqueue(sse(*pieces, finish_chunk(), usage_chunk(100, 20), DONE, delay=0.03))
    pane = panes(tavo, "--tui", *server_args(fake_server), width=60, height=20)
    pane.wait_ui()
    pane.line("show the families")
    pane.wait_text("plain words 39")
    streamed = pane.wait_text("[idle]")

    # A change of size draws everything afresh; back at the old size the screen must be
    # the same as it was after streaming.
    pane._tmux("resize-window", "-t", "t", "-x", "70", "-y", "22")
    pane.wait_text("@work")
    pane._tmux("resize-window", "-t", "t", "-x", "60", "-y", "20")
    try:
        pane.wait_for(lambda screen: screen == streamed, 10.0, "the screen of a full redraw")
    except AssertionError:
        assert pane.screen() == streamed
    assert FAMILY in streamed and "family 38" in streamed
    pane.keys("Escape")
    assert_left_cleanly(pane)


def test_a_narrower_terminal_redraws_with_the_short_status(tavo, fake_server, panes):
    pane = panes(tavo, "--tui", *server_args(fake_server))
    pane.wait_text(" flash @work T:0 R:0")
    pane._tmux("resize-window", "-t", "t", "-x", "60", "-y", "20")
    screen = pane.wait_text(" flash C:— ¥0.00 [idle]")
    assert "@work" not in screen
    pane.keys("Escape")
    assert_left_cleanly(pane)
