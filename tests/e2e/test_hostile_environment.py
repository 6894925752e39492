"""QuilloU in a hostile or careless environment, through the real programs.

Standard streams closed at start, objects that are not shared memory planted
under the IO area's names by another user, standard streams left non-blocking
by a parent. In each case the manager's record is compared byte for byte
afterwards: the tool may fail, but it never writes into the record what was
meant for the console, and never takes the record for typed input.

The native cases use the IO area's real names, so they run only inside a
private /dev/shm, for instance:

    unshare --mount --propagation private sh -c \\
      'mount -t tmpfs tmpfs /dev/shm && python3 -m pytest tests/e2e'

The Windows cases run quillou.exe and quillosim.exe under Wine in this tree's
own prefix (build/wineprefix32 unless WINEPREFIX is set), whose wineserver
holds the named sections. Programs are taken from build/native and
build/win32, or from QUILLOU_NATIVE_BUILD / QUILLOU_WIN32_BUILD.
"""

import fcntl
import os
import shutil
import stat
import struct
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
NATIVE_BUILD = Path(os.environ.get("QUILLOU_NATIVE_BUILD", ROOT / "build/native"))
WIN32_BUILD = Path(os.environ.get("QUILLOU_WIN32_BUILD", ROOT / "build/win32"))

IO_AREA_SIZE = 984
NAMES = {"global": "Global\\QUILLO_IO", "local": "QUILLO_IO"}

# Only the C locale: nothing here may depend on the user's.
LOCALE = {"LC_ALL": "C", "LANG": "C"}


def _parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def _private_dev_shm():
    """True when this process sees another /dev/shm than the nearest ancestor
    in another mount namespace (the one that started the private one)."""
    try:
        own_namespace = os.readlink("/proc/self/ns/mnt")
        own_shm = os.stat("/dev/shm").st_dev
        pid = os.getppid()
        while pid > 1:
            if os.readlink(f"/proc/{pid}/ns/mnt") != own_namespace:
                return os.stat(f"/proc/{pid}/root/dev/shm").st_dev != own_shm
            pid = _parent_of(pid)
    except OSError:
        pass
    return False


needs_private_shm = pytest.mark.skipif(
    not _private_dev_shm(),
    reason="uses the IO area's real names: run inside a private /dev/shm")
needs_root = pytest.mark.skipif(
    os.geteuid() != 0, reason="plants objects as another user (setpriv)")


@dataclass
class Target:
    name: str
    quillou: list
    quillosim: list
    windows: bool
    patience: float  # seconds; a safety net against a hang, never a measure

    @property
    def module(self):
        return b"quillou.exe" if self.windows else b"quillou"


def _native():
    return Target("native", [str(NATIVE_BUILD / "quillou")],
                  [str(NATIVE_BUILD / "quillosim")], False, 60)


def _win32():
    wine = [str(ROOT / "cmake/wine-run.sh"), "32"]
    return Target("win32", wine + [str(WIN32_BUILD / "quillou.exe")],
                  wine + [str(WIN32_BUILD / "quillosim.exe")], True, 300)


@pytest.fixture(params=["native", "win32"])
def target(request):
    if request.param == "native":
        t = _native()
        if not _private_dev_shm():
            pytest.skip("uses the IO area's real names: run inside a private /dev/shm")
        for name in NAMES.values():
            if os.path.lexists("/dev/shm/" + name):
                pytest.fail(f"/dev/shm/{name} exists before the test: not ours")
    else:
        t = _win32()
        if shutil.which("wine") is None or not (WIN32_BUILD / "quillou.exe").exists():
            pytest.skip("no Wine or no Windows build")
    if not Path(t.quillou[-1]).exists() or not Path(t.quillosim[-1]).exists():
        pytest.skip(f"the {t.name} programs are not built")
    return t


# --- The record --------------------------------------------------------------

def hostile_record():
    """A record with no zero byte where none is needed, and texts that hold
    line ends and command words: read as typed input, it would be commands."""
    record = bytearray((i * 7 + 1) % 255 + 1 for i in range(IO_AREA_SIZE))
    struct.pack_into("<IHH", record, 0, IO_AREA_SIZE, 2, 0x0104)

    def text(offset, size, value):
        assert len(value) < size
        record[offset:offset + len(value) + 1] = value + b"\0"

    text(20, 100, b"disconnect\n")                 # CommandText
    text(154, 32, b"QUIT\r\nquit\n")               # NetworkName
    text(203, 65, b"\ndisconnect\n")               # StatusMessage
    text(268, 49, b"QUIT\r\n:status\r\n")          # MiniMessage
    text(317, 33, b"\nSTAT\nconnect\n")            # ErrorMessage
    # AnswerText not empty, so the stand-in sees no command waiting in it.
    text(384, 600, b"\nquit\ndisconnect\n:status\n")
    return bytes(record)


