"""A hostile or careless environment: standard streams closed at start,
objects that are not shared memory planted under the IO area's names by
another user, standard streams left non-blocking by a parent. The tool may
fail, but the record comes out byte for byte as the manager put it: nothing
meant for the console lands in it, and it is never read as typed input."""

import fcntl
import os
import stat
import subprocess
import threading
import time

import pytest

from helpers import NOBODY, PATIENCE, c_environment, expect_failure_text
from record import (COMMAND_TURN, END, PROMPT, QUIT_TURN, SIZE, edge_record, report,
                    set_field, startup, turn, write_image)

GLOBAL = "Global\\QUILLO_IO"
LOCAL = "QUILLO_IO"


def hostile_record():
    """No zero byte where none is needed, and texts that hold line ends and
    command words: read as typed input, this record would be commands."""
    record = bytearray((i * 7 + 1) % 255 + 1 for i in range(SIZE))
    for name, value in [
            ("StructLength", SIZE), ("StructVersion", 2), ("ProgramVersion", 0x0104),
            ("CommandText", b"disconnect\n"),
            ("NetworkName", b"QUIT\r\nquit\n"),
            ("StatusMessage", b"\ndisconnect\n"),
            ("MiniMessage", b"QUIT\r\n:status\r\n"),
            ("ErrorMessage", b"\nSTAT\nconnect\n"),
            # Not empty, so the stand-in sees no command waiting.
            ("AnswerText", b"\nquit\ndisconnect\n:status\n")]:
        set_field(record, name, value)
    return bytes(record)


class Record:
    """A manager holding the hostile record, with a log of every command it
    takes up; `untouched()` checks that nobody changed a byte of it."""

    def __init__(self, target, manager, tmp_path, fresh_shm, name=LOCAL):
        self.target, self.object = target, fresh_shm / name
        self.log = tmp_path / "commands.log"
        self.manager = manager(
            "--name", name,
            "--image", target.path(write_image(tmp_path, hostile_record())),
            "--log", target.path(self.log))

    def untouched(self):
        if not self.target.windows:
            # The object itself, too: not grown, not cut, not written.
            assert self.object.read_bytes() == hostile_record()
        assert self.manager.stop() == hostile_record()
        assert self.log.read_bytes() == b""


@pytest.fixture
def record(target, manager, tmp_path, fresh_shm):
    return Record(target, manager, tmp_path, fresh_shm)


def closing(target, *descriptors):
    """Popen arguments that start a program with these standard streams
    missing. For a POSIX program the descriptors are really closed (not on
    /dev/null), so its own descriptors could take their numbers.

    A Windows program meets a missing stream as a handle that every read and
    write refuses (ERROR_INVALID_HANDLE). Closed descriptors under Wine are
    not that: Wine's own start-up takes the free numbers 0 to 2 for its
    connection to the wineserver and hands them to the program as its
    standard handles, which then reads and writes Wine's own messages (a
    "Protocol error", or a program and wineserver that never end). So there
    each missing stream is a descriptor that can be neither read nor written
    (O_PATH), which Wine turns into just such a handle."""
    def close():
        for fd in descriptors:
            if target.windows:
                placeholder = os.open("/dev/null", os.O_PATH | os.O_CLOEXEC)
                os.dup2(placeholder, fd)
                os.close(placeholder)
            else:
                os.close(fd)
    kwargs = {"preexec_fn": close}
    for fd, stream in zip((0, 1, 2), ("stdin", "stdout", "stderr")):
        if fd in descriptors:
            kwargs[stream] = subprocess.DEVNULL
    return kwargs


# --- Closed standard streams ---------------------------------------------------

TYPED = b"stat\n:status\ndisconnect\nquit\n"

# closed: the standard descriptors closed at start; full: standard output is
# /dev/full; exit: the exit codes allowed; out: standard output (None: not
# looked at); message: the report's message per system (None: no report
# expected, standard error being closed or nothing being run).
CLOSED_CASES = {
    # The first write finds no standard output: a console failure.
    "stdout": dict(closed=(1,), full=False, exit={1}, out=None,
                   message={"posix": b"E/A-Fehler 9", "windows": b"E/A-Fehler 6"}),
    # The first read finds no standard input: a read failure, after all that
    # was printed before it.
    "stdin": dict(closed=(0,), full=False, exit={1}, out=startup(b"ALL") + PROMPT,
                  message={"posix": b"E/A-Fehler 9", "windows": b"E/A-Fehler 6"}),
    # Nowhere to report to: the failure still ends the program.
    "stderr-output-fails": dict(closed=(2,), full=True, exit={1}, out=None,
                                 message=None),
    "stdin-stdout": dict(closed=(0, 1), full=False, exit={1}, out=None,
                             message={"posix": b"E/A-Fehler 9", "windows": b"E/A-Fehler 6"}),
    "all-three": dict(closed=(0, 1, 2), full=False, exit={1}, out=None, message=None),
}


