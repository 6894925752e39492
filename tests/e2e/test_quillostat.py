"""quillostat end to end: the real program against the real quillosim over
real shared memory, on each target. Every output byte is compared, and the
record byte for byte where a case writes or must not write."""
import json
import os
import signal
import subprocess
import time

import pytest

from record import edge_record, write_image

COMMAND = 20            # CommandText, 100 bytes
ANSWER = 384            # AnswerText, 600 bytes
RECORD_SIZE = 984

NO_READ = b"quillostat: no IO area that may be read (Global\\QUILLO_IO, QUILLO_IO)\n"
NO_AREA = b"quillostat: no IO area (Global\\QUILLO_IO, QUILLO_IO); nothing was sent\n"
NO_WRITE = b"quillostat: the IO area grants no write access; nothing was sent\n"
USAGE = (b"Usage: quillostat [--json | --prometheus] [--watch SECONDS]\n"
         b"       quillostat --send COMMAND [--timeout SECONDS]\n"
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

EDGE_KEY_VALUE = "".join("%s=%s\n" % field for field in EDGE_FIELDS).encode()

# name, type, value
EDGE_METRICS = [
    ("struct_length_bytes", "gauge", 1000), ("struct_version", "gauge", 7),
    ("process_counter_total", "counter", 2147483649),
    ("data_volume_kbytes_total", "counter", 4294967295),
    ("online_time_minutes_total", "counter", 0), ("online_time_seconds", "gauge", 59),
    ("offline_time_seconds", "gauge", 3600), ("up_speed_bytes_per_second", "gauge", 500),
    ("down_speed_bytes_per_second", "gauge", 4294967295),
    ("network_mode_code", "gauge", 3), ("signal_raw", "gauge", 200),
    ("signal_percent", "gauge", 100), ("signal_dbm", "gauge", -75),
]
EDGE_INFO = ('quillo_info{program_version="0.12",network_mode="unknown",'
             'network_name="ABCDEFGHIJKLMNOPQRSTUVWXYZ012345",plmn="26202",lac="",'
             'cell_id="12345",status_message="%s",mini_message="",'
             'error_message="E 42"} 1' % EDGE_STATUS)


def with_bytes(record, offset, data):
    return record[:offset] + data + record[offset + len(data):]


def parse_prometheus(text):
    """{name: (type, value)} and the info line; every line must be a comment
    of ours or a sample."""
    types, samples, info = {}, {}, None
    for line in text.split("\n")[:-1]:
        if line.startswith("# HELP quillo_"):
            assert len(line.split(" ", 3)) == 4
        elif line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            assert kind in ("counter", "gauge")
            types[name] = kind
        elif line.startswith("quillo_info{"):
            info = line
        else:
            name, value = line.split(" ")
            samples[name[len("quillo_"):]] = (types[name], int(value))
    return samples, info


@pytest.fixture
def edge_manager(manager, tmp_path):
    return manager("--global", "--image", write_image(tmp_path, edge_record()))


class TestSnapshot:
    def test_key_value_lines(self, target, edge_manager):
        result = target.run("quillostat")
        assert (result.returncode, result.stderr) == (0, b"")
        assert result.stdout == EDGE_KEY_VALUE
        assert edge_manager.stop() == edge_record()

    def test_json_object_on_one_line(self, target, edge_manager):
        result = target.run("quillostat", "--json")
        assert (result.returncode, result.stderr) == (0, b"")
        assert result.stdout.endswith(b"}\n") and result.stdout.count(b"\n") == 1
        # Numbers as numbers, in record order.
        assert list(json.loads(result.stdout).items()) == EDGE_FIELDS
        assert result.stdout == json.dumps(
            dict(EDGE_FIELDS), ensure_ascii=False, separators=(",", ":")).encode() + b"\n"
        assert edge_manager.stop() == edge_record()

    def test_prometheus_text(self, target, edge_manager):
        result = target.run("quillostat", "--prometheus")
        assert (result.returncode, result.stderr) == (0, b"")
        text = result.stdout.decode("utf-8")
        samples, info = parse_prometheus(text)
        assert samples == {name: (kind, value) for name, kind, value in EDGE_METRICS}
        assert info == EDGE_INFO
        # Metric by metric: HELP, TYPE, sample; the info metric last.
        lines = text.split("\n")
        assert len(lines) == 3 * (len(EDGE_METRICS) + 1) + 1 and lines[-1] == ""
        for i, (name, kind, value) in enumerate(EDGE_METRICS):
            assert lines[3 * i].startswith("# HELP quillo_%s " % name)
            assert lines[3 * i + 1:3 * i + 3] == [
                "# TYPE quillo_%s %s" % (name, kind), "quillo_%s %d" % (name, value)]
        assert edge_manager.stop() == edge_record()

    def test_global_name_first(self, target, manager, tmp_path):
        image = write_image(tmp_path, edge_record())
        manager("--global", "--image", image, "--set", "Plmn=GLOBAL")
        manager("--image", image, "--set", "Plmn=LOCAL")
        result = target.run("quillostat")
        assert result.stdout == EDGE_KEY_VALUE.replace(b"plmn=26202", b"plmn=GLOBAL")

    def test_local_name_when_no_global(self, target, manager, tmp_path):
        manager("--image", write_image(tmp_path, edge_record()))
        assert target.run("quillostat").stdout == EDGE_KEY_VALUE

    def test_manager_texts_cannot_steer_the_terminal(self, target, manager, tmp_path):
        # 0x8D is left undefined by Windows-1252: decoded, it is the C1
        # control U+008D, which a terminal may act on once written as UTF-8.
        record = with_bytes(edge_record(), 203, b"\x1b]0;pwned\x07\x8d2J\\\r\n\x00")
        manager("--image", write_image(tmp_path, record))
        result = target.run("quillostat")
        assert b"status_message=\\x1b]0;pwned\\x07\\x8d2J\\\\\\r\\n\n" in result.stdout
        result = target.run("quillostat", "--json")
        assert json.loads(result.stdout)["status_message"] == "\x1b]0;pwned\x07\x8d2J\\\r\n"
        for result in (target.run("quillostat"), target.run("quillostat", "--json"),
                       target.run("quillostat", "--prometheus")):
            assert result.returncode == 0
            result.stdout.decode("utf-8")
            assert not any(b < 0x20 and b != 0x0A for b in result.stdout)
            assert b"\xc2\x8d" not in result.stdout

    @pytest.mark.parametrize("args", [(), ("--json",), ("--prometheus",)])
    def test_no_io_area(self, target, args):
        result = target.run("quillostat", *args)
        assert (result.returncode, result.stdout, result.stderr) == (2, b"", NO_READ)


class TestSend:
    def test_answer_is_printed_and_only_the_exchange_areas_change(
            self, target, manager, tmp_path):
        answer = tmp_path / "answer.bin"
        answer.write_bytes(b"Hallo \xe4\x1b[31m")
        sim = manager("--image", write_image(tmp_path, edge_record()),
                      "--answer-file", str(answer), "--answer-delay", "300")
        result = target.run("quillostat", "--send", ":status now")
        assert (result.returncode, result.stderr) == (0, b"")
        assert result.stdout == "Hallo \u00e4\\x1b[31m\n".encode()
        expected = with_bytes(edge_record(), COMMAND, b":status now\0")
        expected = with_bytes(expected, ANSWER, answer.read_bytes().ljust(600, b"\0"))
        assert sim.stop() == expected

    def test_plain_command_is_not_waited_for(self, target, manager, tmp_path):
        log = tmp_path / "commands.log"
        sim = manager("--image", write_image(tmp_path, edge_record()),
                      "--log", str(log), "--no-answer")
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

    def test_time_out(self, target, manager, tmp_path):
        sim = manager("--image", write_image(tmp_path, edge_record()), "--no-answer")
        result = target.run("quillostat", "--send", ":never", "--timeout", "1")
        assert (result.returncode, result.stdout) == (3, b"")
        assert result.stderr == b"quillostat: no answer within 1 seconds\n"
        expected = with_bytes(edge_record(), COMMAND, b":never\0")
        assert sim.stop() == with_bytes(expected, ANSWER, bytes(600))

    @pytest.mark.parametrize("command, reason", [
        ("x" * 100, b"the command is longer than 99 bytes"),
        ("   ", b"the command is empty"),
    ])
    def test_refused_command_writes_nothing(self, target, manager, tmp_path, command, reason):
        sim = manager("--image", write_image(tmp_path, edge_record()))
        result = target.run("quillostat", "--send", command)
        assert (result.returncode, result.stdout) == (1, b"")
        assert result.stderr == b"quillostat: " + reason + b"\n" + USAGE
        assert sim.stop() == edge_record()

    def test_longest_command_fits(self, target, manager, tmp_path):
        sim = manager("--image", write_image(tmp_path, edge_record()), "--no-answer")
        command = b"c" * 99
        result = target.run("quillostat", "--send", command.decode())
        assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
        expected = with_bytes(edge_record(), COMMAND, command + b"\0")
        assert sim.stop() == with_bytes(expected, ANSWER, bytes(600))

    def test_no_io_area(self, target):
        result = target.run("quillostat", "--send", ":status")
        assert (result.returncode, result.stdout, result.stderr) == (2, b"", NO_AREA)


def run_as_another_user(target, *args):
    """On POSIX the manager's own user has every right; the grant is seen only
    from another user's process."""
    if target.windows:
        return target.run("quillostat", *args)
    if os.geteuid() != 0:
        pytest.skip("needs root to run quillostat as another user")
    return subprocess.run(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         *target.argv("quillostat", *args)],
        capture_output=True, timeout=60, env={"LC_ALL": "C", "PATH": os.environ["PATH"]})


