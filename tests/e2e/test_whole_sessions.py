"""Whole sessions that go through several of QuilloU's roads in one run: the
start, the access it got, STAT in a German locale, an exchange with the
manager, the end of input, and the failure report when its output goes away.

They are the cases run on the shipped 32-bit programs where those can only
run under emulation, where a start may take a minute; so each shows as much
as one start can."""

import subprocess

import pytest

from helpers import PATIENCE, c_environment, expect_failure_report
from record import (COMMAND_TURN, END, PROMPT, READ_DENIED, WRITE_DENIED, edge_record,
                    report, startup, turn, writable, write_image)

GERMAN = {"LC_ALL": "de_DE.UTF-8", "LANG": "de_DE.UTF-8"}


@pytest.mark.smoke
def test_german_stat_an_exchange_and_a_last_line_without_end(target, manager, tmp_path):
    record = edge_record()
    area = manager("--image", target.path(write_image(tmp_path, record)),
                   "--answer", "Netz bereit", "--answer-delay", "350")
    # The last line has no line end: it still counts, then the input ends.
    result = target.run("quillou", input=b"stat\n:status\nhello", env=GERMAN)
    assert result.stderr == b""
    assert result.stdout == (
        startup(b"ALL") +
        turn(report((b"0.5 ", b"0,5 "), (b"4294967.295", b"4294967,295"))) +
        turn(b"Netz bereit" + END) + COMMAND_TURN + PROMPT + END)
    assert result.returncode == 0
    left = area.stop()
    assert left[20:26] == b"hello\0"
    assert [offset for offset in range(len(record))
            if not writable(offset) and left[offset] != record[offset]] == []


@pytest.mark.smoke
def test_no_io_area_then_the_reader_goes_away(target):
    tool = subprocess.Popen(target.argv("quillou"), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=c_environment())
    try:
        tool.stdin.write(b"stat\n:status\n")
        tool.stdin.flush()
        expected = startup(b"NONE") + turn(READ_DENIED) + turn(WRITE_DENIED) + PROMPT
        assert tool.stdout.read(len(expected)) == expected
        # Nobody reads any more: the next turn's output cannot be written.
        tool.stdout.close()
        tool.stdin.write(b"stat\n")
        tool.stdin.close()
    except BrokenPipeError:
        pass
    except BaseException:
        tool.kill()
        tool.wait()
        raise
    code = tool.wait(PATIENCE)
    result = subprocess.CompletedProcess(tool.args, code, None, tool.stderr.read())
    tool.stderr.close()
    # EPIPE on POSIX; ERROR_NO_DATA (232) on Windows, ERROR_PIPE_NOT_CONNECTED
    # (233) from Wine, which hands the program a Unix pipe.
    if target.windows:
        expect_failure_report(target, result, b"E/A-Fehler 232.", b"E/A-Fehler 233.")
    else:
        expect_failure_report(target, result, b"E/A-Fehler 32.")
