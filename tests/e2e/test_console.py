"""The prompt loop: line rules, what reaches the manager, the end of input,
the locale."""

import pytest

from helpers import expect_session
from record import (COMMAND_TURN, END, PROMPT, QUIT_TURN, TOO_LONG, edge_record,
                    report, startup, turn, write_image)


def test_line_rules(target, manager, tmp_path):
    manager("--image", target.path(write_image(tmp_path, edge_record())))
    typed = (b"\r\n  \t\n"             # blank lines
             b"STAT \r\n"              # not STAT: a command
             b" QUIT\n"                # not QUIT: a command
             b"ab\r\rc\x1aignored\n"   # CR dropped, Ctrl-Z ends the text
             b"qUiT\r\n"
             b"stat\n")                # never read
    result = target.run("quillou", input=typed)
    expect_session(result, startup(b"ALL") + (PROMPT + END) * 2 + COMMAND_TURN * 3 +
                   QUIT_TURN)


# What reaches the manager is the line as typed, less its line end, dropped
# carriage returns and whatever follows a Ctrl-Z, and then one zero byte.
@pytest.mark.parametrize("typed,written", [
    (b"STAT \r\n", b"STAT \0"),
    (b" QUIT\n", b" QUIT\0"),
    (b"  Connect Now\n", b"  Connect Now\0"),
    (b"ab\r\rc\x1aignored\n", b"abc\0"),
    (b"x" * 99 + b"\n", b"x" * 99 + b"\0"),
], ids=["stat-blank", "blank-quit", "case-and-blanks", "cr-and-ctrl-z", "99-bytes"])
def test_command_bytes_as_typed(target, manager, typed, written):
    area = manager("--fill", "255")
    result = target.run("quillou", input=typed + b"quit\n")
    expect_session(result, startup(b"ALL") + COMMAND_TURN + QUIT_TURN)
    record = area.stop()
    assert record[20:20 + len(written)] == written
    # The rest of the command area is as the manager left it.
    assert record[20 + len(written):120] == b"\xff" * (100 - len(written))


@pytest.mark.parametrize("typed,turns", [
    (b"stat", turn(report()) + PROMPT + END),  # a last line with no line end
    (b"", PROMPT + END),
], ids=["unended-last-line", "empty-input"])
def test_end_of_input_ends_the_session_cleanly(target, manager, tmp_path, typed, turns):
    manager("--image", target.path(write_image(tmp_path, edge_record())))
    expect_session(target.run("quillou", input=typed), startup(b"ALL") + turns)


def test_german_locale_prints_a_decimal_comma(target, manager, tmp_path):
    manager("--image", target.path(write_image(tmp_path, edge_record())))
    result = target.run("quillou", input=b"stat\nquit\n",
                        env={"LC_ALL": "de_DE.UTF-8", "LANG": "de_DE.UTF-8"})
    expect_session(result, startup(b"ALL") +
                   turn(report((b"0.5 ", b"0,5 "), (b"4294967.295", b"4294967,295"))) +
                   QUIT_TURN)


def test_megabyte_lines_are_refused_and_the_loop_goes_on(target, manager, tmp_path):
    log = tmp_path / "commands.log"
    manager("--image", target.path(write_image(tmp_path, edge_record())),
            "--log", target.path(log))
    mebibytes = 4 << 20
    typed = (b"x" * mebibytes + b"\n" + b":" + b"y" * mebibytes + b"\r\n" +
             b" " * mebibytes + b"\n" + b"stat\nquit\n")
    result = target.run("quillou", input=typed)
    expect_session(result, startup(b"ALL") + turn(TOO_LONG) +
                   turn(TOO_LONG) +        # a ':' line that is refused waits not
                   PROMPT + END +          # the blank one
                   turn(report()) + QUIT_TURN)
    # Nothing of the long lines reached the manager.
    assert not log.exists() or log.read_bytes() == b""
