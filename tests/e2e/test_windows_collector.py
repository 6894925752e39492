"""quillo-collector.cmd, the release's collector for the textfile collector of
windows_exporter, run by Wine's cmd.exe as the build ships it (CR LF, beside
quillostat.exe): what it publishes is quillostat's output byte for byte and
passes promtool, nothing is ever left half-written or behind, and each
failure shows in its exit code. The schtasks lines of README.txt are checked
by reading them (Wine's schtasks cannot run them): they must parse into the
documented switches, and the command they schedule is the one run here."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from helpers import PATIENCE, c_environment
from record import write_image
from test_quillostat_prometheus import (NO_READ, UP_ZERO, hostile_record,  # noqa: F401
                                        promtool, samples)

pytestmark = pytest.mark.windows_only("a Windows batch file for windows_exporter")

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "doc" / "README-windows.txt"
SCRIPT = "quillo-collector.cmd"
# The folder the README installs the ZIP into.
INSTALL_DIR = "C:\\QuilloU"

# The collector's own exit codes, as its header documents them, and
# quillostat's when it cannot publish.
NO_QUILLOSTAT, NO_FOLDER, CANNOT_PUBLISH = 10, 11, 1


def cmd(target, script, *args):
    """Runs a batch file with cmd /c as a scheduled task would; the exit code
    is the batch file's (the low 8 bits, as Linux sees Wine's)."""
    path = target.path(script)
    # cmd /c strips the quotes around a command line that starts with one, so
    # the batch file's own path is passed bare.
    assert " " not in path, f"{path}: cmd /c needs a path without blanks here"
    return subprocess.run(target.cmd("/c", path, *args),
                          capture_output=True, timeout=PATIENCE,
                          env=c_environment())


def shipped_copy(target, directory, quillostat=None):
    """The shipped script in `directory` with the build's quillostat.exe, or
    with the file `quillostat` in its place (None: the real one; False: no
    quillostat.exe at all)."""
    directory.mkdir(parents=True)
    shutil.copy(target.build_dir / SCRIPT, directory / SCRIPT)
    if quillostat is None:
        shutil.copy(target.build_dir / "quillostat.exe", directory)
    elif quillostat:
        shutil.copy(quillostat, directory / "quillostat.exe")
    return directory / SCRIPT


def files(folder):
    return sorted(p.name for p in folder.iterdir())


def test_shipped_script_has_cr_lf_line_ends(target):
    text = (target.build_dir / SCRIPT).read_bytes()
    assert text.count(b"\n") > 50
    assert text.count(b"\r\n") == text.count(b"\n") == text.count(b"\r")
    assert text.endswith(b"\r\n")
    assert text.isascii()


def test_publishes_up_one_then_up_zero_and_nothing_else(target, manager, tmp_path,
                                                         promtool):
    # A folder as Windows names them (blanks, parentheses); the hostile record
    # puts quotes, backslashes and characters beyond ASCII in the labels.
    folder = tmp_path / "text files (x86)"
    folder.mkdir()
    # What an older collector ended half-way left, at the name it used: not
    # ours, so neither published nor touched.
    (folder / "quillo.prom.tmp").write_bytes(b"quillo_up 1\nquillo_sig")
    sim = manager("--image", target.path(write_image(tmp_path, hostile_record())))
    direct = target.run("quillostat", "--prometheus")
    assert direct.returncode == 0

    result = cmd(target, target.build_dir / SCRIPT, target.path(folder))
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert files(folder) == ["quillo.prom", "quillo.prom.tmp"]
    assert (folder / "quillo.prom.tmp").read_bytes() == b"quillo_up 1\nquillo_sig"
    published = (folder / "quillo.prom").read_bytes()
    # quillostat's bytes unchanged: UTF-8 without a byte order mark, LF line
    # ends, the last line ended; what the textfile collector reads.
    assert published == direct.stdout
    assert not published.startswith(b"\xef\xbb\xbf") and b"\r" not in published
    assert published.endswith(b"\n") and not published.isascii()
    published.decode("utf-8")
    promtool(published)
    assert samples(published)["quillo_up"] == "1"

    # The manager gone: quillo_up 0 replaces the last values, and that is a
    # success of the collector.
    sim.stop()
    result = cmd(target, target.build_dir / SCRIPT, target.path(folder))
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", NO_READ)
    assert files(folder) == ["quillo.prom", "quillo.prom.tmp"]
    assert (folder / "quillo.prom").read_bytes() == UP_ZERO
    promtool(UP_ZERO)


def windows_folder(target, windows_path):
    """The Linux path of a C: path in the run's Wine prefix."""
    assert windows_path.startswith("C:\\")
    return pathlib.Path(os.environ["WINEPREFIX"], "drive_c",
                        *windows_path[3:].split("\\"))


