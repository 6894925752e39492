"""What another local user can do to root's collector and root's senders on
POSIX: `nobody` plants things where the collector (run as root, as its unit
runs it) publishes quillo.prom, or where quillostat --send once took its
lock; a reader of the IO area holds a lock on it; a second user's senders
send beside root's. The real collector script, quillostat and stand-in."""
import ctypes
import os
import signal
import stat
import struct
import subprocess
import sys

import pytest

from helpers import NOBODY, PATIENCE, Process, c_environment
from test_quillostat import image
from test_quillostat_prometheus import NO_READ, UP_ZERO
from test_textfile_collector import Collector, fake_quillostat

pytestmark = pytest.mark.native_only(
    "other users, FIFOs, symbolic links and the lock on the object are POSIX's")

NOBODY_ID = 65534

# A healthy collector run takes a fraction of a second; one that still runs
# after this waits on something it found in the folder. Far below the
# suite's patience, so the case fails, not the run.
HANG_LIMIT = min(10.0, PATIENCE / 2)


def run_collector(argv, env):
    """Runs the collector in a session of its own, so that on a hang all it
    started is ended with it; returns (its process id, the result)."""
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=HANG_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        pytest.fail(f"the collector hung: still running after {HANG_LIMIT:g} s "
                    f"(out {out!r}, err {err!r})")
    return process.pid, subprocess.CompletedProcess(argv, process.returncode, out, err)


# --- What happens in a folder, as inotify tells it ---------------------------

IN_ALL_EVENTS = 0xFFF
IN_NAMES = 0x100 | 0x200 | 0x40 | 0x80  # create, delete, moved from, moved to
EVENT_KINDS = {0x1: "access", 0x2: "modify", 0x4: "attrib", 0x8: "close_write",
               0x10: "close_nowrite", 0x20: "open", 0x40: "moved_from",
               0x80: "moved_to", 0x100: "create", 0x200: "delete"}


@pytest.fixture
def folder_watch():
    """watch(folder, mask) starts watching; it returns a function that
    gives what happened since, as (kind, name) in order."""
    libc = ctypes.CDLL(None, use_errno=True)
    opened = []

    def watch(folder, mask=IN_NAMES):
        fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        opened.append(fd)
        if libc.inotify_add_watch(fd, os.fsencode(folder), mask) < 0:
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {folder}")

        def happened():
            data = b""
            while True:
                try:
                    data += os.read(fd, 65536)
                except BlockingIOError:
                    break
            events, at = [], 0
            while at < len(data):
                _, bits, _, size = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + size].rstrip(b"\0").decode()
                at += 16 + size
                events.extend((kind, name) for bit, kind in EVENT_KINDS.items()
                              if bits & bit)
            return events

        return happened

    yield watch
    for fd in opened:
        os.close(fd)


# --- The collector's folder, open to nobody ------------------------------------

SECRET = b"root's own, for root's eyes only\n"

# Folders that another user may make names in: one shared with a group that
# user is in, and one open to all with the sticky bit (as /tmp).
FOLDERS = {"group-writable": (0o770, NOBODY_ID), "sticky": (0o1777, 0)}


class Scene:
    """The collector made for this build's quillostat, publishing into a
    folder nobody may write in, beside root's own things a planted link may
    point at: an empty folder and a file of root's alone. All in the case's
    own /dev/shm, which nobody can reach (unlike the run's temporary
    folders)."""

    def __init__(self, shm, mode, group, quillostat, tmp_path):
        self.folder = shm / "textfile"
        self.folder.mkdir()
        os.chown(self.folder, 0, group)
        self.folder.chmod(mode)
        self.vault = shm / "vault"
        self.vault.mkdir()
        self.vault.chmod(0o700)
        keep = shm / "keep"
        keep.mkdir()
        keep.chmod(0o700)
        self.secret = keep / "secret"
        self.secret.write_bytes(SECRET)
        self.secret.chmod(0o600)
        self.prom = self.folder / "quillo.prom"
        self.collector = Collector(tmp_path, quillostat)
        self.collector.directory = self.folder
        self.collector.env["QUILLO_TEXTFILE_DIR"] = str(self.folder)

    def plant_argv(self, kind):
        """The command with which nobody plants `kind`, less the path."""
        return {
            "fifo": ["mkfifo", "-m", "666"],
            "directory": ["mkdir", "-m", "777"],
            "link-to-root-dir": ["ln", "-s", str(self.vault)],
            "link-to-root-file": ["ln", "-s", str(self.secret)],
            "dangling-link-into-root-dir": ["ln", "-s", str(self.vault / "made-through-it")],
        }[kind]

    def plant(self, kind, path):
        subprocess.run([*NOBODY, *self.plant_argv(kind), str(path)], check=True,
                       env=c_environment(), timeout=PATIENCE)

    def run(self):
        return run_collector([str(self.collector.script)], self.collector.env)

    def run_planting_first(self, kind):
        """Runs the collector from a shell that first has nobody plant `kind`
        at the first temporary name quillostat tries: the shell's process id
        is the collector's, and (through exec) quillostat's."""
        script = ('folder=$1 collector=$2; shift 2\n'
                  '"$@" "$folder/.quillo.prom.$$-0.tmp" || exit 99\n'
                  'exec "$collector"\n')
        return run_collector(["/bin/sh", "-c", script, "sh", str(self.folder),
                              str(self.collector.script), *NOBODY,
                              *self.plant_argv(kind)], self.collector.env)

    def expect_published(self, expected):
        """quillo.prom is root's own regular file holding `expected`, one name,
        readable by all (node exporter runs as another user)."""
        info = os.lstat(self.prom)
        assert (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), info.st_uid,
                info.st_nlink) == (stat.S_IFREG, 0o644, 0, 1)
        assert self.prom.read_bytes() == expected

    def expect_root_things_untouched(self):
        assert sorted(os.listdir(self.vault)) == []
        info = os.lstat(self.secret)
        assert (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), info.st_uid,
                info.st_nlink) == (stat.S_IFREG, 0o600, 0, 1)
        assert self.secret.read_bytes() == SECRET