def startup(mode):
    lines = [b"QuilloU 1.4.3.1c [interoperability release (19.07.2008)]",
             b"Free console client for the Quillo connection manager; no warranty.",
             b"", b"", b"Access Mode: " + mode, b"", b"Commands available:",
             b"  QUIT - close application"]
    if mode != b"NONE":
        lines.append(b"  STAT - print connection statistics")
    lines.append(b"")
    return b"".join(line + b"\r\n" for line in lines) + b"> "


QUIT_TURN = b"\r\n\r\n"  # after "> " and the line QUIT


def failure_report(target, code):
    """The three-line report of a console failure, with its address masked."""
    return (b"Exception EInOutError in Modul " + target.module + b" bei ########.\r\n"
            b"E/A-Fehler " + code + b".\r\n\r\n")


def mask_address(report):
    marker = b" bei "
    at = report.find(marker)
    if at < 0:
        return report
    start = at + len(marker)
    digits = report[start:start + 8]
    if len(digits) == 8 and all(c in b"0123456789ABCDEF" for c in digits):
        return report[:start] + b"########" + report[start + 8:]
    return report


# --- Processes ---------------------------------------------------------------

def child_env():
    env = dict(os.environ)
    env.update(LOCALE)
    return env


def run(target, argv, work, *, input=b"", closed=(), stdout=subprocess.PIPE):
    """Runs argv with the standard descriptors in `closed` closed (really
    closed, not /dev/null) and returns (exit code, stdout, stderr)."""
    def close_streams():
        for fd in closed:
            os.close(fd)

    process = subprocess.Popen(
        argv, cwd=work, env=child_env(),
        stdin=subprocess.DEVNULL if 0 in closed else subprocess.PIPE,
        stdout=subprocess.DEVNULL if 1 in closed else stdout,
        stderr=subprocess.DEVNULL if 2 in closed else subprocess.PIPE,
        preexec_fn=close_streams if closed else None)
    try:
        out, err = process.communicate(None if 0 in closed else input,
                                       timeout=target.patience)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail(f"{argv[-1]} did not end within {target.patience} s")
    return process.returncode, out, err


class Manager:
    """quillosim holding `record` under `name`; on stop, what it holds then
    and the commands it took up."""

    def __init__(self, target, work, record, name="QUILLO_IO"):
        self.target, self.work, self.name = target, Path(work), name
        (self.work / "record.img").write_bytes(record)
        self.process = subprocess.Popen(
            target.quillosim + ["--name", name, "--image", "record.img",
                                "--log", "commands.log", "--dump", "dump.img",
                                "--until-stdin-closes"],
            cwd=work, env=child_env(), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = self.process.stdout.readline()
        if ready != b"ready\n":
            self.process.kill()
            pytest.fail("quillosim not ready: " + self.process.stderr.read().decode())

    def object_file(self):
        return Path("/dev/shm") / self.name

    def stop(self):
        """Stops quillosim; returns (record at the end, commands taken up)."""
        if not self.target.windows:
            # The object itself: not grown, not cut, not written.
            held = self.object_file().read_bytes()
            assert len(held) == IO_AREA_SIZE
        self.process.stdin.close()
        assert self.process.wait(timeout=self.target.patience) == 0, \
            self.process.stderr.read()
        dump = (self.work / "dump.img").read_bytes()
        if not self.target.windows:
            assert held == dump
        return dump, (self.work / "commands.log").read_bytes()

    def close(self):
        """After a failed test: stops quillosim however it can, and removes
        its object if it is left (a private /dev/shm that held none before)."""
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=self.target.patience)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if not self.target.windows and os.path.lexists(self.object_file()):
            os.unlink(self.object_file())


@pytest.fixture
def manager(target, tmp_path):
    m = Manager(target, tmp_path, hostile_record())
    yield m
    m.close()


def expect_record_untouched(manager):
    record, commands = manager.stop()
    assert commands == b""
    assert record == hostile_record()


# --- Closed standard streams -------------------------------------------------

