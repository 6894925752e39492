"""The monitoring kit on POSIX: the collector script that the systemd units
run (monitoring/quillo-textfile.in, made for this build's quillostat), run as
its unit runs it, and the commands README.md's "Monitoring with Prometheus"
shows, each run here or named as one this machine cannot run."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from helpers import NOBODY, PATIENCE, c_environment
from record import edge_record, write_image
from test_quillostat_prometheus import NO_READ, UP_ZERO, promtool, samples  # noqa: F401

ROOT = pathlib.Path(__file__).resolve().parents[2]
MONITORING = ROOT / "monitoring"

pytestmark = pytest.mark.native_only(
    "the collector is a POSIX shell script for node exporter and systemd")


def unit_environment():
    """The Environment= settings of the service, as systemd passes them."""
    found = {}
    for line in (MONITORING / "quillo-textfile.service.in").read_text().split("\n"):
        if line.startswith("Environment="):
            name, _, value = line[len("Environment="):].partition("=")
            found[name] = value
    return found


class Collector:
    """The script made for `quillostat` (this build's, or a fake), writing
    into a test's own directory, run with the unit's environment only."""

    def __init__(self, tmp_path, quillostat, owner=""):
        self.directory = tmp_path / "textfile"
        self.directory.mkdir(exist_ok=True)
        self.script = tmp_path / "quillo-textfile"
        text = (MONITORING / "quillo-textfile.in").read_text()
        assert text.count("@QUILLOSTAT@") == 1
        self.script.write_text(text.replace("@QUILLOSTAT@", str(quillostat)))
        self.script.chmod(0o755)
        self.env = {"PATH": "/usr/bin:/bin", **unit_environment(),
                    "QUILLO_TEXTFILE_DIR": str(self.directory),
                    "QUILLO_OWNER": owner}

    def run(self):
        return subprocess.run([str(self.script)], capture_output=True, env=self.env,
                              timeout=PATIENCE)

    def files(self):
        return sorted(p.name for p in self.directory.iterdir())

    def published(self):
        return (self.directory / "quillo.prom").read_bytes()


def fake_quillostat(tmp_path, body):
    script = tmp_path / "fake-quillostat"
    script.write_text("#!/bin/sh\n" + body)
    script.chmod(0o755)
    return script


def test_unit_defaults_to_debians_directory_and_no_owner():
    assert unit_environment() == {
        "QUILLO_TEXTFILE_DIR": "/var/lib/prometheus/node-exporter", "QUILLO_OWNER": ""}


SYSLOG_LEVELS = ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"]


def unit_settings():
    """The [Service] settings of the unit but Environment=, by name."""
    found = {}
    for line in (MONITORING / "quillo-textfile.service.in").read_text().split("\n"):
        name, equals, value = line.partition("=")
        if equals and not line.startswith(("#", "Environment=")):
            found[name] = value
    return found


def test_unit_runs_as_root_and_keeps_its_successful_runs_out_of_the_journal():
    settings = unit_settings()
    # The account is named in one place, so a drop-in's User= is the change.
    assert settings["User"] == "root"
    # systemd logs each start and finish of a oneshot at info, a failure at
    # notice and above; the script's own lines are logged at SyslogLevel=.
    most = SYSLOG_LEVELS.index(settings["LogLevelMax"])
    assert most < SYSLOG_LEVELS.index("info")
    assert most >= SYSLOG_LEVELS.index("notice")
    assert SYSLOG_LEVELS.index(settings["SyslogLevel"]) <= most


def test_publishes_up_one_then_up_zero_saying_so_once(target, manager, tmp_path,
                                                       promtool):
    collector = Collector(tmp_path, target.build_dir / "quillostat")
    sim = manager("--image", target.path(write_image(tmp_path, edge_record())))
    result = collector.run()
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert collector.files() == ["quillo.prom"]
    # Readable by node exporter running as another user.
    assert (collector.directory / "quillo.prom").stat().st_mode & 0o777 == 0o644
    assert collector.published() == target.run("quillostat", "--prometheus").stdout
    promtool(collector.published())
    assert samples(collector.published())["quillo_up"] == "1"

    # The manager gone: quillo_up 0, not a failed unit; the journal hears it
    # once, not every 15 seconds.
    sim.stop()
    for said in (NO_READ, b"", b""):
        result = collector.run()
        assert (result.returncode, result.stdout, result.stderr) == (0, b"", said)
        assert collector.files() == ["quillo.prom"]
        assert collector.published() == UP_ZERO

    manager("--image", target.path(write_image(tmp_path, edge_record())))
    result = collector.run()
    assert (result.returncode, result.stderr) == (0, b"")
    assert samples(collector.published())["quillo_up"] == "1"


@pytest.mark.parametrize("status", [0, 1, 3, 127])
def test_collector_leaves_the_directory_to_quillostat(tmp_path, status):
    # The script keeps no file logic of its own: whatever quillostat does or
    # fails to do, the script touches nothing in the directory (here an old
    # file and a FIFO, which a script that opened it would hang on), and
    # its exit status and messages are quillostat's.
    fake = fake_quillostat(tmp_path, 'echo "$*" >&2\nexit %d\n' % status)
    collector = Collector(tmp_path, fake)
    (collector.directory / "quillo.prom").write_bytes(b"quillo_up 1\n")
    os.mkfifo(collector.directory / ".quillo.prom.1-0.tmp")
    result = collector.run()
    assert (result.returncode, result.stdout) == (status, b"")
    assert result.stderr == b"--prometheus --output %s/quillo.prom\n" % (
        str(collector.directory).encode())
    assert collector.files() == [".quillo.prom.1-0.tmp", "quillo.prom"]
    assert collector.published() == b"quillo_up 1\n"


def test_missing_directory_fails_the_unit(tmp_path, target):
    collector = Collector(tmp_path, target.build_dir / "quillostat")
    collector.env["QUILLO_TEXTFILE_DIR"] = str(tmp_path / "missing")
    result = collector.run()
    assert result.returncode == 1
    assert result.stderr.startswith(NO_READ + b"quillostat: cannot make %s/missing/.quillo.prom."
                                    % str(tmp_path).encode())
    assert result.stderr.endswith(b".tmp (No such file or directory)\n")
    assert collector.files() == []


def test_unknown_owner_fails_the_unit(target, tmp_path):
    collector = Collector(tmp_path, target.build_dir / "quillostat",
                          owner="no-such-user-here")
    (collector.directory / "quillo.prom").write_bytes(b"quillo_up 1\n")
    result = collector.run()
    assert result.returncode == 1
    assert result.stderr.startswith(
        b"quillostat: --owner: no user named 'no-such-user-here'\nUsage: ")
    assert collector.files() == []


# --- A manager run by a service account -------------------------------------

OWNER_REFUSED = (b"quillostat: no IO area that may be read (Global\\QUILLO_IO: not "
                 b"there; QUILLO_IO: belongs to user 65534, neither you nor root)\n")


@pytest.mark.needs_root
def test_owner_lets_root_read_a_service_accounts_manager(target, manager, tmp_path):
    # The stand-in as "nobody", granting nobody else anything: root may open
    # it, but the owner rule passes it over until --owner trusts nobody.
    manager(prefix=NOBODY)
    plain = Collector(tmp_path, target.build_dir / "quillostat")
    result = plain.run()
    assert (result.returncode, result.stderr) == (0, OWNER_REFUSED)
    assert plain.published() == UP_ZERO

    trusting = Collector(tmp_path, target.build_dir / "quillostat", owner="nobody")
    result = trusting.run()
    assert (result.returncode, result.stderr) == (0, b"")
    assert samples(trusting.published())["quillo_up"] == "1"

    explained = target.run("quillostat", "--explain", "--owner", "nobody")
    assert (explained.returncode, explained.stdout, explained.stderr) == (
        0, b"Global\\QUILLO_IO: not there\nQUILLO_IO: would attach with WRITE "
           b"through --owner (user 65534's; QuilloU would not)\n", b"")
    # README's line as written, with "quillo" the name of that account: a
    # passwd that has it, over /etc/passwd in a mount namespace of its own.
    [line] = set(re.findall(r"`(quillostat --explain --owner [^`]*)`",
                            (ROOT / "README.md").read_text()))
    passwd = tmp_path / "passwd"
    passwd.write_bytes(pathlib.Path("/etc/passwd").read_bytes() +
                       b"quillo:x:65534:65534:Quillo:/nonexistent:/usr/sbin/nologin\n")
    as_written = subprocess.run(
        ["unshare", "--mount", "sh", "-c",
         'mount --bind "$1" /etc/passwd && PATH="$2:$PATH" && ' + line, "sh", str(passwd),
         str(target.build_dir)], capture_output=True, env=c_environment(), timeout=PATIENCE)
    assert (as_written.returncode, as_written.stdout, as_written.stderr) == (
        0, explained.stdout, b"")
    # By number too; another user's trust leaves it refused, and says whom.
    assert target.run("quillostat", "--owner=65534").returncode == 0
    other = target.run("quillostat", "--owner", "daemon", "--prometheus")
    assert (other.returncode, other.stdout) == (2, UP_ZERO)
    assert other.stderr == OWNER_REFUSED.replace(
        b"neither you nor root", b"neither you, root nor the trusted user 1")
    # QuilloU's own rule is unchanged.
    session = target.run("quillou", input=b"quit\n")
    assert b"Access Mode: NONE" in session.stdout


# --- README.md's "Monitoring with Prometheus", line by line ---------------------

# Lines that need the real system: checked here only for being what they
# are; the units they enable pass systemd-analyze verify in
# scripts/check-install.sh.
SYSTEM_ONLY = [
    "apt-get install prometheus prometheus-node-exporter",
    "systemctl daemon-reload",
    "systemctl enable --now quillo-textfile.timer",
]
DEBIAN_DIR = "/var/lib/prometheus/node-exporter"


def readme_section_blocks():
    """The code blocks of the section (lines indented by 4 or more: list
    items continue with 2), each as its lines without the block's indent."""
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Monitoring with Prometheus\n", 1)[1].split("\n## ", 1)[0]
    blocks, block = [], []
    for line in section.split("\n") + [""]:
        if line.startswith("    "):
            block.append(line)
        elif block:
            indent = len(block[0]) - len(block[0].lstrip(" "))
            blocks.append([l[indent:] for l in block])
            block = []
    return blocks


def rule_test_exprs():
    text = (MONITORING / "quillo.rules.test.yml").read_text()
    return re.findall(r"^\s+- expr: (.+)$", text, re.M)


def man_monitoring_blocks():
    """The .nf blocks of quillostat(1)'s MONITORING, roff escapes undone."""
    text = (ROOT / "doc" / "quillostat.1").read_text()
    section = text.split("\n.SH MONITORING\n", 1)[1].split("\n.SH ", 1)[0]
    return [block.replace("\\-", "-").split("\n")[:-1]
            for block in re.findall(r"^\.nf\n(.*?)^\.fi\n", section, re.M | re.S)]


def test_man_page_shows_the_readmes_lines():
    install, drop_in, _ = readme_section_blocks()
    assert man_monitoring_blocks() == [
        [l for l in install if l.split()[0] in ("apt-get", "systemctl")], drop_in]


def test_readme_commands_are_each_run_or_known(target, manager, tmp_path):
    install, drop_in, queries = readme_section_blocks()
    # The install: the system's lines, the two of "Installing" (which
    # scripts/check-install.sh runs), and the look at the published file.
    text = (ROOT / "README.md").read_text()
    installing = text.split("\n## Installing\n\n", 1)[1].split("\n\n")[0]
    assert [l for l in install if l.startswith("cmake ")] == [
        l[4:] for l in installing.split("\n")]
    assert [l for l in install if l.split()[0] in ("apt-get", "systemctl")] == SYSTEM_ONLY
    [look] = [l for l in install if l.startswith("cat ")]
    assert len(install) == len(SYSTEM_ONLY) + 2 + 1
    assert look == "cat %s/quillo.prom" % DEBIAN_DIR
    assert unit_environment()["QUILLO_TEXTFILE_DIR"] == DEBIAN_DIR

    # The drop-in's setting, on a manager run by that account ("nobody"
    # stands in for "quillo" where root can start one as another user).
    assert drop_in == ["[Service]", "Environment=QUILLO_OWNER=quillo"]
    assert "QUILLO_OWNER" in unit_environment()
    collector = Collector(tmp_path, target.build_dir / "quillostat")
    manager("--image", target.path(write_image(tmp_path, edge_record())))
    assert collector.run().returncode == 0
    shown = subprocess.run(
        ["sh", "-c", look.replace(DEBIAN_DIR, str(collector.directory))],
        capture_output=True, env=c_environment(), timeout=PATIENCE)
    assert (shown.returncode, shown.stdout) == (0, collector.published())
    assert b"\nquillo_up 1\n" in shown.stdout

    # Each query is computed on known series by `promtool test rules`
    # (CTest: monitoring_test_rules).
    assert set(queries) <= set(rule_test_exprs()), queries
    if shutil.which("promtool"):
        result = subprocess.run(["promtool", "test", "rules", "quillo.rules.test.yml"],
                                cwd=MONITORING, capture_output=True, timeout=PATIENCE)
        assert result.returncode == 0, result.stdout + result.stderr