@pytest.mark.parametrize("case", list(CLOSED_CASES))
def test_closed_standard_streams_leave_the_record_alone(target, record, case):
    c = CLOSED_CASES[case]
    system = "windows" if target.windows else "posix"
    exit_codes = set(c["exit"])
    kwargs = closing(target, *c["closed"])
    if 0 not in c["closed"]:
        kwargs["input"] = TYPED
    if c["full"]:
        with open("/dev/full", "wb") as full:
            result = target.run("quillou", stdout=full, **kwargs)
    else:
        kwargs.setdefault("input", None)
        result = target.run("quillou", **kwargs)
    assert result.returncode in exit_codes, result.stderr
    if c["out"] is not None:
        assert result.stdout == c["out"]
    message = c["message"] and c["message"][system]
    if message and result.returncode == 1:
        expect_failure_text(target, result.stderr, message + b".")
    record.untouched()


# --- Objects planted under the names -----------------------------------------------

PLANT = {"fifo": ["mkfifo", "-m", "666"], "directory": ["mkdir", "-m", "777"]}

# kind, where it is planted, where the manager's object is (None: nowhere),
# the access QuilloU then reports.
PLANTED_CASES = [
    ("fifo", GLOBAL, LOCAL, b"ALL"),
    ("directory", GLOBAL, LOCAL, b"ALL"),
    ("fifo", LOCAL, None, b"NONE"),
]


@pytest.mark.native_only("only a POSIX name can hold a FIFO or a directory")
@pytest.mark.needs_root
@pytest.mark.parametrize("kind,planted,at,mode", PLANTED_CASES,
                         ids=["fifo-global", "directory-global", "fifo-local-only"])
def test_planted_object_is_passed_over_at_once(target, manager, tmp_path, fresh_shm,
                                               kind, planted, at, mode):
    """A FIFO blocked the read-only attempt for ever, before the banner; now
    the start goes on to the next name at once. The time-out of the run is
    what shows a hang."""
    path = fresh_shm / planted
    subprocess.run([*NOBODY, *PLANT[kind], str(path)], check=True, timeout=PATIENCE)
    before = os.lstat(path)
    assert before.st_uid == 65534
    area = Record(target, manager, tmp_path, fresh_shm, at) if at else None
    result = target.run("quillou", input=b"quit\n")
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == startup(mode) + QUIT_TURN
    if area:
        area.untouched()
    after = os.lstat(path)
    assert (stat.S_IFMT(after.st_mode), after.st_uid, after.st_mtime_ns) == \
        (stat.S_IFMT(before.st_mode), before.st_uid, before.st_mtime_ns)


# --- Objects linked under the names ------------------------------------------------

# Who makes the link: another user, as in an attack (a root-owned object that
# user may write, linked under the global name, passes the owner check), or
# the user who then runs the tool.
LINKERS = [pytest.param(NOBODY, id="by-another-user", marks=pytest.mark.needs_root),
           pytest.param([], id="by-the-user")]

# The program, and its arguments, that sends the command "connect".
SENDERS = {"quillou": ((), b"stat\nconnect\nquit\n"),
           "quillostat": (("--send", "connect"), b"")}


@pytest.mark.native_only("only a POSIX name can be a hard link")
@pytest.mark.parametrize("program", list(SENDERS))
@pytest.mark.parametrize("linker", LINKERS)
def test_object_linked_under_a_name_is_passed_over(target, manager, tmp_path, fresh_shm,
                                                   linker, program):
    """Another program's object, writable by all, linked under the global
    name: a link keeps the owner, the link count gives it away. The tool
    goes on to the manager's object under the other name; the linked object
    is neither read as the record nor written."""
    other = fresh_shm / "other-program"
    other.write_bytes(b"\x5a" * SIZE)
    other.chmod(0o666)
    subprocess.run([*linker, "ln", str(other), str(fresh_shm / GLOBAL)], check=True,
                   timeout=PATIENCE)
    assert os.stat(fresh_shm / GLOBAL).st_nlink == 2
    area = manager("--image", target.path(write_image(tmp_path, edge_record())))
    args, typed = SENDERS[program]
    result = target.run(program, *args, input=typed)
    assert (result.returncode, result.stderr) == (0, b"")
    if program == "quillou":
        assert result.stdout == (startup(b"ALL") + turn(report()) + COMMAND_TURN +
                                 QUIT_TURN)
    assert area.stop()[20:28] == b"connect\0"
    assert other.read_bytes() == b"\x5a" * SIZE


