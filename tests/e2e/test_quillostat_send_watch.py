"""quillostat --send among other senders and against the object QuilloU would
attach, and --watch when its object goes away or its reader stops reading:
the real program against the real quillosim over real shared memory."""
import fcntl
import os
import pathlib
import signal
import stat
import subprocess
import termios
import time

import pytest

from helpers import NOBODY, PATIENCE, c_environment
from record import edge_record
from test_quillostat import EDGE_JSON_LINE, NO_WRITE, USAGE, image, unstamped, wait_for_entry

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


def wait_for_log(log, line):
    """Waits until the stand-in's --log holds `line` (a command it took)."""
    deadline = time.monotonic() + PATIENCE
    while not (log.is_file() and line in log.read_bytes().splitlines()):
        assert time.monotonic() < deadline, f"the stand-in never took {line!r}"
        time.sleep(0.05)


@pytest.mark.native_only("a Windows section lives on, name and all, while a sender "
                         "holds it: no new manager can take the name meanwhile")
@pytest.mark.parametrize("command", ["connect", ":status"], ids=["plain", "answered"])
def test_send_never_writes_into_the_object_of_a_manager_that_ended(target, manager,
                                                                  tmp_path, command):
    # One sender waits for an answer that never comes and so holds the lock;
    # another waits for the lock; then the manager ends and another starts
    # under the same name. The first ends with 4 once its object is gone,
    # instead of waiting out its time-out with the lock held; the other
    # writes into whatever holds the name once it has the lock, never into
    # the object left behind; and a sender to the new manager is served.
    first_log, second_log = tmp_path / "first.log", tmp_path / "second.log"
    first = manager("--image", image(target, tmp_path), "--no-answer",
                    "--log", target.path(first_log))
    holder = target.start("quillostat", "--send", ":hold", "--timeout", "30",
                          stdin=subprocess.DEVNULL)
    wait_for_log(first_log, b":hold")
    waiting = target.start("quillostat", "--send", command, "--timeout", "30",
                           stdin=subprocess.DEVNULL)
    # Time for it to reach the lock (the order that failed attached first).
    time.sleep(1)
    assert waiting.popen.poll() is None, bytes(waiting.err)
    first.stop()  # removes its object
    second = manager("--image", image(target, tmp_path), "--log", target.path(second_log))
    assert holder.finish() == 4
    assert (bytes(holder.out), bytes(holder.err)) == (b"", REMOVED)
    code = waiting.finish()
    if code == 0:
        wait_for_log(second_log, command.encode())
        expected = command.encode() + b"\n" if command.startswith(":") else b""
        assert (bytes(waiting.out), bytes(waiting.err)) == (expected, b"")
    else:
        # It had the lock while no manager held the name.
        assert code == 2, bytes(waiting.err)
    final = target.run("quillostat", "--send", ":final", "--timeout", "20")
    assert (final.returncode, final.stdout, final.stderr) == (0, b":final\n", b"")
    second.stop()
    assert first_log.read_bytes().splitlines() == [b":hold"]
    assert second_log.read_bytes().splitlines() == \
        ([command.encode()] if code == 0 else []) + [b":final"]


def lock_directory(shm):
    return shm / f"quillostat-{os.geteuid()}"


# Kinds of squatter at the senders' lock: at the place of its directory in
# /dev/shm, where another user can make names, and at the lock file's place
# inside it, where only the user (or root) can. `plant(path, decoy)` makes
# it at `path`; `decoy` is a free name a link may point to or be made from.
def _as_nobody(*command):
    return lambda path, decoy: subprocess.run([*NOBODY, *command, str(path)], check=True,
                                              timeout=PATIENCE)


def _symlink_to_directory(path, decoy):
    decoy.mkdir(mode=0o700)
    path.symlink_to(decoy)


def _symlink_to_file(path, decoy):
    decoy.write_bytes(b"")
    decoy.chmod(0o600)
    path.symlink_to(decoy)


def _hard_link(path, decoy):
    # A file of the user's own with a second name.
    other = decoy.with_name("other")
    other.write_bytes(b"")
    os.link(other, path)


def _fifo(path, decoy):
    os.mkfifo(path, 0o666)