@pytest.fixture(params=sorted(FOLDERS))
def scene(request, target, tmp_path, fresh_shm):
    if fresh_shm is None:
        pytest.skip("needs the run's own /dev/shm")
    mode, group = FOLDERS[request.param]
    return Scene(fresh_shm, mode, group, target.build_dir / "quillostat", tmp_path)


def snapshot(target, manager, tmp_path, manager_runs):
    """Starts a stand-in when `manager_runs`; returns what the collector must
    publish, and what it must say."""
    if not manager_runs:
        return UP_ZERO, NO_READ
    manager("--image", image(target, tmp_path))
    return target.run("quillostat", "--prometheus").stdout, b""


@pytest.mark.needs_root
@pytest.mark.parametrize("manager_runs", [True, False], ids=["up", "down"])
@pytest.mark.parametrize("plant", ["fifo", "link-to-root-dir", "link-to-root-file",
                                   "dangling-link-into-root-dir"])
def test_collector_replaces_what_another_user_put_at_quillo_prom(
        target, manager, tmp_path, scene, plant, manager_runs):
    # A FIFO there held a collector that opened it for good; a link there
    # had root write, or move its file, wherever it pointed. The name itself
    # is replaced by the published file, whether or not a manager runs (with
    # none, telling whether it was gone already must not open it either).
    scene.plant(plant, scene.prom)
    expected, said = snapshot(target, manager, tmp_path, manager_runs)
    _, result = scene.run()
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", said)
    scene.expect_root_things_untouched()
    assert scene.collector.files() == ["quillo.prom"]
    scene.expect_published(expected)


@pytest.mark.needs_root
def test_collector_fails_on_a_directory_at_quillo_prom_and_puts_nothing_in_it(
        target, manager, tmp_path, scene):
    # A rename "over" a directory would move the file into it: the unit fails
    # instead, saying why, and neither the directory nor the folder gets
    # anything.
    scene.plant("directory", scene.prom)
    manager("--image", image(target, tmp_path))
    pid, result = scene.run()
    assert os.listdir(scene.prom) == []
    folder = str(scene.folder).encode()
    assert (result.returncode, result.stdout) == (1, b""), result.stderr
    assert result.stderr == (
        b"quillostat: cannot rename %s/.quillo.prom.%d-0.tmp over %s/quillo.prom "
        b"(Is a directory); %s/quillo.prom could not be removed (Is a directory)\n"
        % (folder, pid, folder, folder))
    assert scene.collector.files() == ["quillo.prom"]
    info = os.lstat(scene.prom)
    assert (stat.S_IFMT(info.st_mode), info.st_uid) == (stat.S_IFDIR, NOBODY_ID)
    scene.expect_root_things_untouched()


@pytest.mark.needs_root
@pytest.mark.parametrize("plant", ["link-to-root-file", "dangling-link-into-root-dir",
                                   "link-to-root-dir", "fifo", "directory"])
