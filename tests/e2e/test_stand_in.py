"""The stand-in itself (quillosim), as users run it for demos: the files it
writes hold what users typed, so they are the user's alone and never reached
through a link; the files it reads are read only as far as they can be used;
the object it makes is for its user alone unless asked otherwise; and on
Windows, where a section outlives its maker while a client holds it, the next
stand-in takes over what a stopped one left, but never one that runs."""

import json
import os
import signal
import stat
import threading
import time

import pytest

from helpers import NOBODY, PATIENCE
from record import (END, FIELDS, QUIT_TURN, READ_DENIED, SIZE, WRITE_DENIED, edge_record,
                    report, startup, turn, write_image)
from test_quillostat import EDGE_FIELDS, EDGE_JSON_LINE, image, unstamped, wait_for_entry
from test_quillostat_send_watch import REMOVED

ANSWER_SIZE = 600


def usual_umask():
    # The umask most users have, under which a file created without care is
    # readable by everyone.
    os.umask(0o022)


def run_stand_in(target, *args):
    """quillosim with ARGS, started and stopped at once (its input is empty)."""
    return target.run("quillosim", *args, "--until-stdin-closes",
                      preexec_fn=usual_umask)


# --- The files it writes ----------------------------------------------------------

@pytest.mark.native_only("file modes and symbolic links are POSIX's")
def test_log_and_dump_are_created_for_the_user_alone(target, tmp_path):
    log, dump = tmp_path / "commands.log", tmp_path / "record.bin"
    sim = target.start("quillosim", "--log", str(log), "--dump", str(dump),
                       "--until-stdin-closes", preexec_fn=usual_umask)
    sim.wait_for_output(b"ready\n")
    result = target.run("quillou", input=b":my secret\nquit\n")
    assert result.stdout == startup(b"ALL") + turn(b":my secret" + END) + QUIT_TURN
    assert sim.finish() == 0, bytes(sim.err)
    assert log.read_bytes() == b":my secret\n"
    assert [stat.S_IMODE(os.stat(path).st_mode) for path in (log, dump)] == [0o600, 0o600]


# What may lie under the name given to --log or --dump, planted by someone
# else or left by accident: (how to plant it in DIRECTORY at PATH, the
# reason quillosim gives).
PLANTS = {
    "symlink": (lambda directory, path: os.symlink(directory / "victim", path),
                b"is a symbolic link, which is not followed"),
    "dangling-symlink": (lambda directory, path: os.symlink(directory / "made-there", path),
                         b"is a symbolic link, which is not followed"),
    "hard-link": (lambda directory, path: os.link(directory / "victim", path),
                  b"has more than one name (hard links)"),
    # Opening it for writing waited for a reader for ever.
    "fifo": (lambda directory, path: os.mkfifo(path), b"is not a regular file"),
}
VICTIM = b"a file of the user's that must stay as it is\n"


@pytest.mark.native_only("symbolic links, hard links and FIFOs are POSIX's")
@pytest.mark.parametrize("option", ["--log", "--dump"])
@pytest.mark.parametrize("plant", list(PLANTS))
def test_output_file_that_is_not_a_plain_file_of_ones_own_is_refused(target, tmp_path,
                                                                       option, plant):
    victim = tmp_path / "victim"
    victim.write_bytes(VICTIM)
    victim.chmod(0o644)
    path = tmp_path / "planted"
    make, reason = PLANTS[plant]
    make(tmp_path, path)
    result = run_stand_in(target, option, str(path))
    assert result.returncode == 1
    assert result.stderr == (b"quillosim: " + option.encode() + b": '" +
                             str(path).encode() + b"' " + reason + b"\n")
    # --log is refused before the object is made; --dump when quillosim
    # stops, after "ready".
    assert result.stdout == (b"ready\n" if option == "--dump" else b"")
    assert victim.read_bytes() == VICTIM
    assert stat.S_IMODE(victim.stat().st_mode) == 0o644
    assert not (tmp_path / "made-there").exists()


@pytest.mark.native_only("file owners are POSIX's")
@pytest.mark.needs_root
@pytest.mark.parametrize("option", ["--log", "--dump"])
def test_output_file_of_another_user_is_refused(target, tmp_path, option):
    # Writable by all, so quillosim could write its commands into it, where
    # the other user would read them.
    path = tmp_path / "planted"
    path.write_bytes(VICTIM)
    os.chown(path, 65534, 65534)
    path.chmod(0o666)
    result = run_stand_in(target, option, str(path))
    assert result.returncode == 1
    assert result.stderr == (b"quillosim: " + option.encode() + b": '" +
                             str(path).encode() + b"' belongs to another user\n")
    assert path.read_bytes() == VICTIM


