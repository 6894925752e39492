"""quillostat end to end: the real program against the real quillosim over
real shared memory, on each target. Every output byte is compared, and the
record byte for byte where a case writes or must not write."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

from helpers import NOBODY, PATIENCE, c_environment, run_on_terminal
from record import VERSION, edge_record, set_field, write_image

COMMAND = 20            # CommandText, 100 bytes
ANSWER = 384            # AnswerText, 600 bytes
RECORD_SIZE = 984

NO_READ = (b"quillostat: no IO area that may be read "
           b"(Global\\QUILLO_IO: not there; QUILLO_IO: not there)\n")
UP_ZERO = (b"# HELP quillo_up 1 when the IO area was read, 0 when it could not be read.\n"
           b"# TYPE quillo_up gauge\nquillo_up 0\n")
NO_AREA = (b"quillostat: no IO area (Global\\QUILLO_IO: not there; "
           b"QUILLO_IO: not there); nothing was sent\n")
NO_WRITE = b"quillostat: the IO area grants no write access; nothing was sent\n"
USAGE = (b"Usage: quillostat [--json | --prometheus] [--watch SECONDS [--follow]]\n"
         b"                  [--owner USER]\n"
         b"       quillostat [--json | --prometheus] --output FILE [--owner USER]\n"
         b"       quillostat --get FIELD[,FIELD...] [--owner USER]\n"
         b"       quillostat --send COMMAND [--timeout SECONDS] [--owner USER]\n"
         b"       quillostat --live [SECONDS] [--owner USER]\n"
         b"       quillostat --explain [--json] [--owner USER]\n"
         b"       quillostat --help | --version\n")
VIEW_FAILED = (b"quillostat: the IO area can no longer be read or written "
               b"(the manager shrank or removed it)\n")

EDGE_STATUS = "Verbunden \u00e4\u00f6\u00fc"

# The edge record's fields in record order, as a script reads them.
EDGE_FIELDS = [
    ("struct_length", 1000), ("struct_version", 7), ("program_version", "0.12"),
    ("process_counter", 2147483649), ("data_volume_kbytes", 4294967295),
    ("online_time_total_minutes", 0), ("online_time_seconds", 59),
    ("offline_time_seconds", 3600), ("up_speed_bytes_per_second", 500),
    ("down_speed_bytes_per_second", 4294967295), ("network_mode_code", 3),
    ("network_mode", "unknown"), ("signal_raw", 200), ("signal_percent", 100),
    ("signal_dbm", -75), ("network_name", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"),
    ("plmn", "26202"), ("lac", ""), ("cell_id", "12345"),
    ("status_message", EDGE_STATUS), ("mini_message", ""), ("error_message", "E 42"),
]

# The manager's texts; key=value writes them in single quotes.
TEXT_KEYS = {"network_name", "plmn", "lac", "cell_id", "status_message",
             "mini_message", "error_message"}


def key_value_line(key, value):
    if key in TEXT_KEYS:
        value = "'%s'" % value.replace("'", "'\\''")
    return "%s=%s\n" % (key, value)


EDGE_KEY_VALUE = "".join(key_value_line(*field) for field in EDGE_FIELDS).encode()
EDGE_JSON_LINE = json.dumps(dict(EDGE_FIELDS), ensure_ascii=False,
                            separators=(",", ":")).encode() + b"\n"

# name, type, value: quillo_up first, every sample in base units.
EDGE_METRICS = [
    ("up", "gauge", 1),
    ("struct_length_bytes", "gauge", 1000), ("struct_version", "gauge", 7),
    ("process_ticks_total", "counter", 2147483649),
    ("data_volume_bytes_total", "counter", 4294967295 * 1024),
    ("online_time_seconds_total", "counter", 0),
    ("online_time_current_seconds", "gauge", 59),
    ("offline_time_seconds", "gauge", 3600), ("up_speed_bytes_per_second", "gauge", 500),
    ("down_speed_bytes_per_second", "gauge", 4294967295),
    ("network_mode_code", "gauge", 3), ("signal_raw", "gauge", 200),
    ("signal_ratio", "gauge", 1), ("signal_dbm", "gauge", -75),
]
# The info metrics, last: stable identity only, no messages.
EDGE_INFO = ['quillo_info{program_version="0.12",'
             'network_name="ABCDEFGHIJKLMNOPQRSTUVWXYZ012345",plmn="26202"} 1',
             'quillo_cell_info{lac="",cell_id="12345"} 1']


def with_bytes(record, offset, data):
    return record[:offset] + data + record[offset + len(data):]


def parse_prometheus(text):
    """{name: (type, value)} and the info lines; every line must be a comment
    of ours or a sample."""
    types, samples, info = {}, {}, []
    for line in text.split("\n")[:-1]:
        if line.startswith("# HELP quillo_"):
            assert len(line.split(" ", 3)) == 4
        elif line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            assert kind in ("counter", "gauge")
            types[name] = kind
        elif "{" in line:
            info.append(line)
        else:
            name, value = line.split(" ")
            samples[name[len("quillo_"):]] = (types[name], int(value))
    return samples, info


# A watch's entries lead with the time they were taken (UTC) and up.
TIME = rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
STAMP_JSON = re.compile(rb'\{"time":"' + TIME + rb'","up":true,')
STAMP_KEY_VALUE = re.compile(rb"(?m)^time=" + TIME + rb"\nup=1\n")


def unstamped(out):
    """A watch's output with each snapshot's time and up taken out: what
    single snapshots would have printed."""
    return STAMP_KEY_VALUE.sub(b"", STAMP_JSON.sub(b"{", out))


def wait_for_entry(process, entry):
    """Waits until a watch's output, unstamped, starts with `entry`."""
    deadline = time.monotonic() + PATIENCE
    while not unstamped(bytes(process.out)).startswith(entry):
        assert process.popen.poll() is None or len(process.out) < len(entry), \
            f"ended with {process.popen.returncode}: {bytes(process.out)!r}"
        assert time.monotonic() < deadline, \
            f"waited for {entry!r}\n got {bytes(process.out)!r}\nerr {bytes(process.err)!r}"
        time.sleep(0.05)