def program_files(target):
    """Where the collector's default folder lies, as its header says:
    ProgramW6432, or ProgramFiles where that is not set (a 32-bit prefix)."""
    result = subprocess.run(target.cmd("/c", "echo", "%ProgramW6432%;%ProgramFiles%"),
                            capture_output=True, timeout=PATIENCE, env=c_environment())
    w6432, files = result.stdout.decode().strip().split(";")
    return files if w6432 == "%ProgramW6432%" else w6432


# --- The schtasks lines of README.txt, read, not run -------------------------

# What schtasks /create takes, with whether a value follows.
CREATE_SWITCHES = {"/tn": True, "/sc": True, "/mo": True, "/ru": True, "/rp": True,
                   "/tr": True, "/it": False, "/f": False, "/st": True}


def windows_words(line):
    """A command line split as schtasks reads it: blanks separate, double
    quotes group and are removed. The README's lines hold no \\" escapes."""
    assert '\\"' not in line, line
    words = re.findall(r'(?:"[^"]*"|[^\s"])+', line)
    return [w.replace('"', "") for w in words]


def readme_lines(prefix):
    return [line.strip() for line in README.read_text().split("\n")
            if line.startswith("  " + prefix)]


def schtasks_creates():
    """Each schtasks /create line of README.txt as {switch: value}."""
    found = []
    for line in readme_lines("schtasks /create "):
        words = windows_words(line)[2:]
        switches = {}
        while words:
            switch = words.pop(0).lower()
            assert switch in CREATE_SWITCHES, f"{switch} in {line}"
            assert switch not in switches, line
            switches[switch] = words.pop(0) if CREATE_SWITCHES[switch] else True
        found.append(switches)
    return found


def test_readme_schedules_the_shipped_script_every_minute():
    creates = schtasks_creates()
    assert len(creates) == 3
    # The line an admin types first: SYSTEM, every minute, the default folder.
    assert creates[0] == {"/tn": "Quillo textfile", "/sc": "minute", "/mo": "1",
                          "/ru": "SYSTEM", "/tr": INSTALL_DIR + "\\" + SCRIPT}
    for switches in creates:
        assert (switches["/tn"], switches["/sc"], switches["/mo"]) == \
            ("Quillo textfile", "minute", "1")
        # /tr runs the installed script (with at most the folder after it)
        # and may not exceed 261 characters.
        task = windows_words(switches["/tr"])
        assert task[0] == INSTALL_DIR + "\\" + SCRIPT and len(task) <= 2
        assert len(switches["/tr"]) <= 261
    # The user's task runs only while the user is logged on, in their session.
    assert creates[2]["/it"] is True and creates[2]["/ru"] != "SYSTEM"
    # The other lines name the same task, and the default folder's file.
    assert readme_lines("schtasks /run ") == ['schtasks /run /tn "Quillo textfile"']
    assert readme_lines("schtasks /query ") == [
        'schtasks /query /tn "Quillo textfile" /v /fo list']
    assert readme_lines("type ") == [
        'type "%ProgramW6432%\\windows_exporter\\textfile_inputs\\quillo.prom"']


def test_readme_queries_parse(tmp_path):
    """The expressions README.txt gives for a stale file and for the manager,
    as Prometheus parses them (in a rules file, which promtool checks)."""
    tool = shutil.which("promtool")
    if tool is None:
        pytest.skip("promtool is not installed (Debian: apt-get install prometheus)")
    text = README.read_text()
    stale = 'time() - windows_textfile_mtime_seconds{file="quillo.prom"} > 300'
    assert "  " + stale + "\n" in text
    expressions = [stale, "quillo_up == 0", "absent(quillo_up)"]
    for expression in expressions[1:]:
        assert expression in text
    rules = tmp_path / "rules.yml"
    rules.write_text("groups:\n- name: quillo\n  rules:\n" + "".join(
        f"  - alert: A{i}\n    expr: '{e}'\n" for i, e in enumerate(expressions)))
    result = subprocess.run([tool, "check", "rules", str(rules)], capture_output=True,
                            timeout=PATIENCE)
    assert result.returncode == 0, result.stdout + result.stderr