def test_existing_files_of_ones_own_are_appended_to_and_replaced(target, tmp_path):
    """Running the same command line twice works: --log goes on appending,
    --dump writes the record over the last one."""
    log, dump = tmp_path / "commands.log", tmp_path / "record.bin"
    log.write_bytes(b"earlier\n")
    log.chmod(0o644)
    dump.write_bytes(b"x" * (2 * SIZE))
    name = FIELDS["NetworkName"][0]
    for command in (b"first", b"second"):
        sim = target.start("quillosim", "--log", target.path(log), "--dump",
                           target.path(dump), "--set", "NetworkName=" + command.decode(),
                           "--until-stdin-closes")
        sim.wait_for_output(b"ready\n")
        result = target.run("quillou", input=b":" + command + b"\nquit\n")
        assert result.returncode == 0
        assert sim.finish() == 0, bytes(sim.err)
        record = dump.read_bytes()
        assert len(record) == SIZE
        assert record[name:name + len(command) + 1] == command + b"\0"
    assert log.read_bytes() == b"earlier\n:first\n:second\n"
    if not target.windows:
        # A file that was there keeps its mode: it is the user's choice.
        assert stat.S_IMODE(log.stat().st_mode) == 0o644


# --- The files it reads -------------------------------------------------------------

# option, how many bytes can be used, what they must fit in
INPUTS = [
    pytest.param("--image", SIZE, b"the object", id="image"),
    pytest.param("--answer-file", ANSWER_SIZE, b"AnswerText", id="answer-file"),
]


@pytest.mark.parametrize("option,limit,where", INPUTS)
def test_input_file_is_used_up_to_its_limit_and_refused_beyond(target, tmp_path,
                                                              option, limit, where):
    exact = tmp_path / "exact.bin"
    exact.write_bytes(b"\x01" * limit)
    result = run_stand_in(target, option, target.path(exact))
    assert (result.returncode, result.stdout, result.stderr) == (0, b"ready\n", b"")
    longer = tmp_path / "longer.bin"
    longer.write_bytes(b"\x01" * (limit + 1))
    result = run_stand_in(target, option, target.path(longer))
    assert (result.returncode, result.stdout) == (1, b"")
    # (Standard error is a text stream on Windows.)
    assert result.stderr == (b"quillosim: " + option.encode() + b": '" +
                             target.path(longer).encode() + b"' holds more than fits in " +
                             where + b" (" + str(limit).encode() +
                             b" bytes); it is not read further" +
                             (b"\r\n" if target.windows else b"\n"))


def test_image_may_come_before_the_size_it_fits(target, manager, tmp_path):
    image = write_image(tmp_path, b"\x02" * 1500)
    area = manager("--image", target.path(image), "--size", "1500")
    assert area.stop() == b"\x02" * 1500


def feed_without_end(path, stop):
    """Writes to the FIFO at PATH as a device without end would read: 16 MiB,
    then nothing more but no end either, until STOP; ends early when the
    reader goes."""
    try:
        with open(path, "wb", buffering=0) as fifo:
            chunk = b"\x01" * 65536
            for _ in range(256):
                fifo.write(chunk)
            stop.wait(4 * PATIENCE)
    except BrokenPipeError:
        pass


@pytest.mark.native_only("a FIFO as the file")
@pytest.mark.parametrize("option,limit,where", INPUTS)
def test_input_without_end_is_refused_after_what_fits(target, tmp_path, option, limit,
                                                      where):
    """Such an input (/dev/zero, a FIFO) was read until memory ran out, or
    for ever."""
    path = tmp_path / "endless"
    os.mkfifo(path)
    stop = threading.Event()
    feeder = threading.Thread(target=feed_without_end, args=(path, stop), daemon=True)
    feeder.start()
    try:
        result = run_stand_in(target, option, str(path))
    finally:
        stop.set()
        if feeder.is_alive():
            # Still waiting for a reader: let it open and find none.
            os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
        feeder.join(PATIENCE)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.endswith(b"' holds more than fits in " + where + b" (" +
                                  str(limit).encode() + b" bytes); it is not read further\n")


