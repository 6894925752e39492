"""quillostat --get, the time of a watch's entries, and --watch --follow
across a manager that ends and another that starts on the same name: the
real program against the real quillosim, on each target. The batch file of
README-windows runs under Wine's cmd.exe."""
import datetime
import json
import os
import pathlib
import re
import signal
import subprocess
import time

import pytest

from helpers import PATIENCE, c_environment
from record import write_image
from test_quillostat import (EDGE_FIELDS, EDGE_JSON_LINE, EDGE_KEY_VALUE, NO_READ, USAGE,
                             image, unstamped, wait_for_entry)
from test_quillostat_send_watch import REMOVED
from test_quillostat_shell import HOSTILE, decoded, hostile_record, shell_env  # noqa: F401

ROOT = pathlib.Path(__file__).resolve().parents[2]

KEYS = [key for key, _ in EDGE_FIELDS]
WAITING = REMOVED[:-1] + b"; waiting for a manager\n"


def escaped(text):
    """A text as --get prints it: one line, a backslash doubled, \\n, \\r
    and \\t, any other control character (C0, DEL, C1) as \\xHH."""
    named = {"\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
    return "".join(named.get(c) or ("\\x%02x" % ord(c) if re.match("[\x00-\x1f\x7f-\x9f]", c)
                                    else c) for c in text)


def test_get_values_are_the_snapshots_values_in_the_order_asked(target, manager, tmp_path):
    manager("--image", image(target, tmp_path))
    snapshot = target.run("quillostat")
    assert (snapshot.returncode, snapshot.stdout) == (0, EDGE_KEY_VALUE)
    values = dict(EDGE_FIELDS)
    for keys in (KEYS, ["signal_dbm"], ["network_name", "signal_dbm", "network_name", "lac"]):
        result = target.run("quillostat", "--get", ",".join(keys))
        assert (result.returncode, result.stderr) == (0, b"")
        assert result.stdout == "".join("%s\n" % values[key] for key in keys).encode()


@pytest.mark.parametrize("case", HOSTILE)
def test_get_prints_each_hostile_text_on_one_line(target, manager, tmp_path, case):
    name, status = HOSTILE[case]
    manager("--image", target.path(write_image(tmp_path, hostile_record(name, status))))
    result = target.run("quillostat", "--get", "network_name,signal_dbm,status_message")
    assert (result.returncode, result.stderr) == (0, b"")
    # The stored text up to its zero byte (or its field's end).
    assert result.stdout == ("%s\n-75\n%s\n" % (escaped(decoded(name.split(b"\0")[0])),
                                                escaped(decoded(status.split(b"\0")[0])))
                             ).encode()
    assert result.stdout.count(b"\n") == 3


def test_get_unknown_field_and_no_manager(target):
    result = target.run("quillostat", "--get", "signal_dbm,signal")
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == (b"quillostat: unknown field 'signal' for --get; the fields are " +
                             ", ".join(KEYS).encode() + b"\n" + USAGE)
    result = target.run("quillostat", "--get", "signal_dbm")
    assert (result.returncode, result.stdout, result.stderr) == (2, b"", NO_READ)


@pytest.mark.parametrize("args, reason", [
    (["--follow"], b"--follow belongs to --watch"),
    (["--get", "plmn", "--watch", "1"],
     b"--get takes no other option but --owner"),
])
def test_get_and_follow_usage_errors(target, args, reason):
    result = target.run("quillostat", *args)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == b"quillostat: " + reason + b"\n" + USAGE


def test_short_h_is_help(target):
    short, long = target.run("quillostat", "-h"), target.run("quillostat", "--help")
    assert (short.returncode, short.stderr) == (0, b"")
    assert short.stdout == long.stdout and short.stdout.startswith(USAGE)


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def entry_times(out, pattern):
    return [datetime.datetime.strptime(t.decode(), "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc) for t in re.findall(pattern, out)]


@pytest.mark.parametrize("form", ["json", "key_value"])
def test_watch_entries_say_when_they_were_taken(target, manager, watches, tmp_path, form):
    manager("--image", image(target, tmp_path))
    args = ["--json"] if form == "json" else []
    started = utc_now()
    watch = watches("--watch", "1", *args)
    entry = EDGE_JSON_LINE if form == "json" else EDGE_KEY_VALUE
    wait_for_entry(watch, entry + (b"" if form == "json" else b"\n") + entry)
    watch.popen.send_signal(signal.SIGINT)
    assert (watch.finish(), bytes(watch.err)) == (0, b"")
    ended = utc_now()
    out = bytes(watch.out)
    if form == "json":
        lines = out.splitlines()
        assert all(line.startswith(b'{"time":"') for line in lines)
        assert [list(json.loads(line))[:2] for line in lines] == [["time", "up"]] * len(lines)
        times = entry_times(out, rb'\{"time":"([^"]+)","up":true,')
    else:
        assert out.startswith(b"time=")
        times = entry_times(out, rb"(?m)^time=(\S+)\nup=1\n")
    assert len(times) >= 2
    assert started - datetime.timedelta(seconds=1) <= times[0]
    assert times == sorted(times) and times[-1] <= ended
    # A single snapshot is as it was.
    single = target.run("quillostat", *args)
    assert single.stdout == entry


GAP_JSON = re.compile(rb'\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","up":false\}\n')
GAP_KEY_VALUE = re.compile(rb"time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\nup=0\n")


def entries(out, form):
    """A watch's output as its entries (each with its line end), unstamped."""
    if form == "json":
        return [unstamped(line + b"\n") for line in out.splitlines()]
    return [unstamped(part + b"\n") for part in out[:-1].split(b"\n\n")]


def is_gap(entry, form):
    return bool((GAP_JSON if form == "json" else GAP_KEY_VALUE).fullmatch(entry))


@pytest.fixture
def watches(target):
    """watches(*args) starts a quillostat watch; one still running when the
    case ends (a failed case) is ended with it."""
    started = []

    def start(*args):
        started.append(target.start("quillostat", *args, stdin=subprocess.DEVNULL))
        return started[-1]

    yield start
    for each in started:
        if each.popen.poll() is None:
            each.popen.kill()
            each.finish()


def wait_for(condition, what, process):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        assert process.popen.poll() is None, \
            f"ended with {process.popen.returncode}: {bytes(process.err)!r}"
        assert time.monotonic() < deadline, f"waited for {what}: {bytes(process.out)[-400:]!r}"
        time.sleep(0.1)


@pytest.mark.parametrize("form", ["json", "key_value"])
def test_follow_goes_on_across_a_restart_with_one_gap(target, manager, watches, tmp_path,
                                                      form):
    args = ["--json"] if form == "json" else []
    first = manager("--image", image(target, tmp_path))
    watch = watches("--watch", "1", "--follow", *args)
    old = EDGE_JSON_LINE if form == "json" else EDGE_KEY_VALUE
    wait_for_entry(watch, old)
    first.stop()
    wait_for(lambda: any(is_gap(e, form) for e in entries(bytes(watch.out), form)),
             "the gap entry", watch)
    wait_for(lambda: bytes(watch.err) == WAITING, "the message", watch)
    second = manager("--image", image(target, tmp_path), "--set", "NetworkName=SECOND")
    new = old.replace(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", b"SECOND")
    wait_for(lambda: entries(bytes(watch.out), form).count(new) >= 2, "the new manager", watch)
    watch.popen.send_signal(signal.SIGINT)
    assert (watch.finish(), bytes(watch.err)) == (0, WAITING)
    second.stop()
    found = entries(bytes(watch.out), form)
    kinds = "".join("o" if e == old else "n" if e == new else "g" if is_gap(e, form) else "?"
                    for e in found)
    # The old manager's snapshots, one gap, then the new one's only.
    assert re.fullmatch("o+gn+", kinds), (kinds, found)


def gap_time(entry, form):
    [stamp] = entry_times(entry, rb'"time":"([^"]+)"' if form == "json" else rb"time=(\S+)")
    return stamp


@pytest.mark.parametrize("form", ["json", "key_value"])
def test_follow_marks_each_loss_of_one_watch_with_a_gap_of_its_own(target, manager, watches,
                                                                   tmp_path, form):
    """Three managers in turn under one watch: the second loss is said and
    marked as the first was, with the time it happened."""
    args = ["--json"] if form == "json" else []
    old = EDGE_JSON_LINE if form == "json" else EDGE_KEY_VALUE
    named = {name: old.replace(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", name.encode())
             for name in ("SECOND", "THIRD")}

    def gaps():
        return [e for e in entries(bytes(watch.out), form) if is_gap(e, form)]

    first = manager("--image", image(target, tmp_path))
    watch = watches("--watch", "1", "--follow", *args)
    wait_for_entry(watch, old)
    first.stop()
    wait_for(lambda: len(gaps()) == 1, "the first gap entry", watch)
    wait_for(lambda: bytes(watch.err) == WAITING, "the first message", watch)
    second = manager("--image", image(target, tmp_path), "--set", "NetworkName=SECOND")
    wait_for(lambda: entries(bytes(watch.out), form).count(named["SECOND"]) >= 2,
             "the second manager", watch)
    second_lost = utc_now()
    second.stop()
    wait_for(lambda: len(gaps()) == 2, "the second gap entry", watch)
    wait_for(lambda: bytes(watch.err) == WAITING * 2, "the second message", watch)
    third = manager("--image", image(target, tmp_path), "--set", "NetworkName=THIRD")
    wait_for(lambda: entries(bytes(watch.out), form).count(named["THIRD"]) >= 2,
             "the third manager", watch)
    watch.popen.send_signal(signal.SIGINT)
    assert (watch.finish(), bytes(watch.err)) == (0, WAITING * 2)
    third.stop()
    found = entries(bytes(watch.out), form)
    kinds = "".join({old: "o", named["SECOND"]: "n", named["THIRD"]: "t"}.get(e) or
                    ("g" if is_gap(e, form) else "?") for e in found)
    # Each manager's snapshots, a gap between each two, one per loss.
    assert re.fullmatch("o+gn+gt+", kinds), (kinds, found)
    first_gap, second_gap = (gap_time(e, form) for e in found if is_gap(e, form))
    # The second gap says when the second loss was, not when the first was.
    assert first_gap < second_lost <= second_gap, (first_gap, second_lost, second_gap)


def test_follow_waits_for_a_manager_that_is_not_there_yet(target, manager, watches, tmp_path):
    watch = watches("--watch", "1", "--json", "--follow")
    wait_for(lambda: b"\n" in bytes(watch.out), "the gap entry", watch)
    assert GAP_JSON.fullmatch(bytes(watch.out))
    said = NO_READ[:-1] + b"; waiting for a manager\n"
    wait_for(lambda: len(watch.err) >= len(said), "the message", watch)
    assert bytes(watch.err) == said
    sim = manager("--image", image(target, tmp_path))
    wait_for(lambda: EDGE_JSON_LINE in entries(bytes(watch.out), "json"), "a snapshot", watch)
    watch.popen.send_signal(signal.SIGINT)
    assert watch.finish() == 0
    sim.stop()
    found = entries(bytes(watch.out), "json")
    assert is_gap(found[0], "json") and set(found[1:]) == {EDGE_JSON_LINE}


# --- README.md's lines, as written ----------------------------------------------

def readme_command(start):
    """The one command of README.md, in backquotes, that begins with `start`."""
    text = (ROOT / "README.md").read_text()
    [command] = set(re.findall(r"`(%s[^`]*)`" % re.escape(start), text))
    return command


def test_readme_get_line_prints_those_values(target, manager, tmp_path, shell_env):
    env, cwd = shell_env
    manager("--image", image(target, tmp_path))
    command = readme_command("quillostat --get ")
    result = subprocess.run(["sh", "-c", command], cwd=cwd, env=env, capture_output=True,
                            timeout=PATIENCE)
    keys = command.split()[2].split(",")
    values = dict(EDGE_FIELDS)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == "".join("%s\n" % values[key] for key in keys).encode()


@pytest.mark.native_only("a POSIX shell's line; the same watch runs on Windows above")
def test_readme_night_log_line_appends_stamped_entries(target, manager, tmp_path, shell_env):
    env, cwd = shell_env
    log = cwd / "night.log"
    log.write_bytes(b"an earlier night\n")
    manager("--image", image(target, tmp_path))
    command = readme_command("quillostat --watch ")
    assert command.endswith(">> night.log")
    shell = subprocess.Popen(["sh", "-c", command], cwd=cwd, env=env,
                             stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + PATIENCE
        while log.read_bytes().count(b"\n") < 2:
            assert shell.poll() is None, shell.stderr.read()
            assert time.monotonic() < deadline, log.read_bytes()
            time.sleep(0.1)
        # The watch is the shell's child; a stop asked of it ends it with 0.
        children = subprocess.run(["pgrep", "-P", str(shell.pid)], capture_output=True,
                                  timeout=PATIENCE).stdout.split()
        assert len(children) == 1, children
        os.kill(int(children[0]), signal.SIGINT)
        assert shell.wait(PATIENCE) == 0
        assert shell.stderr.read() == b""
    finally:
        if shell.poll() is None:
            shell.kill()
            shell.wait()
    earlier, entry = log.read_bytes().split(b"\n", 1)
    assert earlier == b"an earlier night"
    assert re.match(rb'\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","up":true,', entry)
    assert unstamped(entry) == EDGE_JSON_LINE


# --- cmd.exe, as README-windows shows it ------------------------------------

def readme_windows():
    return (ROOT / "doc" / "README-windows.txt").read_text()


def batch_file():
    """signal-check.bat as README-windows shows it: the indented block from
    "@echo off" to the next empty line."""
    text = readme_windows()
    block = text[text.index("  @echo off\n"):].split("\n\n", 1)[0]
    return "".join(line[2:] + "\r\n" for line in block.split("\n"))


def run_cmd(target, tmp_path, script, *args):
    """Runs a batch file under Wine's cmd.exe, in the folder quillostat.exe
    is in, as README-windows has it."""
    path = tmp_path / "script.bat"
    path.write_bytes(script.encode())
    return subprocess.run(target.cmd("/c", target.path(path), *args),
                          cwd=target.build_dir, env=c_environment(), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=PATIENCE)


@pytest.mark.windows_only("cmd.exe is Windows'")
def test_cmd_for_loop_of_the_readme_takes_the_bare_value(target, manager, tmp_path):
    loop = re.search(r"^  (for /f .*--get signal_dbm'.*)$", readme_windows(), re.M).group(1)
    assert loop == "for /f \"delims=\" %v in ('quillostat --get signal_dbm') do set dbm=%v"
    manager("--image", image(target, tmp_path))
    # In a batch file, %v is %%v, as README-windows says.
    script = "@echo off\r\n%s\r\necho [%%dbm%%]\r\n" % loop.replace("%v", "%%v")
    result = run_cmd(target, tmp_path, script)
    assert (result.returncode, result.stdout.replace(b"\r\n", b"\n")) == (0, b"[-75]\n"), \
        result.stderr


@pytest.mark.windows_only("cmd.exe is Windows'")
def test_signal_check_batch_file_says_when_the_threshold_is_reached(target, manager, tmp_path):
    script = batch_file()
    assert "quillostat --get signal_dbm" in script
    # No manager: said for each check, and no error message between.
    result = run_cmd(target, tmp_path, script, "-80", "1", "2")
    assert result.stdout.replace(b"\r\n", b"\n") == b"no manager\n" * 2, result.stderr
    manager("--image", image(target, tmp_path))  # signal_dbm is -75
    for threshold, said in [("-80", b"-75 dBm: at or above -80 dBm\n"),
                            ("-75", b"-75 dBm: at or above -75 dBm\n"),
                            ("-70", b"-75 dBm\n")]:
        result = run_cmd(target, tmp_path, script, threshold, "1", "2")
        assert (result.returncode, result.stdout.replace(b"\r\n", b"\n")) == (0, said * 2), \
            result.stderr
