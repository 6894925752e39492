"""Signal settings a parent leaves behind, which every program inherits: fault
signals blocked, which would turn the view guard's caught fault into a silent
death, and a file-size limit, whose SIGXFSZ would end a program mid-write
with nothing said. Each program's ordinary failure path must follow instead.
Stop signals blocked (as a parent that takes its own with sigwait leaves
them) must still stop a watch and the stand-in; a stop signal left ignored
(as a shell leaves SIGINT to a background job) must stay ignored.
POSIX only: Windows has neither."""

import resource
import signal
import time

import pytest

from helpers import PATIENCE, expect_failure_report
from record import END, PROMPT, QUIT_TURN, READ_ERROR, edge_record, startup, write_image

pytestmark = pytest.mark.native_only("signal masks and file-size limits are POSIX")

VIEW_FAILED = (b"quillostat: the IO area can no longer be read or written "
               b"(the manager shrank or removed it)\n")


def fault_signals_blocked():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGBUS, signal.SIGSEGV})


def wait_for_size(path, size):
    deadline = time.monotonic() + PATIENCE
    while not (path.exists() and path.stat().st_size == size):
        assert time.monotonic() < deadline, f"{path} never reached {size} bytes"
        time.sleep(0.01)


def shrink(sim, fresh_shm):
    sim.signal(signal.SIGUSR1)  # the stand-in cuts its object to 0 bytes
    wait_for_size(fresh_shm / "QUILLO_IO", 0)


def test_quillou_started_with_fault_signals_blocked_still_guards_the_view(
        target, manager, tmp_path, fresh_shm):
    sim = manager("--image", target.path(write_image(tmp_path, edge_record())))
    tool = target.start("quillou", preexec_fn=fault_signals_blocked)
    expected = startup(b"ALL") + PROMPT
    tool.wait_for_output(expected)
    shrink(sim, fresh_shm)
    tool.write(b"stat\nquit\n")
    assert tool.finish() == 0, bytes(tool.err)
    assert bytes(tool.err) == b""
    assert bytes(tool.out) == expected + END + READ_ERROR + END + QUIT_TURN


def test_quillostat_started_with_fault_signals_blocked_still_guards_the_view(
        target, manager, tmp_path, fresh_shm):
    sim = manager("--image", target.path(write_image(tmp_path, edge_record())))
    watch = target.start("quillostat", "--watch", "1", "--json",
                         preexec_fn=fault_signals_blocked)
    watch.wait_for_output(b"{")
    shrink(sim, fresh_shm)
    assert watch.finish() == 4
    assert bytes(watch.err) == VIEW_FAILED


def test_quillosim_started_with_fault_signals_blocked_still_removes_its_object(
        target, tmp_path, fresh_shm):
    """Another process cuts the stand-in's object short: its fault handler
    removes the object and says so, rather than the fault killing it."""
    sim = target.start("quillosim", "--until-stdin-closes",
                       preexec_fn=fault_signals_blocked)
    sim.wait_for_output(b"ready\n")
    (fresh_shm / "QUILLO_IO").write_bytes(b"")
    # It ends by itself; its standard input stays open until then.
    code = sim.popen.wait(PATIENCE)
    sim.finish()
    assert code == 1
    assert bytes(sim.err).startswith(b"quillosim: SIGBUS"), bytes(sim.err)
    assert not (fresh_shm / "QUILLO_IO").exists()


# Bytes a program may write to a file (RLIMIT_FSIZE, as `ulimit -f` sets it).
FILE_LIMIT = 100


def file_size_limited(limit=FILE_LIMIT):
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


def run_to_limited_file(target, tmp_path, program, *args, input=b""):
    """Runs `program` with its standard output in a file it may write only
    FILE_LIMIT bytes of; returns the result and what the file holds."""
    out = tmp_path / "out.txt"
    with open(out, "wb") as file:
        result = target.run(program, *args, input=input, stdout=file,
                            preexec_fn=file_size_limited)
    return result, out.read_bytes()


def test_quillou_past_the_file_size_limit_gives_the_failure_report(target, manager,
                                                                   tmp_path):
    manager()
    result, written = run_to_limited_file(target, tmp_path, "quillou",
                                          input=b"stat\n" * 4 + b"quit\n")
    assert written == startup(b"ALL")[:FILE_LIMIT]
    expect_failure_report(target, result, b"Zu wenig Speicherplatz.")