def _directory(path, decoy):
    path.mkdir(mode=0o777)
    path.chmod(0o777)


def _another_users_file(path, decoy):
    path.write_bytes(b"")
    os.chown(path, 65534, 65534)


root_only = pytest.mark.needs_root
SQUATTERS = [
    pytest.param("directory", _as_nobody("mkdir", "-m", "777"), id="dir-of-another-user",
                 marks=root_only),
    pytest.param("directory", _as_nobody("touch"), id="dir-place-file-of-another-user",
                 marks=root_only),
    pytest.param("directory", _symlink_to_directory, id="dir-place-symlink-to-own-dir"),
    pytest.param("directory", _fifo, id="dir-place-fifo"),
    pytest.param("directory", _hard_link, id="dir-place-hard-link"),
    pytest.param("directory", _directory, id="own-dir-open-to-all"),
    pytest.param("file", _another_users_file, id="file-of-another-user", marks=root_only),
    pytest.param("file", _symlink_to_file, id="file-place-symlink"),
    pytest.param("file", _fifo, id="file-place-fifo"),
    pytest.param("file", _directory, id="file-place-directory"),
    pytest.param("file", _hard_link, id="file-place-hard-link"),
]


@pytest.mark.native_only("the place in /dev/shm of a lock that POSIX senders once took")
@pytest.mark.parametrize("where, plant", SQUATTERS)
def test_send_ignores_the_old_lock_place_and_answers_never_cross(target, manager, tmp_path,
                                                                 fresh_shm, where, plant):
    # Senders once locked a file under /dev/shm/quillostat-UID, where any
    # local user could make that name first and so stop every --send of the
    # user. The lock is now the IO area's own: whatever sits at the old
    # place is neither used nor changed, and concurrent senders still each
    # print their own answer.
    directory = lock_directory(fresh_shm)
    if where == "file":
        directory.mkdir(mode=0o700)
        path = directory / "send.lock"
    else:
        path = directory
    # Where a link may point, in the same file system.
    (fresh_shm / "elsewhere").mkdir(mode=0o700)
    decoy = fresh_shm / "elsewhere" / "decoy"
    plant(path, decoy)
    before = os.lstat(path)
    log = tmp_path / "taken.log"
    sim = manager("--image", image(target, tmp_path), "--answer-delay", "400",
                  "--log", target.path(log))
    commands = [":sender-%d" % n for n in range(3)]
    senders = [target.start("quillostat", "--send", command, stdin=subprocess.DEVNULL)
               for command in commands]
    for command, sender in zip(commands, senders):
        assert sender.finish() == 0, bytes(sender.err)
        assert (bytes(sender.out), bytes(sender.err)) == (command.encode() + b"\n", b"")
    sim.stop()
    assert sorted(log.read_bytes().splitlines()) == [c.encode() for c in commands]
    after = os.lstat(path)
    assert (stat.S_IFMT(after.st_mode), after.st_uid, after.st_nlink, after.st_mtime_ns) == \
        (stat.S_IFMT(before.st_mode), before.st_uid, before.st_nlink, before.st_mtime_ns)
    if decoy.is_dir():
        assert list(decoy.iterdir()) == []


@pytest.mark.parametrize("after, reason", [
    (["--json"], b"--send takes no other option but --timeout and --owner"),
    (["--timeout", "5", "--prometheus"], b"--send takes no other option but --timeout and --owner"),
    (["--watch", "1"], b"--send takes no other option but --timeout and --owner"),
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
    wait_for_entry(watch, EDGE_JSON_LINE)
    sim.stop()  # the stand-in removes its object (Windows: closes its section)
    assert watch.finish() == 4
    assert bytes(watch.err) == REMOVED
    out = unstamped(bytes(watch.out))
    assert out == EDGE_JSON_LINE * (len(out) // len(EDGE_JSON_LINE))


@pytest.mark.native_only("a Windows section is found again by its name while held")
def test_watch_ends_with_four_when_another_object_takes_the_name(target, manager, tmp_path):
    first = manager("--image", image(target, tmp_path))
    watch = target.start("quillostat", "--watch", "1", "--json")
    wait_for_entry(watch, EDGE_JSON_LINE)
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
