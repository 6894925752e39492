"""quillostat --send among other senders and against the object QuilloU would
attach, and --watch when its object goes away or its reader stops reading:
the real program against the real quillosim over real shared memory."""
import fcntl
import os
import pathlib
import select
import signal
import subprocess
import termios
import time

import pytest

from helpers import NOBODY, PATIENCE, c_environment
from record import edge_record
from test_quillostat import EDGE_JSON_LINE, NO_WRITE, USAGE, image

REMOVED = (b"quillostat: the IO area was removed or replaced (the manager "
           b"ended or restarted)\n")


def test_send_concurrent_senders_each_print_their_own_answer(target, manager, tmp_path):
    # The stand-in answers with the command's own text, late enough that
    # every sender has placed its command before the first answer comes: one
    # that did not wait for the others would print another's answer, or
    # none.
    sim = manager("--image", image(target, tmp_path), "--answer-delay", "400")
    commands = [":sender-%d" % n for n in range(3)]
    senders = [target.start("quillostat", "--send", command, stdin=subprocess.DEVNULL)
               for command in commands]
    for command, sender in zip(commands, senders):
        assert sender.finish() == 0, bytes(sender.err)
        assert (bytes(sender.out), bytes(sender.err)) == (command.encode() + b"\n", b"")
    sim.stop()


def test_send_read_only_first_name_is_not_passed_over(target, manager, tmp_path):
    # QuilloU would attach Global\QUILLO_IO (read only), so the command must
    # not go to QUILLO_IO, which would take it.
    prefix = ()
    if target.windows or os.geteuid() == 0:
        # Windows grants the user's own programs what --access says; on
        # POSIX the grant shows to another user's process only.
        first = manager("--global", "--access", "read", "--image", image(target, tmp_path))
        second = manager("--access", "all", "--image", image(target, tmp_path))
        prefix = () if target.windows else NOBODY
    else:
        # The owner of a read-only object opens it for reading only.
        first = pathlib.Path("/dev/shm/Global\\QUILLO_IO")
        first.write_bytes(edge_record())
        first.chmod(0o444)
        second = manager("--image", image(target, tmp_path))
    result = target.run("quillostat", "--send", ":status", prefix=prefix)
    assert (result.returncode, result.stdout, result.stderr) == (2, b"", NO_WRITE)
    assert second.stop() == edge_record()
    if isinstance(first, pathlib.Path):
        assert first.read_bytes() == edge_record()
    else:
        assert first.stop() == edge_record()


@pytest.mark.parametrize("after, reason", [
    (["--json"], b"--send takes no --json, --prometheus or --watch"),
    (["--timeout", "5", "--prometheus"], b"--send takes no --json, --prometheus or --watch"),
    (["--watch", "1"], b"--send takes no --json, --prometheus or --watch"),
    (["now"], b"unexpected argument 'now'"),
], ids=["json", "prometheus_after_timeout", "watch", "word"])
def test_send_anything_after_the_command_but_timeout_is_a_usage_error(
        target, manager, tmp_path, after, reason):
    sim = manager("--image", image(target, tmp_path))
    result = target.run("quillostat", "--send", ":status", *after)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == b"quillostat: " + reason + b"\n" + USAGE
    assert sim.stop() == edge_record()


def test_watch_ends_with_four_when_the_manager_removes_its_object(target, manager, tmp_path):
    sim = manager("--image", image(target, tmp_path))
    watch = target.start("quillostat", "--watch", "1", "--json")
    watch.wait_for_output(EDGE_JSON_LINE)
    sim.stop()  # the stand-in removes its object (Windows: closes its section)
    assert watch.finish() == 4
    assert bytes(watch.err) == REMOVED
    out = bytes(watch.out)
    assert out == EDGE_JSON_LINE * (len(out) // len(EDGE_JSON_LINE))


@pytest.mark.native_only("a Windows section is found again by its name while held")
def test_watch_ends_with_four_when_another_object_takes_the_name(target, manager, tmp_path):
    first = manager("--image", image(target, tmp_path))
    watch = target.start("quillostat", "--watch", "1", "--json")
    watch.wait_for_output(EDGE_JSON_LINE)
    first.stop()
    manager("--image", image(target, tmp_path))
    assert watch.finish() == 4
    assert bytes(watch.err) == REMOVED


def fill_then_stop(target, stop, args):
    """Starts a watch whose standard output is a small pipe nobody reads,
    waits until a write must be blocked on it, sends `stop`, and returns the
    exit code, or None when the watch did not end within a generous limit."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    watch = subprocess.Popen(target.argv("quillostat", *args), stdin=subprocess.DEVNULL,
                             stdout=write_end, stderr=subprocess.PIPE,
                             env=c_environment())
    os.close(write_end)
    try:
        # The watch is blocked once what waits in the pipe stops growing for
        # longer than its interval.
        deadline = time.monotonic() + PATIENCE
        waiting, still_since = 0, time.monotonic()
        while time.monotonic() - still_since < 3:
            assert time.monotonic() < deadline, "the watch never blocked"
            time.sleep(0.2)
            now = int.from_bytes(
                fcntl.ioctl(read_end, termios.FIONREAD, b"\0\0\0\0"), "little")
            if now != waiting or now == 0:
                waiting, still_since = now, time.monotonic()
        assert watch.poll() is None
        watch.send_signal(stop)
        try:
            code = watch.wait(10)
        except subprocess.TimeoutExpired:
            code = None
        return code, watch.stderr.read() if code is not None else b""
    finally:
        if watch.poll() is None:
            watch.kill()
            watch.wait()
        os.close(read_end)


# Wine turns SIGINT into a Ctrl+C event for the program; SIGTERM ends Wine
# itself.
@pytest.mark.parametrize("stop", [
    pytest.param(signal.SIGINT, id="SIGINT"),
    pytest.param(signal.SIGTERM, id="SIGTERM", marks=pytest.mark.native_only(
        "Windows has no SIGTERM; Wine is ended by it at once"))])
def test_watch_stop_signal_ends_a_watch_whose_reader_stopped_reading(
        target, manager, tmp_path, stop):
    manager("--image", image(target, tmp_path))
    code, err = fill_then_stop(target, stop, ["--watch", "1"])
    assert (code, err) == (0, b"")
