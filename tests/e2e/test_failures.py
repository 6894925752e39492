"""Console failures end the program with the report; a manager that shrinks
its object gives messages, not a crash."""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from helpers import PATIENCE, c_environment, expect_failure_report

from record import (END, PROMPT, QUIT_TURN, READ_ERROR, WRITE_ERROR, edge_record,
                    report, startup, turn, write_image)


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


# --- The report's address ------------------------------------------------------

# The binutils that read each build's programs.
BINUTILS_PREFIX = {"native": "", "win64": "x86_64-w64-mingw32-", "win32": "i686-w64-mingw32-"}


def binutil(target, tool, *args):
    name = BINUTILS_PREFIX[target.name] + tool
    if shutil.which(name) is None:
        pytest.skip(f"{name} is not installed")
    return subprocess.run([name, *args], check=True, capture_output=True, text=True,
                          timeout=PATIENCE).stdout


def image_base(target, program):
    """The address the program's image starts at in its file, which the
    report's address counts from."""
    if target.windows:
        found = re.search(r"^ImageBase\s+([0-9a-fA-F]+)$",
                          binutil(target, "objdump", "-p", program), re.M)
    else:
        found = re.search(r"^([0-9a-f]+) \w __executable_start$",
                          binutil(target, "nm", program), re.M)
    assert found, f"no image base in {program}"
    return int(found.group(1), 16)


def calls_raising_the_failure(target, program):
    """(address, length) of every call instruction to RaiseConsoleFailure."""
    calls = []
    for line in binutil(target, "objdump", "-d", "-C", program).splitlines():
        found = re.match(r"\s*([0-9a-f]+):\t([0-9a-f ]+)\t\s*call\w*\s+[0-9a-f]+ "
                         r"<_*RaiseConsoleFailure\(", line)
        if found:
            calls.append((int(found.group(1), 16), len(found.group(2).split())))
    assert calls, f"no call to RaiseConsoleFailure in {program}"
    return calls


def enclosing_function(target, program, address):
    """The name of the code symbol at or before `address`."""
    name = None
    for line in binutil(target, "nm", "-C", "-n", "--defined-only", program).splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTwW" and int(parts[0], 16) <= address:
            name = parts[2]
    return name


def close_standard_input():
    os.close(0)


# How the failure is brought about, and the functions (as nm names them) the
# failing call may lie in: the one that calls RaiseConsoleFailure, or one it
# was inlined into, or its cold part.
FAILING_CALLS = {
    "write": (dict(input=b"stat\nquit\n", stdout="/dev/full"), ("FlushOutput()",)),
    "read": (dict(input=None, stdin=subprocess.DEVNULL, preexec_fn=close_standard_input),
             ("(anonymous namespace)::FillBuffer(", "ReadLine(")),
}


@pytest.mark.parametrize("failing", list(FAILING_CALLS))
def test_report_address_is_the_failing_call(target, manager, failing):
    """The address in the report, looked up in the program's own symbols,
    lies inside a call to RaiseConsoleFailure, in the function that made it:
    not just past the call, which for a call that never returns may be the
    next function."""
    manager()
    kwargs, functions = FAILING_CALLS[failing]
    kwargs = dict(kwargs)
    if kwargs.get("stdout") == "/dev/full":
        with open("/dev/full", "wb") as full:
            kwargs["stdout"] = full
            result = target.run("quillou", **kwargs)
    else:
        result = target.run("quillou", **kwargs)
    assert result.returncode == 1, result.stderr
    found = re.search(rb" bei ([0-9A-F]{8})\.\r\n", result.stderr)
    assert found, result.stderr
    program = str(target.build_dir / target.module("quillou"))
    address = image_base(target, program) + int(found.group(1), 16)
    calls = calls_raising_the_failure(target, program)
    assert any(start <= address < start + length for start, length in calls), \
        (hex(address), [(hex(start), length) for start, length in calls])
    function = enclosing_function(target, program, address)
    assert function is not None and function.startswith(functions), function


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