def test_read_grant_allows_snapshots_but_no_commands(target, manager, tmp_path):
    sim = manager("--global", "--access", "read",
                  "--image", write_image(tmp_path, edge_record()))
    result = run_as_another_user(target)
    assert (result.returncode, result.stdout, result.stderr) == (0, EDGE_KEY_VALUE, b"")
    result = run_as_another_user(target, "--send", ":status")
    assert (result.returncode, result.stdout, result.stderr) == (2, b"", NO_WRITE)
    assert sim.stop() == edge_record()


@pytest.mark.parametrize("args, reason", [
    (["--watch", "0"], b"--watch needs whole seconds from 1 to 1000000, not '0'"),
    (["--watch", "-1"], b"--watch needs whole seconds from 1 to 1000000, not '-1'"),
    (["--watch"], b"option --watch needs a value"),
    (["--send", ":a", "--timeout", "soon"],
     b"--timeout needs whole seconds from 1 to 1000000, not 'soon'"),
    (["--json", "--prometheus"], b"--json and --prometheus exclude each other"),
    (["--frobnicate"], b"unknown option '--frobnicate'"),
    (["STAT"], b"unexpected argument 'STAT'"),
])
def test_usage_errors(target, args, reason):
    result = target.run("quillostat", *args)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == b"quillostat: " + reason + b"\n" + USAGE