def image(target, tmp_path, record=None):
    """quillosim --image's argument for a record (the edge record by default)."""
    return target.path(write_image(tmp_path, edge_record() if record is None else record))


@pytest.fixture
def edge_manager(target, manager, tmp_path):
    return manager("--global", "--image", image(target, tmp_path))


def test_snapshot_key_value_lines(target, edge_manager):
    result = target.run("quillostat")
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == EDGE_KEY_VALUE
    assert edge_manager.stop() == edge_record()


@pytest.mark.smoke
def test_snapshot_json_object_on_one_line(target, edge_manager):
    result = target.run("quillostat", "--json")
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.endswith(b"}\n") and result.stdout.count(b"\n") == 1
    # Numbers as numbers, in record order.
    assert list(json.loads(result.stdout).items()) == EDGE_FIELDS
    assert result.stdout == json.dumps(
        dict(EDGE_FIELDS), ensure_ascii=False, separators=(",", ":")).encode() + b"\n"
    assert edge_manager.stop() == edge_record()

def test_snapshot_prometheus_text(target, edge_manager):
    result = target.run("quillostat", "--prometheus")
    assert (result.returncode, result.stderr) == (0, b"")
    text = result.stdout.decode("utf-8")
    samples, info = parse_prometheus(text)
    assert samples == {name: (kind, value) for name, kind, value in EDGE_METRICS}
    assert info == EDGE_INFO
    # Metric by metric: HELP, TYPE, sample; the info metrics last.
    lines = text.split("\n")
    assert len(lines) == 3 * (len(EDGE_METRICS) + len(EDGE_INFO)) + 1
    assert lines[-1] == ""
    for i, (name, kind, value) in enumerate(EDGE_METRICS):
        assert lines[3 * i].startswith("# HELP quillo_%s " % name)
        assert lines[3 * i + 1:3 * i + 3] == [
            "# TYPE quillo_%s %s" % (name, kind), "quillo_%s %d" % (name, value)]
    assert edge_manager.stop() == edge_record()

def test_snapshot_global_name_first(target, manager, tmp_path):
    edge = image(target, tmp_path)
    manager("--global", "--image", edge, "--set", "Plmn=GLOBAL")
    manager("--image", edge, "--set", "Plmn=LOCAL")
    result = target.run("quillostat")
    assert result.stdout == EDGE_KEY_VALUE.replace(b"plmn='26202'", b"plmn='GLOBAL'")