# --- The default folder, as the scheduled line runs it -----------------------

# Also on the ZIP's own 32-bit programs where they run only under emulation:
# the shipped batch file, its line ends and quillostat.exe, as scheduled.
@pytest.mark.smoke
def test_scheduled_command_publishes_into_the_default_folder(target, manager,
                                                             promtool, tmp_path):
    """The README's first /tr command, with its arguments (none), run from the
    build: the file goes into windows_exporter's folder."""
    [program, *args] = windows_words(schtasks_creates()[0]["/tr"])
    assert program.endswith("\\" + SCRIPT) and args == []
    exporter = windows_folder(target, program_files(target) + "\\windows_exporter")
    folder = exporter / "textfile_inputs"
    assert not exporter.exists(), f"{exporter} was left by something else"
    folder.mkdir(parents=True)
    try:
        manager("--live")
        result = cmd(target, target.build_dir / SCRIPT, *args)
        assert (result.returncode, result.stderr) == (0, b"")
        assert files(folder) == ["quillo.prom"]
        published = (folder / "quillo.prom").read_bytes()
        promtool(published)
        assert samples(published)["quillo_up"] == "1"
        # The README's look at it, as written; where ProgramW6432 is not set
        # (32-bit Windows) the README says the folder is under ProgramFiles,
        # which is what the variable then stands for here.
        [look] = readme_lines("type ")
        batch = tmp_path / "look.cmd"
        batch.write_bytes(b"@echo off\r\nif not defined ProgramW6432 set "
                          b"ProgramW6432=%ProgramFiles%\r\n" + look.encode() + b"\r\n")
        shown = cmd(target, batch)
        assert (shown.returncode, shown.stdout, shown.stderr) == (0, published, b"")
    finally:
        shutil.rmtree(exporter)


def wrapper(tmp_path, target, lines):
    """A batch file that sets the environment, then hands over to the
    shipped script in the same cmd.exe, whose exit code is then the run's.
    (Not `call`, after which Wine's cmd.exe has 1 for every failure; nor a
    second cmd.exe, which Wine starts with ProgramFiles set anew.)"""
    path = tmp_path / "wrapper.cmd"
    body = ["@echo off", *lines, f'"{target.path(target.build_dir / SCRIPT)}"']
    path.write_bytes("".join(line + "\r\n" for line in body).encode())
    return path


def test_without_program_w6432_the_folder_is_under_program_files(target, tmp_path):
    # As on 32-bit Windows, where only ProgramFiles is set.
    program_files = tmp_path / "Program Files"
    folder = program_files / "windows_exporter" / "textfile_inputs"
    folder.mkdir(parents=True)
    script = wrapper(tmp_path, target, ["set ProgramW6432=",
                                        f'set "ProgramFiles={target.path(program_files)}"'])
    result = cmd(target, script)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", NO_READ)
    assert files(folder) == ["quillo.prom"]
    assert (folder / "quillo.prom").read_bytes() == UP_ZERO


def test_without_any_program_folder_it_asks_for_one(target, tmp_path):
    script = wrapper(tmp_path, target, ["set ProgramW6432=", "set ProgramFiles="])
    result = cmd(target, script)
    assert (result.returncode, result.stdout) == (NO_FOLDER, b"")
    assert result.stderr == (b"quillo-collector: neither ProgramW6432 nor ProgramFiles"
                             b" is set; give the folder\r\n")


# --- Failures: each its exit code, and never a file that looks current -------

def garbage_program(tmp_path):
    path = tmp_path / "garbage.exe"
    path.write_bytes(b"MZ, but no program")
    return path


# (case, quillostat.exe beside the script, the exit code)
FAILURES = {
    # A copy whose quillostat.exe is another program, which refuses
    # --prometheus with exit code 1: quillostat's own usage error.
    "quillostat_refuses": (lambda t, p: t.build_dir / "quillosim.exe", 1),
    # Not a program at all: cmd.exe cannot start it (Wine's 9009; Windows
    # reports its own code), which is no success either.
    "quillostat_broken": (lambda t, p: garbage_program(p), 9009 & 0xFF),
    "no_quillostat": (lambda t, p: False, NO_QUILLOSTAT),
}


