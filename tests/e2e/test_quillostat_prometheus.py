"""quillostat --prometheus as a monitoring system takes it: the real output
checked by promtool (Debian: the prometheus package). The collector that
publishes it for node exporter is test_textfile_collector.py's."""
import pathlib
import re
import shutil
import subprocess

import pytest

from helpers import PATIENCE
from record import edge_record, set_field, write_image

ROOT = pathlib.Path(__file__).resolve().parents[2]

UP_ZERO = (b"# HELP quillo_up 1 when the IO area was read, 0 when it could not be read.\n"
           b"# TYPE quillo_up gauge\n"
           b"quillo_up 0\n")
NO_READ = (b"quillostat: no IO area that may be read "
           b"(Global\\QUILLO_IO: not there; QUILLO_IO: not there)\n")


@pytest.fixture
def promtool():
    """check(text) runs `promtool check metrics` on the text and fails the
    case on any problem it reports, lint ones included."""
    tool = shutil.which("promtool")
    if tool is None:
        pytest.skip("promtool is not installed (Debian: apt-get install prometheus)")

    def check(text):
        result = subprocess.run([tool, "check", "metrics"], input=text,
                                capture_output=True, timeout=PATIENCE)
        assert (result.returncode, result.stdout, result.stderr) == (0, b"", b""), \
            f"promtool: {result.stdout!r} {result.stderr!r}\non\n{text.decode()}"

    return check


def samples(text):
    """{name: value} of the lines that are samples without labels."""
    found = {}
    for line in text.decode("utf-8").split("\n"):
        if line and not line.startswith("#") and "{" not in line:
            name, value = line.split(" ")
            found[name] = value
    return found


def labels(text, name):
    """The label values of the one sample of `name`, unescaped."""
    lines = [l for l in text.decode("utf-8").split("\n") if l.startswith(name + "{")]
    assert len(lines) == 1, text
    unescape = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}
    return {key: re.sub(r'\\[\\"n]', lambda m: unescape[m.group(0)], value)
            for key, value in re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', lines[0])}


# Every identity label at its worst: quotes, backslashes, a line end, ESC,
# bytes 0x80-0xFF (Windows-1252), texts that fill their field with no zero;
# and a message that would forge a sample if it were printed raw.
HOSTILE_TEXTS = {
    "NetworkName": (b'"a\\b\nc\x1b[2J\x80\x81\x9f\xff' + b"}" * 18,
                    "network_name",
                    '"a\\b\nc\ufffd[2J\u20ac\ufffd\u0178\u00ff' + "}" * 18),
    "Plmn": (b'x="1"}', "plmn", 'x="1"}'),
    "Lac": (b"\\" * 5, "lac", "\\" * 5),
    "CellId": (b"\n\r\t\x00\x7f", "cell_id", "\n\ufffd\ufffd"),
}


def hostile_record():
    record = bytearray(edge_record())
    for field, (stored, _, _) in HOSTILE_TEXTS.items():
        set_field(record, field, stored)
    set_field(record, "StatusMessage", b"} 1\nquillo_up 0")
    return bytes(record)


@pytest.mark.parametrize("record", [edge_record, hostile_record],
                         ids=["edge", "hostile_labels"])
def test_output_passes_promtool(target, manager, tmp_path, promtool, record):
    manager("--image", target.path(write_image(tmp_path, record())))
    result = target.run("quillostat", "--prometheus")
    assert (result.returncode, result.stderr) == (0, b"")
    promtool(result.stdout)
    lines = result.stdout.split(b"\n")
    assert [l for l in lines if re.match(rb"quillo_up[ {]", l)] == [b"quillo_up 1"]
    if record is hostile_record:
        # Each label gives back exactly the decoded text, controls replaced.
        found = {**labels(result.stdout, "quillo_info"),
                 **labels(result.stdout, "quillo_cell_info")}
        assert {key: found[key] for _, key, _ in HOSTILE_TEXTS.values()} == {
            key: value for _, key, value in HOSTILE_TEXTS.values()}


def test_live_manager_passes_promtool_in_base_units(target, manager, promtool):
    manager("--live")
    result = target.run("quillostat", "--prometheus")
    assert (result.returncode, result.stderr) == (0, b"")
    promtool(result.stdout)
    sample = samples(result.stdout)
    # Whole kBytes of 1024 bytes and whole minutes, in bytes and seconds.
    assert int(sample["quillo_data_volume_bytes_total"]) % 1024 == 0
    assert int(sample["quillo_online_time_seconds_total"]) % 60 == 0
    assert 0 <= float(sample["quillo_signal_ratio"]) <= 1


def test_no_io_area_is_up_zero_with_exit_two(target, promtool):
    result = target.run("quillostat", "--prometheus")
    assert (result.returncode, result.stdout, result.stderr) == (2, UP_ZERO, NO_READ)
    promtool(result.stdout)


@pytest.mark.parametrize("args", [("--watch", "1", "--prometheus"),
                                  ("--prometheus", "--watch=5")])
def test_watch_with_prometheus_is_refused(target, manager, tmp_path, args):
    sim = manager("--image", target.path(write_image(tmp_path, edge_record())))
    result = target.run("quillostat", *args)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.startswith(
        b"quillostat: --prometheus and --watch exclude each other\nUsage: quillostat ")
    assert sim.stop() == edge_record()