def test_snapshot_local_name_when_no_global(target, manager, tmp_path):
    manager("--image", image(target, tmp_path))
    assert target.run("quillostat").stdout == EDGE_KEY_VALUE

def test_snapshot_manager_texts_cannot_steer_the_terminal(target, manager, tmp_path):
    # 0x8D is left undefined by Windows-1252: decoded, it is the C1
    # control U+008D, which a terminal may act on once written as UTF-8.
    record = with_bytes(edge_record(), 203, b"\x1b]0;pwned\x07\x8d2J\\\r\n\x00")
    manager("--image", image(target, tmp_path, record))
    # Into a pipe, key=value gives the exact text for eval (test_quillostat_shell.py).
    result = target.run("quillostat")
    assert "status_message='\x1b]0;pwned\x07\x8d2J\\\r\n'\n".encode() in result.stdout
    result = target.run("quillostat", "--json")
    assert json.loads(result.stdout)["status_message"] == "\x1b]0;pwned\x07\x8d2J\\\r\n"
    outputs = [target.run("quillostat", "--json"), target.run("quillostat", "--prometheus")]
    if not target.windows:
        # A Windows console cannot be had under Wine's pipes; a pseudo
        # terminal stands for the terminal on POSIX.
        outputs.append(run_on_terminal(target, "quillostat"))
        assert (b"status_message=$'\\x1b'']0;pwned'$'\\x07\\xc2\\x8d''2J\\'$'\\r\\n'\n"
                in outputs[-1].stdout)
    for result in outputs:
        assert result.returncode == 0
        result.stdout.decode("utf-8")
        assert not any(b < 0x20 and b != 0x0A for b in result.stdout)
        assert b"\xc2\x8d" not in result.stdout

# Stored bytes that become, as UTF-8, what an 8-bit terminal reads as
# controls: 0xDB is C3 9B (9B: CSI), 0x9B is E2 80 BA, the undefined 0x9D is
# the C1 control OSC (C2 9D), 0x9C is C5 93 (9C: ST); then ESC and a letter.
EIGHT_BIT = b"\xdb\x9b\x9d0;t\x9c\x1b[2J\xe4"
TERMINAL_LOCALES = {"C.UTF-8": True, "C": False, "en_US.ISO-8859-15": False}


def check_terminal_bytes(out, utf8):
    """Nothing a terminal of that character set could take for a control but
    the line ends: for one that reads bytes, ASCII alone."""
    if not utf8:
        assert out.isascii(), out
    text = out.decode("utf-8")
    assert not re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", text), out


@pytest.mark.native_only("a Windows console cannot be had under Wine's pipes")
@pytest.mark.parametrize("locale", TERMINAL_LOCALES)
@pytest.mark.parametrize("args", [("--json",), ("--prometheus",)], ids=["json", "prometheus"])
def test_snapshot_on_a_terminal_of_each_character_set(target, manager, tmp_path, locale, args):
    record = bytearray(edge_record())
    set_field(record, "NetworkName", EIGHT_BIT)
    set_field(record, "StatusMessage", EIGHT_BIT)
    manager("--image", image(target, tmp_path, bytes(record)))
    piped = target.run("quillostat", *args, env={"LC_ALL": locale, "LANG": locale})
    result = run_on_terminal(target, "quillostat", *args,
                             environment={"LC_ALL": locale, "LANG": locale})
    assert (result.returncode, result.stderr) == (0, b"")
    check_terminal_bytes(result.stdout, TERMINAL_LOCALES[locale])
    if TERMINAL_LOCALES[locale]:
        assert result.stdout == piped.stdout
    elif args == ("--json",):
        # Every character past ASCII as \uXXXX: the same JSON value.
        assert json.loads(result.stdout) == json.loads(piped.stdout)
        assert "\\u00db\\u203a\\u009d0;t\\u0153\\u001b[2J\\u00e4" in result.stdout.decode()
    else:
        # Label values have no such escape: '?' for each character past
        # ASCII, U+FFFD (for a control) among them.
        assert result.stdout.decode() == re.sub("[^\x00-\x7f]", "?", piped.stdout.decode())
        assert 'network_name="???0;t??[2J?"' in result.stdout.decode()