def test_quillostat_past_the_file_size_limit_says_so(target, manager, tmp_path):
    manager("--image", target.path(write_image(tmp_path, edge_record())))
    result, written = run_to_limited_file(target, tmp_path, "quillostat")
    assert result.returncode == 1, result
    assert len(written) == FILE_LIMIT and written.startswith(b"struct_length=1000\n")
    # 27: EFBIG.
    assert result.stderr == b"quillostat: cannot write standard output (error 27)\n"


def test_quillosim_past_the_file_size_limit_says_so(target, tmp_path, fresh_shm):
    """The stand-in's --log meets the limit, which its own object (sized
    with ftruncate) must stay within: 1024 bytes, ten 100-byte lines and a
    part of the eleventh."""
    log = tmp_path / "commands.log"
    sim = target.start("quillosim", "--until-stdin-closes", "--log", str(log),
                       preexec_fn=lambda: file_size_limited(1024))
    sim.wait_for_output(b"ready\n")
    for number in range(20):
        if sim.popen.poll() is not None:
            break
        # Answered (with its own text) until the log fails; that one never is.
        target.run("quillostat", "--send", ":%02d" % number + "c" * 96, "--timeout", "1")
    code = sim.popen.wait(PATIENCE)
    sim.finish()
    assert code == 1, bytes(sim.err)
    assert bytes(sim.err) == b"quillosim: --log: writing the log failed: File too large\n"
    assert log.stat().st_size == 1024
    assert not (fresh_shm / "QUILLO_IO").exists()


def started_with(ignored=(), blocked=()):
    """A preexec_fn that leaves the program `ignored` signals ignored and
    `blocked` ones blocked, as its parent might."""
    def settle():
        for number in ignored:
            signal.signal(number, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, set(blocked))
    return settle


def wait_for_lines(process, count):
    """Waits until `process` has printed `count` lines while still running."""
    deadline = time.monotonic() + PATIENCE
    while process.out.count(b"\n") < count:
        assert process.popen.poll() is None, \
            f"ended with {process.popen.returncode} after {bytes(process.out)!r}"
        assert time.monotonic() < deadline, f"never printed {count} lines"
        time.sleep(0.05)


INT, TERM = signal.SIGINT, signal.SIGTERM


# unheard: sent first, it must leave the watch snapshotting; stop: ends it.
@pytest.mark.parametrize("ignored, blocked, unheard, stop", [
    pytest.param([INT], [], INT, TERM, id="SIGINT-ignored"),
    pytest.param([TERM], [], TERM, INT, id="SIGTERM-ignored"),
    pytest.param([], [INT, TERM], None, INT, id="blocked-SIGINT"),
    pytest.param([], [INT, TERM], None, TERM, id="blocked-SIGTERM"),
    pytest.param([INT], [INT, TERM], INT, TERM, id="SIGINT-ignored-and-blocked"),
])
def test_watch_takes_the_stop_signals_its_parent_left_it(
        target, manager, tmp_path, ignored, blocked, unheard, stop):
    manager("--image", target.path(write_image(tmp_path, edge_record())))
    # Its stop handling is in place before its first snapshot is written.
    watch = target.start("quillostat", "--watch", "1", "--json",
                         preexec_fn=started_with(ignored, blocked))
    try:
        wait_for_lines(watch, 1)
        if unheard is not None:
            watch.popen.send_signal(unheard)
            wait_for_lines(watch, watch.out.count(b"\n") + 2)
        watch.popen.send_signal(stop)
        assert watch.finish() == 0
        assert bytes(watch.err) == b""
    finally:
        if watch.popen.poll() is None:
            watch.popen.kill()
            watch.finish()


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda number: number.name)
def test_quillosim_started_with_stop_signals_blocked_still_stops(
        target, tmp_path, fresh_shm, stop):
    sim = target.start("quillosim", "--until-stdin-closes",
                       preexec_fn=started_with(blocked=[stop]))
    sim.wait_for_output(b"ready\n")
    sim.popen.send_signal(stop)
    # It ends by itself; its standard input stays open until then.
    try:
        code = sim.popen.wait(PATIENCE)
    finally:
        sim.finish()
    assert (code, bytes(sim.err)) == (0, b"")
    assert not (fresh_shm / "QUILLO_IO").exists()