def test_help_and_version(target):
    result = target.run("quillostat", "--help")
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.startswith(USAGE + b"\n")
    assert b"Exit codes: 0 success; 1 usage error" in result.stdout
    result = target.run("quillostat", "--version")
    assert (result.returncode, result.stdout, result.stderr) == (
        0, b"quillostat 1.4.3.1\n", b"")


class TestWatch:
    def start(self, target, *args):
        # A watch runs until stopped, so it is started here rather than
        # through target.run; the environment is the run's own (WINEPREFIX
        # and all) in the C locale.
        env = dict(os.environ, LC_ALL="C")
        return subprocess.Popen(target.argv("quillostat", *args), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)

    def test_json_lines_end_cleanly_when_the_reader_goes(self, target, manager, tmp_path):
        manager("--image", write_image(tmp_path, edge_record()))
        watch = self.start(target, "--watch", "1", "--json")
        lines = [watch.stdout.readline() for _ in range(2)]
        for line in lines:
            assert list(json.loads(line).items()) == EDGE_FIELDS
        watch.stdout.close()  # the next snapshot meets a closed pipe
        assert watch.wait(timeout=60) == 0
        assert watch.stderr.read() == b""

    @pytest.mark.native_only
    @pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM])
    def test_signal_ends_the_watch_after_whole_snapshots(self, target, manager, tmp_path, stop):
        manager("--image", write_image(tmp_path, edge_record()))
        watch = self.start(target, "--watch", "1")
        first = watch.stdout.read(len(EDGE_KEY_VALUE))
        assert first == EDGE_KEY_VALUE
        watch.send_signal(stop)
        out, err = watch.communicate(timeout=60)
        assert (watch.returncode, err) == (0, b"")
        # Only whole snapshots, each after an empty line.
        assert out == (b"\n" + EDGE_KEY_VALUE) * (len(out) // (len(EDGE_KEY_VALUE) + 1))

    @pytest.mark.native_only
    def test_manager_shrinking_the_object_ends_the_watch_with_four(
            self, target, manager, tmp_path):
        sim = manager("--image", write_image(tmp_path, edge_record()))
        watch = self.start(target, "--watch", "1", "--json")
        assert json.loads(watch.stdout.readline())["plmn"] == "26202"
        sim.process.send_signal(signal.SIGUSR1)  # the stand-in shrinks to 0 bytes
        out, err = watch.communicate(timeout=60)
        assert watch.returncode == 4
        assert err == VIEW_FAILED
        assert all(json.loads(line)["plmn"] == "26202" for line in out.splitlines())