def test_collector_passes_over_what_another_user_put_at_its_temporary_name(
        target, manager, tmp_path, scene, folder_watch, plant):
    # Had quillostat opened its temporary name as found, it would have
    # written root's snapshot through a link into root's file, made a file
    # where a dangling link points, or waited on a FIFO. It takes the next
    # name instead and leaves the planted one as it is.
    expected, _ = snapshot(target, manager, tmp_path, True)
    happened = folder_watch(scene.folder)
    pid, result = scene.run_planting_first(plant)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")

    def temporary(attempt):
        return f".quillo.prom.{pid}-{attempt}.tmp"

    assert scene.collector.files() == sorted([temporary(0), "quillo.prom"])
    scene.expect_published(expected)
    scene.expect_root_things_untouched()
    planted = scene.folder / temporary(0)
    info = os.lstat(planted)
    kind = {"fifo": stat.S_IFIFO, "directory": stat.S_IFDIR}.get(plant, stat.S_IFLNK)
    assert (stat.S_IFMT(info.st_mode), info.st_uid) == (kind, NOBODY_ID)
    if kind == stat.S_IFLNK:
        assert os.readlink(planted) == scene.plant_argv(plant)[-1]
    if kind == stat.S_IFDIR:
        assert os.listdir(planted) == []
    # The planted name was the very one quillostat tried first: it made the
    # next and renamed that into place, and nothing else.
    assert happened() == [("create", temporary(0)), ("create", temporary(1)),
                          ("moved_from", temporary(1)), ("moved_to", "quillo.prom")]


# --- The collector itself leaves the folder to quillostat ----------------------

def test_collector_whose_quillostat_writes_nothing_touches_nothing(tmp_path,
                                                                  folder_watch):
    # A quillostat that succeeded having published nothing: the old file is
    # not replaced by an empty one, nor opened or read by the script.
    collector = Collector(tmp_path, fake_quillostat(tmp_path, "exit 0\n"))
    old = collector.directory / "quillo.prom"
    old.write_bytes(b"quillo_up 1\n")
    before = os.lstat(old)
    happened = folder_watch(collector.directory, IN_ALL_EVENTS)
    _, result = run_collector([str(collector.script)], collector.env)
    events = happened()
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert collector.files() == ["quillo.prom"]
    assert collector.published() == b"quillo_up 1\n"
    after = os.lstat(old)
    assert (after.st_ino, after.st_mtime_ns, after.st_mode) == (
        before.st_ino, before.st_mtime_ns, before.st_mode)
    assert events == []


@pytest.fixture
def full_folder(tmp_path, fresh_shm):
    """A folder on a file system of its own (a small tmpfs, in the run's own
    mount namespace) holding an old quillo.prom, filled up to the last
    byte: a new file can be made, but nothing written into it."""
    if fresh_shm is None:
        pytest.skip("needs the run's own mount namespace")
    folder = tmp_path / "full"
    folder.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755",
                    "quillou-e2e-full", str(folder)], check=True, timeout=PATIENCE)
    try:
        (folder / "quillo.prom").write_bytes(b"quillo_up 1\n")
        filler = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for size in (4096, 1):
                while True:
                    try:
                        os.write(filler, b"\0" * size)
                    except OSError as error:
                        assert error.errno == 28, error  # ENOSPC
                        break
        finally:
            os.close(filler)
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True, timeout=PATIENCE)


@pytest.mark.parametrize("manager_runs", [True, False], ids=["up", "down"])
def test_collector_that_cannot_write_leaves_no_old_quillo_prom(
        target, manager, tmp_path, full_folder, manager_runs):
    # The old values must not look current once publishing fails: the unit
    # fails, saying why, with quillo.prom and the temporary file gone.
    collector = Collector(tmp_path, target.build_dir / "quillostat")
    collector.directory = full_folder
    collector.env["QUILLO_TEXTFILE_DIR"] = str(full_folder)
    _, said = snapshot(target, manager, tmp_path, manager_runs)
    pid, result = run_collector([str(collector.script)], collector.env)
    folder = str(full_folder).encode()
    assert (result.returncode, result.stdout) == (1, b""), result.stderr
    assert collector.files() == ["filler"]
    assert result.stderr == said + (
        b"quillostat: cannot write %s/.quillo.prom.%d-0.tmp (No space left on device); "
        b"%s/quillo.prom removed\n" % (folder, pid, folder))


# --- The senders' lock ----------------------------------------------------------

def _nobodys_directory(path, shm):
    subprocess.run([*NOBODY, "mkdir", "-m", "777", str(path)], check=True,
                   timeout=PATIENCE)


def _nobodys_file(path, shm):
    subprocess.run([*NOBODY, "touch", str(path)], check=True, timeout=PATIENCE)


def _nobodys_link_to_nobodys_directory(path, shm):
    _nobodys_directory(shm / "elsewhere", shm)
    subprocess.run([*NOBODY, "ln", "-s", str(shm / "elsewhere"), str(path)], check=True,
                   timeout=PATIENCE)


@pytest.mark.needs_root
@pytest.mark.parametrize("squat", [_nobodys_directory, _nobodys_file,
                                   _nobodys_link_to_nobodys_directory],
                         ids=["directory", "file", "symlink"])