# --- Who may use the object -----------------------------------------------------------

# --access, the POSIX mode of the object
MODES = [(None, 0o600), ("owner", 0o600), ("none", 0o600), ("read", 0o644),
         ("write", 0o666), ("all", 0o666)]


@pytest.mark.native_only("a POSIX object's mode")
@pytest.mark.parametrize("access,mode", MODES, ids=[str(a) for a, _ in MODES])
def test_object_mode_follows_access_and_is_the_users_alone_by_default(
        target, manager, fresh_shm, access, mode):
    manager(*(["--access", access] if access else []))
    status = os.stat(fresh_shm / "QUILLO_IO")
    assert (stat.S_IMODE(status.st_mode), status.st_uid) == (mode, os.getuid())


@pytest.mark.needs_root
def test_by_default_another_user_gets_nothing(target, manager, tmp_path):
    """On POSIX another user gets no access and sends nothing. Under Wine,
    with only one user, what shows is the other side: "owner" lets the
    user's own programs in with every right."""
    log = tmp_path / "commands.log"
    image = target.path(write_image(tmp_path, edge_record()))
    area = manager("--global", "--image", image, "--log", target.path(log),
                   *(["--access", "owner"] if target.windows else []))
    result = target.run("quillou", input=b"stat\n:my secret\nquit\n",
                        prefix=() if target.windows else NOBODY)
    assert (result.returncode, result.stderr) == (0, b"")
    if target.windows:
        assert result.stdout == (startup(b"ALL") + turn(report()) +
                                 turn(b":my secret" + END) + QUIT_TURN)
        area.stop()
        assert log.read_bytes() == b":my secret\n"
    else:
        assert result.stdout == (startup(b"NONE") + turn(READ_DENIED) +
                                 turn(WRITE_DENIED) + QUIT_TURN)
        assert area.stop() == edge_record()
        assert log.read_bytes() == b""


# --- Starting again while clients hold the object --------------------------------------

TAKEN_OVER = (b"quillosim: QUILLO_IO: took over the section that a stopped manager left "
              b"and a client still holds\r\n")


def json_line(fields):
    """quillostat --json's line for a record of these fields."""
    return json.dumps(dict(fields), ensure_ascii=False,
                      separators=(",", ":")).encode() + b"\n"


@pytest.fixture
def client(target):
    """client(program, *args) starts quillou or quillostat; whatever still
    runs when the case ends is ended, so that a failed case leaves no holder
    of the section to the next."""
    started = []

    def start(program, *args):
        started.append(target.start(program, *args))
        return started[-1]

    yield start
    for process in started:
        if process.popen.poll() is None:
            process.popen.kill()
        process.finish()


def wait_for_line(process, line):
    deadline = time.monotonic() + PATIENCE
    while line not in unstamped(bytes(process.out)) and process.popen.poll() is None:
        assert time.monotonic() < deadline, f"waited for {line!r}\n got {bytes(process.out)!r}"
        time.sleep(0.2)
    assert line in unstamped(bytes(process.out)), bytes(process.err)