# closed: the standard descriptors closed at start; full: standard output is
# /dev/full; exit, out and the report's error code per target (None: that
# stream is closed, or not looked at).
CLOSED_STREAM_CASES = {
    # The first write finds no standard output: a console failure.
    "stdout": dict(closed=(1,), full=False, exit={"native": {1}, "win32": {1}},
                   out=None, code={"native": b"9", "win32": b"6"}),
    # The first read finds no standard input: a read failure, after all that
    # was printed before it.
    "stdin": dict(closed=(0,), full=False, exit={"native": {1}, "win32": {1}},
                  out=startup(b"ALL"), code={"native": b"9", "win32": b"1"}),
    # Nothing to report to: the report is lost, the failure still ends it.
    "stderr, failing stdout": dict(closed=(2,), full=True,
                                   exit={"native": {1}, "win32": {1}},
                                   out=None, code=None),
    # Under Wine, a process started with neither standard input nor output
    # may end in Wine's own start-up (exit 0, "Protocol error" from the
    # wineserver) before QuilloU runs.
    "all three": dict(closed=(0, 1, 2), full=False,
                      exit={"native": {1}, "win32": {0, 1}}, out=None, code=None),
    "stdin and stdout": dict(closed=(0, 1), full=False,
                             exit={"native": {1}, "win32": {0, 1}}, out=None,
                             code={"native": b"9", "win32": None}),
}


@pytest.mark.parametrize("case", list(CLOSED_STREAM_CASES))
def test_closed_standard_streams_leave_the_record_alone(target, manager, tmp_path, case):
    c = CLOSED_STREAM_CASES[case]
    typed = b"stat\n:status\ndisconnect\nquit\n"
    if c["full"]:
        with open("/dev/full", "wb") as full:
            code, out, err = run(target, target.quillou, tmp_path, input=typed,
                                 closed=c["closed"], stdout=full)
    else:
        code, out, err = run(target, target.quillou, tmp_path, input=typed,
                             closed=c["closed"])
    assert code in c["exit"][target.name]
    if c["out"] is not None:
        assert out == c["out"]
    report_code = c["code"][target.name] if c["code"] else None
    if report_code is not None:
        assert mask_address(err) == failure_report(target, report_code)
    elif 2 not in c["closed"]:
        assert err == b""
    expect_record_untouched(manager)


# --- Objects planted under the names ------------------------------------------

def plant(kind, path):
    """Creates a FIFO or a directory at `path` as the user nobody."""
    make = {"fifo": ["mkfifo", "-m", "666"], "directory": ["mkdir", "-m", "777"]}[kind]
    subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
                   + make + [path], check=True, timeout=60)
    info = os.lstat(path)
    assert info.st_uid == 65534
    return info


# planted: where the foreign object sits; manager: where the real IO area is
# (None: nowhere); mode: the access QuilloU must report.
PLANTED_CASES = [
    ("fifo", "global", "local", b"ALL"),
    ("directory", "global", "local", b"ALL"),
    ("fifo", "local", None, b"NONE"),
]


@needs_private_shm
@needs_root
@pytest.mark.parametrize("kind,planted,at,mode", PLANTED_CASES)
def test_planted_object_is_skipped_at_once(tmp_path, kind, planted, at, mode):
    """A FIFO used to block the read-only attempt before the banner, for
    ever; now the start goes on to the next name at once."""
    native = _native()
    for name in NAMES.values():
        assert not os.path.lexists("/dev/shm/" + name), "not our /dev/shm"
    path = "/dev/shm/" + NAMES[planted]
    before = plant(kind, path)
    try:
        m = Manager(native, tmp_path, hostile_record(), NAMES[at]) if at else None
        try:
            code, out, err = run(native, native.quillou, tmp_path, input=b"quit\n")
            assert (code, err) == (0, b"")
            assert out == startup(mode) + QUIT_TURN
            if m:
                expect_record_untouched(m)
        finally:
            if m:
                m.close()
        after = os.lstat(path)
        assert (stat.S_IFMT(after.st_mode), after.st_uid, after.st_mtime_ns) == \
            (stat.S_IFMT(before.st_mode), before.st_uid, before.st_mtime_ns)
    finally:
        if kind == "directory":
            os.rmdir(path)
        else:
            os.unlink(path)


# --- Non-blocking standard streams --------------------------------------------

def read_until(fd, data, ending=None):
    """Reads until `data` ends with `ending`, or (None) to the end."""
    while ending is None or not data.endswith(ending):
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    return data


def set_non_blocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