# --- Non-blocking standard streams -------------------------------------------------

def non_blocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


def read_until(fd, data, ending=None):
    """Reads until `data` ends with `ending`, or (None) to the end."""
    while ending is None or not data.endswith(ending):
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    return data


def test_non_blocking_input_is_waited_for(target, record):
    """Standard input is a pipe its parent left non-blocking, and each line
    comes only after QuilloU has asked for it."""
    input_read, input_write = os.pipe()
    output_read, output_write = os.pipe()
    non_blocking(input_read)
    tool = subprocess.Popen(target.argv("quillou"), stdin=input_read,
                            stdout=output_write, stderr=subprocess.PIPE,
                            env=c_environment())
    os.close(input_read)
    os.close(output_write)
    try:
        out = read_until(output_read, b"", startup(b"ALL") + PROMPT)
        for line in (b"\n", b"   \n", b"quit\n"):
            time.sleep(0.3)  # lets QuilloU reach its read first; not a measure
            os.write(input_write, line)
            out = read_until(output_read, out, PROMPT if line != b"quit\n" else None)
        code = tool.wait(PATIENCE)
    finally:
        os.close(input_write)
        os.close(output_read)
        if tool.poll() is None:
            tool.kill()
            tool.wait()
    assert (code, tool.stderr.read()) == (0, b"")
    assert out == startup(b"ALL") + (PROMPT + END) * 2 + QUIT_TURN
    record.untouched()


def test_non_blocking_output_waits_for_a_slow_reader(target, record):
    """Standard output is a small pipe its parent left non-blocking, read only
    after QuilloU has filled it many times over."""
    blank_lines = 30000  # some 120 kB of prompts: more than the held output
    output_read, output_write = os.pipe()
    fcntl.fcntl(output_write, fcntl.F_SETPIPE_SZ, 4096)
    non_blocking(output_write)
    tool = subprocess.Popen(target.argv("quillou"), stdin=subprocess.PIPE,
                            stdout=output_write, stderr=subprocess.PIPE,
                            env=c_environment())
    os.close(output_write)

    def feed():
        try:
            tool.stdin.write(b"\n" * blank_lines + b"quit\n")
            tool.stdin.close()
        except BrokenPipeError:
            pass

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        time.sleep(0.5)  # the pipe fills and QuilloU finds it full; not a measure
        out = read_until(output_read, b"")
        code = tool.wait(PATIENCE)
    finally:
        os.close(output_read)
        if tool.poll() is None:
            tool.kill()
            tool.wait()
        feeder.join(PATIENCE)
    assert (code, tool.stderr.read()) == (0, b"")
    assert out == startup(b"ALL") + (PROMPT + END) * blank_lines + QUIT_TURN
    record.untouched()


# --- The stand-in follows the same rule ----------------------------------------------

# closed: standard descriptors closed at start; exit: its exit code per system;
# says: what its standard error holds (b"": nothing; None: it is closed).
SIM_CASES = {
    # "ready" cannot be written: an error, and the object is removed.
    "stdout": dict(closed=(1,), exit={"posix": 1, "windows": 1},
                   says={"posix": b"write(standard output) failed",
                         "windows": b"WriteFile(standard output) failed"}),
    "all-three": dict(closed=(0, 1, 2), exit={"posix": 1, "windows": 1}, says=None),
    # No standard input at all is input that has ended on POSIX: it stops by
    # itself. On Windows the missing handle is one ReadFile refuses, which the
    # stand-in reports as it ends.
    "stdin": dict(closed=(0,), exit={"posix": 0, "windows": 1},
                  says={"posix": b"",
                        "windows": b"ReadFile(standard input) failed (error 6"}),
}


@pytest.mark.parametrize("case", list(SIM_CASES))
def test_stand_in_with_closed_streams_ends_and_leaves_nothing(target, tmp_path, fresh_shm,
                                                              case):
    c = SIM_CASES[case]
    system = "windows" if target.windows else "posix"
    log = tmp_path / "commands.log"
    image = target.path(write_image(tmp_path, hostile_record()))
    result = target.run("quillosim", "--image", image, "--log", target.path(log),
                        "--until-stdin-closes", input=None,
                        **closing(target, *c["closed"]))
    assert result.returncode == c["exit"][system], result.stderr
    says = c["says"] and c["says"][system]
    if says:
        assert says in result.stderr
    elif says == b"":
        assert result.stderr == b""
    if 1 not in c["closed"]:
        assert result.stdout == b"ready\n"
    # Nothing it printed went into a file of its own, and nothing is left.
    assert not log.exists() or log.read_bytes() == b""
    assert [p.name for p in fresh_shm.iterdir() if not p.name.startswith(".")] == []