@pytest.mark.parametrize("case", FAILURES)
def test_a_quillostat_that_cannot_run_gives_its_code_and_touches_nothing(target, tmp_path,
                                                                         case):
    # The script has no file logic of its own: what is in the folder is
    # quillostat's to replace or remove, and a quillostat.exe that cannot
    # do so leaves it as it was (its age shows it: QuilloTextfileStale).
    make, code = FAILURES[case]
    script = shipped_copy(target, tmp_path / "bin", make(target, tmp_path))
    folder = tmp_path / "out"
    folder.mkdir()
    old = UP_ZERO.replace(b"up 0", b"up 1")
    (folder / "quillo.prom").write_bytes(old)
    result = cmd(target, script, target.path(folder))
    assert result.returncode == code, result
    assert result.stdout == b""
    assert files(folder) == ["quillo.prom"]
    assert (folder / "quillo.prom").read_bytes() == old
    if case == "no_quillostat":
        assert result.stderr == (b'quillo-collector: no quillostat.exe beside this script: "'
                                 + target.path(tmp_path / "bin/quillostat.exe").encode()
                                 + b'"\r\n')


@pytest.mark.parametrize("case", ["missing", "a_file"])
def test_a_folder_that_is_none_fails_and_makes_nothing(target, tmp_path, case):
    folder = tmp_path / "textfile_inputs"
    if case == "a_file":
        folder.write_bytes(b"")
    result = cmd(target, target.build_dir / SCRIPT, target.path(folder))
    assert (result.returncode, result.stdout) == (CANNOT_PUBLISH, b"")
    prefix = NO_READ + b"quillostat: cannot make " + target.path(folder).encode() + b"\\"
    assert result.stderr.startswith(prefix), result.stderr
    assert files(tmp_path) == ([] if case == "missing" else ["textfile_inputs"])


# What another user may put in a folder they can write (C:\metrics is
# writable by every user by default): a folder at quillo.prom refuses the
# rename and stays, with nothing moved into it; a folder, or a link to a
# folder elsewhere, at the name older collectors used for their temporary
# file is neither emptied nor followed.
def _folder_at_published(folder, elsewhere):
    (folder / "quillo.prom").mkdir()
    (folder / "quillo.prom" / "theirs.txt").write_bytes(b"theirs")


def _folder_at_old_temporary(folder, elsewhere):
    (folder / "quillo.prom.tmp").mkdir()
    (folder / "quillo.prom.tmp" / "theirs.txt").write_bytes(b"theirs")


def _link_at_old_temporary(folder, elsewhere):
    (folder / "quillo.prom.tmp").symlink_to(elsewhere, target_is_directory=True)


PLANTED = {
    "folder_at_quillo_prom": (_folder_at_published, CANNOT_PUBLISH),
    "folder_at_old_temporary": (_folder_at_old_temporary, 0),
    "link_to_a_folder_at_old_temporary": (_link_at_old_temporary, 0),
}


@pytest.mark.parametrize("case", PLANTED)
def test_what_others_put_in_the_folder_is_left_alone(target, manager, tmp_path, case):
    plant, code = PLANTED[case]
    folder = tmp_path / "out"
    folder.mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "precious.txt").write_bytes(b"precious")
    plant(folder, elsewhere)
    manager("--image", target.path(write_image(tmp_path, hostile_record())))
    before = {p.relative_to(tmp_path): (p.is_dir(), p.is_symlink())
              for p in tmp_path.rglob("*")}
    result = cmd(target, target.build_dir / SCRIPT, target.path(folder))
    assert (result.returncode, result.stdout) == (code, b""), result.stderr
    after = {p.relative_to(tmp_path): (p.is_dir(), p.is_symlink())
             for p in tmp_path.rglob("*")}
    if code == 0:
        assert result.stderr == b""
        published = folder / "quillo.prom"
        assert samples(published.read_bytes())["quillo_up"] == "1"
        del after[published.relative_to(tmp_path)]
    else:
        assert result.stderr.startswith(b"quillostat: cannot rename "), result.stderr
        assert b" over " + target.path(folder / "quillo.prom").encode() in result.stderr
        assert b"could not be removed" in result.stderr
    assert after == before
    assert (elsewhere / "precious.txt").read_bytes() == b"precious"