def test_non_blocking_input_is_waited_for(target, manager, tmp_path):
    """Standard input is a pipe its parent left non-blocking, and every line
    comes only after QuilloU has asked for it."""
    input_read, input_write = os.pipe()
    output_read, output_write = os.pipe()
    set_non_blocking(input_read)
    process = subprocess.Popen(target.quillou, cwd=tmp_path, env=child_env(),
                               stdin=input_read, stdout=output_write,
                               stderr=subprocess.PIPE)
    os.close(input_read)
    os.close(output_write)
    try:
        out = read_until(output_read, b"", startup(b"ALL"))
        for line in (b"\n", b"   \n", b"quit\n"):
            time.sleep(0.3)  # lets QuilloU reach its read first; not a measure
            os.write(input_write, line)
            out = read_until(output_read, out, b"> " if line != b"quit\n" else None)
        assert process.wait(timeout=target.patience) == 0, process.stderr.read()
    finally:
        os.close(input_write)
        os.close(output_read)
        if process.poll() is None:
            process.kill()
            process.wait()
    assert out == startup(b"ALL") + b"\r\n> " * 2 + QUIT_TURN
    assert process.stderr.read() == b""
    expect_record_untouched(manager)


def test_non_blocking_output_waits_for_a_slow_reader(target, manager, tmp_path):
    """Standard output is a small pipe its parent left non-blocking, read only
    after QuilloU has filled it many times over."""
    blank_lines = 30000  # some 120 kB of prompts: more than the held output
    output_read, output_write = os.pipe()
    fcntl.fcntl(output_write, fcntl.F_SETPIPE_SZ, 4096)
    set_non_blocking(output_write)
    process = subprocess.Popen(target.quillou, cwd=tmp_path, env=child_env(),
                               stdin=subprocess.PIPE, stdout=output_write,
                               stderr=subprocess.PIPE)
    os.close(output_write)

    def feed():
        try:
            process.stdin.write(b"\n" * blank_lines + b"quit\n")
        finally:
            process.stdin.close()

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        time.sleep(0.5)  # the pipe fills and QuilloU finds it full; not a measure
        out = read_until(output_read, b"")
        assert process.wait(timeout=target.patience) == 0, process.stderr.read()
    finally:
        feeder.join(target.patience)
        os.close(output_read)
        if process.poll() is None:
            process.kill()
            process.wait()
    assert out == startup(b"ALL") + b"\r\n> " * blank_lines + QUIT_TURN
    assert process.stderr.read() == b""
    expect_record_untouched(manager)


# --- The stand-in follows the same rule ----------------------------------------

# closed: standard descriptors closed at start; ends: its exit code; says:
# what its standard error holds (b"": nothing; None: it is closed).
SIM_CASES = {
    # "ready" cannot be written: an error, and no object left behind.
    "stdout": dict(closed=(1,), ends={"native": 1, "win32": 1},
                   says={"native": b"write(standard output) failed",
                         "win32": b"WriteFile(standard output) failed"}),
    "all three": dict(closed=(0, 1, 2), ends={"native": 1, "win32": 0},
                      says=None),
    # No standard input at all is input that has ended: it stops by itself.
    # Under Wine a closed descriptor 0 is a handle that fails ReadFile with
    # error 1, which the stand-in reports as it ends.
    "stdin": dict(closed=(0,), ends={"native": 0, "win32": 1},
                  says={"native": b"",
                        "win32": b"ReadFile(standard input) failed (error 1"}),
}


@pytest.mark.parametrize("case", list(SIM_CASES))
def test_stand_in_with_closed_streams_ends_and_leaves_nothing(target, tmp_path, case):
    c = SIM_CASES[case]
    (tmp_path / "record.img").write_bytes(hostile_record())
    code, out, err = run(
        target, target.quillosim + ["--image", "record.img", "--log", "commands.log",
                                    "--until-stdin-closes"],
        tmp_path, closed=c["closed"])
    assert code == c["ends"][target.name]
    if c["says"] is not None:
        says = c["says"][target.name]
        assert says in err if says else err == b""
    if 1 not in c["closed"]:
        assert out == b"ready\n"
    # Nothing it printed went into a file of its own.
    log = tmp_path / "commands.log"
    assert not log.exists() or log.read_bytes() == b""
    if not target.windows:
        left = os.path.lexists("/dev/shm/QUILLO_IO")
        if left:
            os.unlink("/dev/shm/QUILLO_IO")  # its own, from this test
        assert not left
