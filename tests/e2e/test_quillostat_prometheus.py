"""quillostat --prometheus as a monitoring system takes it: the real output
checked by promtool (Debian: the prometheus package), and the textfile
collector recipe run exactly as README.md and the man page print it."""
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

import pytest

from helpers import PATIENCE, c_environment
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
        b"quillostat: --prometheus takes no --watch\nUsage: quillostat ")
    assert sim.stop() == edge_record()


# --- The textfile collector recipe, as the documentation prints it --------

RECIPE_DIR_LINE = "dir=/var/lib/node_exporter/textfile_collector"


def readme_recipe():
    """The README's indented code block that writes the textfile."""
    blocks, block = [], []
    for line in (ROOT / "README.md").read_text().split("\n") + [""]:
        if line.startswith("    ") or (block and not line.strip()):
            block.append(line[4:])
        elif block:
            blocks.append("\n".join(block).strip("\n") + "\n")
            block = []
    found = [b for b in blocks if "quillostat --prometheus" in b and "mktemp" in b]
    assert len(found) == 1, "README.md: no single textfile recipe"
    return found[0]


def man_recipe():
    """The man page's .nf block that writes the textfile, as man shows it."""
    text = (ROOT / "doc" / "quillostat.1").read_text()
    found = [b for b in re.findall(r"^\.nf\n(.*?)^\.fi\n", text, re.M | re.S)
             if "mktemp" in b]
    assert len(found) == 1, "quillostat.1: no single textfile recipe"
    roff = {r"\-": "-", r"\(aq": "'", r"\(dq": '"', r"\e": "\\", r"\(ti": "~"}
    return re.sub(r"\\-|\\\(aq|\\\(dq|\\e|\\\(ti", lambda m: roff[m.group(0)], found[0])


@pytest.mark.native_only("the documentation is the same for every build")
def test_recipe_is_the_same_in_readme_and_man_page():
    recipe = readme_recipe()
    assert recipe == man_recipe()
    assert recipe.split("\n")[0] == RECIPE_DIR_LINE


class Recipe:
    """The recipe with its target directory made a test's own, run by a given
    shell with a given directory of programs first on the PATH."""

    def __init__(self, shell, directory, bin_dir):
        self.shell = shell
        self.directory = directory
        text = readme_recipe()
        self.script = text.replace(RECIPE_DIR_LINE, "dir='%s'" % directory, 1)
        self.env = c_environment({"PATH": "%s:%s" % (bin_dir, os.environ["PATH"])})

    def run(self):
        return subprocess.run([self.shell, "-c", self.script], capture_output=True,
                              env=self.env, timeout=PATIENCE)

    def start(self):
        return subprocess.Popen([self.shell, "-c", self.script], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)

    def files(self):
        return sorted(p.name for p in self.directory.iterdir())

    def published(self):
        return (self.directory / "quillo.prom").read_bytes()


def fake_quillostat(bin_dir, body):
    script = bin_dir / "quillostat"
    script.write_text("#!/bin/sh\n" + body)
    script.chmod(0o755)


SHELLS = ["sh", "bash"]


@pytest.mark.native_only("the recipe is a POSIX shell script for node exporter")
@pytest.mark.parametrize("shell", SHELLS)
def test_recipe_publishes_up_one_then_up_zero_and_no_temp_file(
        target, manager, tmp_path, promtool, shell):
    out = tmp_path / "textfile"
    out.mkdir()
    recipe = Recipe(shell, out, target.build_dir)
    sim = manager("--image", target.path(write_image(tmp_path, edge_record())))
    result = recipe.run()
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert recipe.files() == ["quillo.prom"]
    # Readable by a collector running as another user.
    assert (out / "quillo.prom").stat().st_mode & 0o777 == 0o644
    assert recipe.published() == target.run("quillostat", "--prometheus").stdout
    promtool(recipe.published())
    assert samples(recipe.published())["quillo_up"] == "1"

    # The manager gone: the file says so instead of keeping the last values.
    sim.stop()
    result = recipe.run()
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", NO_READ)
    assert recipe.files() == ["quillo.prom"]
    assert recipe.published() == UP_ZERO
    promtool(recipe.published())


@pytest.mark.native_only("the recipe is a POSIX shell script for node exporter")
@pytest.mark.parametrize("shell", SHELLS)
def test_recipe_removes_the_file_when_quillostat_fails_otherwise(tmp_path, shell):
    out, bin_dir = tmp_path / "textfile", tmp_path / "bin"
    out.mkdir()
    bin_dir.mkdir()
    (out / "quillo.prom").write_bytes(b"quillo_up 1\n")
    # Output that failed half-way (exit 1): neither it nor the old file stays.
    fake_quillostat(bin_dir, "echo 'quillo_up 1'\nexit 1\n")
    recipe = Recipe(shell, out, bin_dir)
    assert recipe.run().returncode == 0
    assert recipe.files() == []


@pytest.mark.native_only("the recipe is a POSIX shell script for node exporter")
@pytest.mark.parametrize("shell", SHELLS)
def test_recipe_stopped_by_a_signal_leaves_no_temp_file(tmp_path, shell):
    out, bin_dir = tmp_path / "textfile", tmp_path / "bin"
    out.mkdir()
    bin_dir.mkdir()
    started = tmp_path / "started"
    # A quillostat that hangs after its first line, as a timer's time limit
    # would find it.
    fake_quillostat(bin_dir, "echo 'quillo_up 1'\n: > '%s'\nexec sleep %d\n"
                    % (started, PATIENCE * 2))
    recipe = Recipe(shell, out, bin_dir)
    process = recipe.start()
    try:
        deadline = time.monotonic() + PATIENCE
        while not started.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert started.exists(), process.stderr.read1()
        # The temp file, not yet published, and named so that the collector
        # (which reads *.prom) never takes it.
        [temp] = recipe.files()
        assert temp.startswith(".") and not temp.endswith(".prom")
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=PATIENCE)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert process.returncode != 0
    assert recipe.files() == []