@pytest.mark.native_only("a Windows console cannot be had under Wine's pipes")
@pytest.mark.parametrize("locale", TERMINAL_LOCALES)
def test_send_answer_on_a_terminal_of_each_character_set(target, manager, tmp_path, locale):
    answer = tmp_path / "answer.bin"
    answer.write_bytes(EIGHT_BIT)
    manager("--image", image(target, tmp_path), "--answer-file", target.path(answer))
    result = run_on_terminal(target, "quillostat", "--send", ":status",
                             environment={"LC_ALL": locale, "LANG": locale})
    assert (result.returncode, result.stderr) == (0, b"")
    check_terminal_bytes(result.stdout, TERMINAL_LOCALES[locale])
    if TERMINAL_LOCALES[locale]:
        assert result.stdout == "\u00db\u203a\\x9d0;t\u0153\\x1b[2J\u00e4\n".encode()
    else:
        assert result.stdout == b"\\xdb\\u203a\\x9d0;t\\u0153\\x1b[2J\\xe4\n"


# An argument shown in a usage error: C1 controls as '?' as C0 ones are, and
# where the locale's character set is not UTF-8 every byte past ASCII too.
@pytest.mark.parametrize("locale", TERMINAL_LOCALES)
def test_usage_error_shows_no_control_from_the_argument(target, locale):
    result = target.run("quillostat", b"--\xc2\x9b2J\x1b\xc3\xa4\x9d",
                        env={"LC_ALL": locale, "LANG": locale})
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.endswith(USAGE)
    check_terminal_bytes(result.stderr, TERMINAL_LOCALES[locale] and not target.windows)
    if target.windows:
        return  # Wine turns the bytes into the ANSI code page on its own
    shown = "--?2J?\u00e4?" if TERMINAL_LOCALES[locale] else "--??2J????"
    assert result.stderr.decode().startswith("quillostat: unknown option '%s'\n" % shown)


@pytest.mark.parametrize("args", [(), ("--json",), ("--prometheus",)])
def test_snapshot_no_io_area(target, args):
    result = target.run("quillostat", *args)
    # A scrape still gets an answer: quillo_up 0 alone.
    out = UP_ZERO if "--prometheus" in args else b""
    assert (result.returncode, result.stdout, result.stderr) == (2, out, NO_READ)


def test_send_answer_is_printed_and_only_the_exchange_areas_change(target, manager, tmp_path):
    answer = tmp_path / "answer.bin"
    answer.write_bytes(b"Hallo \xe4\x1b[31m")
    sim = manager("--image", image(target, tmp_path),
                  "--answer-file", target.path(answer), "--answer-delay", "300")
    result = target.run("quillostat", "--send", ":status now")
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == "Hallo \u00e4\\x1b[31m\n".encode()
    expected = with_bytes(edge_record(), COMMAND, b":status now\0")
    expected = with_bytes(expected, ANSWER, answer.read_bytes().ljust(600, b"\0"))
    assert sim.stop() == expected

def test_send_plain_command_is_not_waited_for(target, manager, tmp_path):
    log = tmp_path / "commands.log"
    sim = manager("--image", image(target, tmp_path),
                  "--log", target.path(log), "--no-answer")
    result = target.run("quillostat", "--send", "disconnect")
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    expected = with_bytes(edge_record(), COMMAND, b"disconnect\0")
    # The stand-in takes a command up when it next looks.
    for _ in range(100):
        if log.read_bytes():
            break
        time.sleep(0.1)
    assert sim.stop() == with_bytes(expected, ANSWER, bytes(600))
    assert log.read_bytes() == b"disconnect\n"

def test_send_time_out(target, manager, tmp_path):
    sim = manager("--image", image(target, tmp_path), "--no-answer")
    result = target.run("quillostat", "--send", ":never", "--timeout", "1")
    assert (result.returncode, result.stdout) == (3, b"")
    assert result.stderr == b"quillostat: no answer within 1 seconds\n"
    expected = with_bytes(edge_record(), COMMAND, b":never\0")
    assert sim.stop() == with_bytes(expected, ANSWER, bytes(600))

@pytest.mark.parametrize("command, reason", [
    ("x" * 100, b"the command is longer than 99 bytes"),
    ("   ", b"the command is empty"),
])
def test_send_refused_command_writes_nothing(target, manager, tmp_path, command, reason):
    sim = manager("--image", image(target, tmp_path))
    result = target.run("quillostat", "--send", command)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == b"quillostat: " + reason + b"\n" + USAGE
    assert sim.stop() == edge_record()