def test_restart_while_a_watch_and_quillou_hold_the_area(target, manager, client, tmp_path):
    """Windows keeps a section, and its name, while any client holds it, so
    the next stand-in takes it over (it was refused: "the section already
    exists"): the watch, which attaches the name anew for each snapshot,
    reads the new manager, and so does quillou, which still maps that same
    section. On POSIX the stopped stand-in's object is gone for new openers:
    the new one is made afresh, the watch ends with 4 and quillou keeps the
    old object."""
    record = image(target, tmp_path)
    first = manager("--image", record)
    # quillou holds the section until it reads QUIT.
    holder = client("quillou")
    holder.wait_for_output(startup(b"ALL"))
    watch = client("quillostat", "--watch", "1", "--json")
    wait_for_entry(watch, EDGE_JSON_LINE)
    first.stop()
    second = manager("--image", record, "--set", "NetworkName=SECOND")
    if target.windows:
        second.process.wait_for_error(TAKEN_OVER)
        assert bytes(second.process.err) == TAKEN_OVER
        new_line = json_line([(key, "SECOND" if key == "network_name" else value)
                              for key, value in EDGE_FIELDS])
        wait_for_line(watch, new_line)
        watch.popen.send_signal(signal.SIGINT)
        assert (watch.finish(), bytes(watch.err)) == (0, b"")
        out = unstamped(bytes(watch.out))
        # The old record until the new one is written, then only the new one.
        assert out.startswith(EDGE_JSON_LINE)
        after = out[out.index(new_line):]
        assert after == new_line * (len(after) // len(new_line))
        holder.write(b"stat\n:hello\nquit\n")
        shown = (turn(report((b"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", b"SECOND"))) +
                 turn(b":hello" + END))
    else:
        assert bytes(second.process.err) == b""
        assert (watch.finish(), bytes(watch.err)) == (4, REMOVED)
        out = unstamped(bytes(watch.out))
        assert out == EDGE_JSON_LINE * (len(out) // len(EDGE_JSON_LINE))
        holder.write(b"stat\nquit\n")
        shown = turn(report())
    assert holder.finish() == 0, bytes(holder.err)
    assert bytes(holder.out) == startup(b"ALL") + shown + QUIT_TURN
    second.stop()


@pytest.mark.parametrize("name", [(), ("--global",)], ids=["QUILLO_IO", "global"])
def test_second_stand_in_is_refused_while_the_first_runs(target, manager, client, tmp_path,
                                                         name):
    first = manager(*name, "--image", image(target, tmp_path))
    holder = client("quillou")  # a client holding it changes nothing
    holder.wait_for_output(startup(b"ALL"))
    result = run_stand_in(target, *name, "--set", "NetworkName=SECOND")
    assert (result.returncode, result.stdout) == (1, b"")
    section = "Global\\QUILLO_IO" if name else "QUILLO_IO"
    if target.windows:
        prefix = section[:-len("QUILLO_IO")]
        refused = (b"quillosim: another quillosim is running on the section " +
                   section.encode() + b" (it holds " + prefix.encode() +
                   b"quillosim-owner-QUILLO_IO)\r\n")
        # Once, under load, Wine's client library added its own complaint as
        # the refused program ended; that line is Wine's, not the stand-in's.
        wine_says = result.stderr[len(refused):]
        assert result.stderr.startswith(refused), result.stderr
        assert wine_says == b"" or wine_says.startswith(b"wine client error"), result.stderr
    else:
        assert result.stderr == (b"quillosim: shm_open(/" + section.encode() +
                                 b") failed: the object already exists (another quillosim "
                                 b"or manager is running, or one was left over: remove "
                                 b"/dev/shm/" + section.encode() + b")\n")
    holder.write(b"quit\n")
    assert holder.finish() == 0
    assert first.stop() == edge_record()


@pytest.mark.windows_only("a left-over section is Windows's")
def test_taken_over_section_gets_the_new_access_but_open_handles_keep_theirs(
        target, manager, client, tmp_path):
    record = image(target, tmp_path)
    first = manager("--image", record)
    holder = client("quillou")
    holder.wait_for_output(startup(b"ALL"))
    first.stop()
    second = manager("--image", record, "--access", "read")
    second.process.wait_for_error(TAKEN_OVER)
    assert bytes(second.process.err) == TAKEN_OVER
    newcomer = target.run("quillou", input=b"quit\n")
    assert newcomer.stdout == startup(b"READ") + QUIT_TURN
    # The holder's handle was granted every right before: it still sends.
    holder.write(b":hello\nquit\n")
    assert holder.finish() == 0
    assert bytes(holder.out) == startup(b"ALL") + turn(b":hello" + END) + QUIT_TURN
    second.stop()


@pytest.mark.windows_only("a left-over section is Windows's")
def test_left_over_section_this_user_may_not_use_fully_is_not_taken_over(
        target, manager, client, tmp_path):
    first = manager("--access", "read", "--image", image(target, tmp_path))
    holder = client("quillou")
    holder.wait_for_output(startup(b"READ"))
    first.stop()
    result = run_stand_in(target)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == (
        b"quillosim: CreateFileMappingA(QUILLO_IO, 984 bytes) failed (error 5: Access "
        b"denied); a section of this name that this user may not use with every right "
        b"(another user's, another manager's, or one made with --access write, read or "
        b"none) is not taken over: end the programs that hold it\r\n")
    holder.write(b"stat\nquit\n")
    assert holder.finish() == 0
    assert bytes(holder.out) == startup(b"READ") + turn(report()) + QUIT_TURN