def test_send_is_not_stopped_by_a_squatter_at_the_old_lock_place(target, manager,
                                                                 tmp_path, fresh_shm, squat):
    # /dev/shm is everyone's: a name another user made first, where root's
    # senders once kept their lock, must not stop root's --send.
    log = tmp_path / "taken.log"
    sim = manager("--image", image(target, tmp_path), "--log", target.path(log))
    place = fresh_shm / f"quillostat-{os.geteuid()}"
    squat(place, fresh_shm)
    before = os.lstat(place)
    result = target.run("quillostat", "--send", ":status", "--timeout", "20")
    assert (result.returncode, result.stdout, result.stderr) == (0, b":status\n", b"")
    sim.stop()
    assert log.read_bytes().splitlines() == [b":status"]
    after = os.lstat(place)
    assert (after.st_ino, after.st_mode, after.st_uid, after.st_mtime_ns) == (
        before.st_ino, before.st_mode, before.st_uid, before.st_mtime_ns)
    for folder in (place, fresh_shm / "elsewhere"):
        if folder.is_dir() and not folder.is_symlink():
            assert os.listdir(folder) == []


@pytest.mark.needs_root
def test_senders_of_two_users_take_turns_and_each_prints_its_own_answer(target, manager,
                                                                        tmp_path):
    # A stand-in that lets every user write commands, answering each with its
    # own text, late enough that every sender has placed its command before
    # the first answer comes: a sender that did not wait for the other
    # user's would print that one's answer, or none.
    log = tmp_path / "taken.log"
    sim = manager("--image", image(target, tmp_path), "--access", "write",
                  "--answer-delay", "300", "--log", target.path(log))
    senders = [(who, prefix, f":{who}-{n}") for n in range(3)
               for who, prefix in (("root", ()), ("nobody", NOBODY))]
    started = [target.start("quillostat", "--send", command, prefix=prefix,
                            stdin=subprocess.DEVNULL) for _, prefix, command in senders]
    printed = [(who, command, process.finish(), bytes(process.out), bytes(process.err))
               for (who, _, command), process in zip(senders, started)]
    assert printed == [(who, command, 0, command.encode() + b"\n", b"")
                       for who, _, command in senders]
    sim.stop()
    assert sorted(log.read_bytes().splitlines()) == sorted(
        command.encode() for _, _, command in senders)


# A reader of the IO area (nobody, who may only read it) holding a lock of
# some kind on the object, until its standard input closes.
HOLD_A_LOCK = r"""
import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
kind = sys.argv[2]
if kind.startswith("flock"):
    fcntl.flock(fd, fcntl.LOCK_SH if kind == "flock-shared" else fcntl.LOCK_EX)
else:
    command = fcntl.F_OFD_SETLK if kind == "ofd-read" else fcntl.F_SETLK
    fcntl.fcntl(fd, command, struct.pack("hhqqi", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0))
print("held", flush=True)
sys.stdin.read()
"""


# A reader's lock: flock() locks are apart from the senders' lock and stop
# nobody; a read lock over the object does hold senders up (a write lock can
# be had only where no read lock is), for as long as the reader holds it,
# and the sender then ends at its time-out saying so, never hangs, and sends
# nothing. Only users the manager lets read the IO area can do that.
@pytest.mark.needs_root
@pytest.mark.parametrize("lock, held_up", [("ofd-read", True), ("posix-read", True),
                                           ("flock-shared", False),
                                           ("flock-exclusive", False)])
def test_a_reader_holding_a_lock_on_the_io_area_holds_senders_up_only_until_the_timeout(
        target, manager, tmp_path, fresh_shm, lock, held_up):
    log = tmp_path / "taken.log"
    sim = manager("--image", image(target, tmp_path), "--access", "read",
                  "--log", target.path(log))
    holder = Process([*NOBODY, sys.executable, "-c", HOLD_A_LOCK,
                      str(fresh_shm / "QUILLO_IO"), lock], env=c_environment())
    try:
        holder.wait_for_output(b"held\n")
        result = target.run("quillostat", "--send", ":status", "--timeout", "2")
    finally:
        held = holder.finish()
    assert held == 0, bytes(holder.err)
    if held_up:
        assert (result.returncode, result.stdout, result.stderr) == (
            3, b"", b"quillostat: the senders' lock was held for 2 seconds (a process "
                    b"that may read the IO area holds a read lock on it); nothing was "
                    b"sent\n")
    else:
        assert (result.returncode, result.stdout, result.stderr) == (0, b":status\n", b"")
    # Once the reader lets go, senders are served again.
    again = target.run("quillostat", "--send", ":again")
    assert (again.returncode, again.stdout, again.stderr) == (0, b":again\n", b"")
    sim.stop()
    assert log.read_bytes().splitlines() == ([] if held_up else [b":status"]) + [b":again"]