def test_send_longest_command_fits(target, manager, tmp_path):
    sim = manager("--image", image(target, tmp_path), "--no-answer")
    command = b"c" * 99
    result = target.run("quillostat", "--send", command.decode())
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    expected = with_bytes(edge_record(), COMMAND, command + b"\0")
    assert sim.stop() == with_bytes(expected, ANSWER, bytes(600))

def test_send_no_io_area(target):
    result = target.run("quillostat", "--send", ":status")
    assert (result.returncode, result.stdout, result.stderr) == (2, b"", NO_AREA)


# On POSIX the manager's own user has every right; a grant shows only to
# another user's process.
@pytest.mark.needs_root
def test_read_grant_allows_snapshots_but_no_commands(target, manager, tmp_path):
    sim = manager("--global", "--access", "read", "--image", image(target, tmp_path))
    prefix = () if target.windows else NOBODY
    result = target.run("quillostat", prefix=prefix)
    assert (result.returncode, result.stdout, result.stderr) == (0, EDGE_KEY_VALUE, b"")
    result = target.run("quillostat", "--send", ":status", prefix=prefix)
    assert (result.returncode, result.stdout, result.stderr) == (2, b"", NO_WRITE)
    assert sim.stop() == edge_record()


@pytest.mark.parametrize("args, reason", [
    (["--watch", "0"], b"--watch needs whole seconds from 1 to 1000000, not '0'"),
    (["--watch", "-1"], b"--watch needs whole seconds from 1 to 1000000, not '-1'"),
    (["--watch"], b"option --watch needs a value"),
    (["--send", ":a", "--timeout", "soon"],
     b"--timeout needs whole seconds from 1 to 1000000, not 'soon'"),
    (["--json", "--prometheus"], b"--json and --prometheus exclude each other"),
    (["--explain", "--prometheus"],
     b"--explain takes no other option but --json and --owner"),
    (["--send", ":a", "--explain"],
     b"--send takes no other option but --timeout and --owner"),
    (["--frobnicate"], b"unknown option '--frobnicate'"),
    (["STAT"], b"unexpected argument 'STAT'"),
])
def test_usage_errors(target, args, reason):
    result = target.run("quillostat", *args)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == b"quillostat: " + reason + b"\n" + USAGE


EXPLAIN_NOT_THERE = {"global": b"Global\\QUILLO_IO: not there\n",
                     "local": b"QUILLO_IO: not there\n"}


# --explain: a line per name in QuilloU's order, and the manager's record as
# it was (nothing is written, nothing stays attached).
@pytest.mark.parametrize("names, out, code", [
    ([], EXPLAIN_NOT_THERE["global"] + EXPLAIN_NOT_THERE["local"], 2),
    ([()], EXPLAIN_NOT_THERE["global"] + b"QUILLO_IO: would attach with ALL\n", 0),
    ([("--global",)], b"Global\\QUILLO_IO: would attach with ALL\n" +
     EXPLAIN_NOT_THERE["local"], 0),
    ([("--global",), ()], b"Global\\QUILLO_IO: would attach with ALL\n"
     b"QUILLO_IO: would attach with ALL, but Global\\QUILLO_IO comes first\n", 0),
], ids=["none", "local", "global", "both"])
def test_explain_says_what_quillou_would_attach(target, manager, tmp_path, names, out, code):
    sims = [manager(*name, "--image", image(target, tmp_path)) for name in names]
    result = target.run("quillostat", "--explain")
    assert (result.returncode, result.stdout, result.stderr) == (code, out, b"")
    for sim in sims:
        assert sim.stop() == edge_record()


