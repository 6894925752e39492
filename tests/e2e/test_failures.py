"""Console failures end the program with the report; a manager that shrinks
its object gives messages, not a crash."""

import re
import signal
import subprocess
import time

import pytest

from conftest import PATIENCE, c_environment

from record import (END, PROMPT, QUIT_TURN, READ_ERROR, WRITE_ERROR, edge_record,
                    report, startup, turn, write_image)


def expect_failure_report(target, result, *messages):
    """The three-line report of a console failure, with one of `messages`."""
    assert result.returncode == 1
    head = b"Exception EInOutError in Modul " + target.module("quillou").encode() + b" bei "
    message = b"|".join(re.escape(m) for m in messages)
    assert re.fullmatch(re.escape(head) + rb"[0-9A-F]{8}\.\r\n(" + message +
                        rb")\r\n\r\n", result.stderr), result.stderr


def test_full_disk_ends_with_the_report(target, manager):
    manager()
    with open("/dev/full", "wb") as full:
        result = target.run("quillou", input=b"stat\nquit\n", stdout=full)
    # Wine passes the disk-full code on; POSIX maps ENOSPC to its message.
    expect_failure_report(target, result, b"E/A-Fehler 112." if target.windows
                          else b"Zu wenig Speicherplatz.")


def test_closed_pipe_ends_with_the_report(target, manager, tmp_path):
    manager("--image", target.path(write_image(tmp_path, edge_record())))
    tool = subprocess.Popen(target.argv("quillou"), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=c_environment())
    # The reader takes the first byte and goes away; later writes find no one.
    assert tool.stdout.read(1) == b"Q"
    tool.stdout.close()
    try:
        tool.stdin.write(b"stat\n" * 500 + b"quit\n")
        tool.stdin.close()
    except BrokenPipeError:
        pass
    result = subprocess.CompletedProcess(tool.args, tool.wait(PATIENCE), None,
                                         tool.stderr.read())
    # EPIPE on POSIX. Windows says ERROR_NO_DATA (232) for its own pipes; Wine,
    # handed a Unix pipe here, says ERROR_PIPE_NOT_CONNECTED (233).
    if target.windows:
        expect_failure_report(target, result, b"E/A-Fehler 232.", b"E/A-Fehler 233.")
    else:
        expect_failure_report(target, result, b"E/A-Fehler 32.")


def wait_for_size(path, size):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if path.exists() and path.stat().st_size == size:
            return
        time.sleep(0.01)
    pytest.fail(f"{path} never reached {size} bytes")


@pytest.mark.native_only("only a POSIX object can shrink under its views")
def test_shrunk_object_gives_messages_not_a_crash(target, manager, tmp_path, fresh_shm):
    area = manager("--image", target.path(write_image(tmp_path, edge_record())),
                   "--answer", "back")
    tool = target.start("quillou")
    expected = startup(b"ALL") + PROMPT
    tool.wait_for_output(expected)

    area.signal(signal.SIGUSR1)
    wait_for_size(fresh_shm / "QUILLO_IO", 0)
    for line, output in [(b"stat\n", READ_ERROR), (b"connect\n", WRITE_ERROR),
                         (b":wait\n", WRITE_ERROR)]:
        tool.write(line)
        expected += END + output + END + PROMPT
        tool.wait_for_output(expected)

    area.signal(signal.SIGUSR2)
    wait_for_size(fresh_shm / "QUILLO_IO", 984)
    tool.write(b"stat\n:again\nquit\n")
    expected += END + report() + END + turn(b"back" + END) + QUIT_TURN
    assert tool.finish() == 0
    assert bytes(tool.err) == b""
    assert bytes(tool.out) == expected