# Objects QuilloU passes over, planted in the case's own /dev/shm: --explain
# and the "no IO area" messages give the same reason for each name.
@pytest.mark.native_only("file owners, link counts and sizes are POSIX's")
@pytest.mark.needs_root
def test_passed_over_objects_are_explained(target, fresh_shm):
    planted = fresh_shm / "Global\\QUILLO_IO"
    planted.write_bytes(bytes(RECORD_SIZE))
    os.chown(planted, 65534, 65534)
    planted.chmod(0o666)
    (fresh_shm / "QUILLO_IO").write_bytes(bytes(100))
    reasons = (b"Global\\QUILLO_IO: belongs to user 65534, neither you nor root",
               b"QUILLO_IO: too short (100 bytes, 984 needed)")
    result = target.run("quillostat", "--explain")
    assert (result.returncode, result.stdout, result.stderr) == (
        2, reasons[0] + b"\n" + reasons[1] + b"\n", b"")
    result = target.run("quillostat")
    assert (result.returncode, result.stdout, result.stderr) == (
        2, b"", b"quillostat: no IO area that may be read (" + b"; ".join(reasons) + b")\n")
    result = target.run("quillostat", "--send", ":status")
    assert (result.returncode, result.stdout, result.stderr) == (
        2, b"", b"quillostat: no IO area (" + b"; ".join(reasons) + b"); nothing was sent\n")
    assert planted.read_bytes() == bytes(RECORD_SIZE)
    assert (fresh_shm / "QUILLO_IO").read_bytes() == bytes(100)


def test_help_and_version(target):
    result = target.run("quillostat", "--help")
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.startswith(USAGE + b"\n")
    assert b"Exit codes: 0 success; 1 usage error" in result.stdout
    result = target.run("quillostat", "--version")
    assert (result.returncode, result.stdout, result.stderr) == (
        0, b"quillostat " + VERSION + b"\n", b"")
    # The stand-in too (QuilloU itself takes no arguments at all).
    result = target.run("quillosim", "--version")
    assert (result.returncode, result.stdout, result.stderr) == (
        0, b"quillosim " + VERSION + b"\n", b"")


def start_watch(target, *args):
    # Started here rather than with target.start: this case closes the read
    # end of standard output itself.
    return subprocess.Popen(target.argv("quillostat", *args), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=c_environment())


def test_watch_json_lines_end_cleanly_when_the_reader_goes(target, manager, tmp_path):
    manager("--image", image(target, tmp_path))
    watch = start_watch(target, "--watch", "1", "--json")
    lines = [watch.stdout.readline() for _ in range(2)]
    for line in lines:
        assert list(json.loads(unstamped(line)).items()) == EDGE_FIELDS
    watch.stdout.close()  # the next snapshot meets a closed pipe
    assert watch.wait(timeout=60) == 0
    assert watch.stderr.read() == b""


# Wine turns SIGINT into a Ctrl+C event for the program; SIGTERM ends Wine
# itself.
@pytest.mark.parametrize("stop", [
    signal.SIGINT,
    pytest.param(signal.SIGTERM, marks=pytest.mark.native_only(
        "Windows has no SIGTERM; Wine is ended by it at once"))])
def test_watch_signal_ends_the_watch_after_whole_snapshots(target, manager, tmp_path, stop):
    manager("--image", image(target, tmp_path))
    watch = target.start("quillostat", "--watch", "1")
    wait_for_entry(watch, EDGE_KEY_VALUE)
    watch.popen.send_signal(stop)
    assert watch.finish() == 0
    assert bytes(watch.err) == b""
    # Only whole snapshots, the later ones each after an empty line.
    out = unstamped(bytes(watch.out))
    count = (len(out) + 1) // (len(EDGE_KEY_VALUE) + 1)
    assert count >= 1 and out == EDGE_KEY_VALUE + (b"\n" + EDGE_KEY_VALUE) * (count - 1)


@pytest.mark.native_only("only a POSIX object can shrink under its views")
def test_watch_manager_shrinking_the_object_ends_the_watch_with_four(target, manager, tmp_path):
    sim = manager("--image", image(target, tmp_path))
    watch = target.start("quillostat", "--watch", "1", "--json")
    wait_for_entry(watch, EDGE_JSON_LINE)
    sim.signal(signal.SIGUSR1)  # the stand-in shrinks its object to 0 bytes
    assert watch.finish() == 4
    assert bytes(watch.err) == VIEW_FAILED
    out = unstamped(bytes(watch.out))
    assert out == EDGE_JSON_LINE * (len(out) // len(EDGE_JSON_LINE))


@pytest.mark.windows_only("a section has no owner to trust")
@pytest.mark.parametrize("args", [["--owner", "quillo"], ["--explain", "--owner=0"]])
def test_owner_is_a_usage_error_on_windows(target, manager, args):
    manager()
    result = target.run("quillostat", *args)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == (b"quillostat: --owner is for POSIX systems only: a "
                             b"Windows section has no owner to trust, only the "
                             b"rights its creator granted\n" + USAGE)
