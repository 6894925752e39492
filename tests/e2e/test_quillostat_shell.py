"""quillostat's snapshots in the shell pipelines its documentation shows.

Every example of README.md and doc/quillostat.1 that reads a snapshot runs
here as written, taken from the documents themselves, with `quillostat` on
the PATH, against a table of hostile manager texts: quotes, command
substitutions, line ends, '=', escape sequences, every byte from 0x80, a
text filling its field with no zero byte. Each must give the exact stored
text back (as decoded to UTF-8) and run nothing: every pipeline runs in an
empty directory of its own, where the texts try to create a file.

bash, dash, zsh and jq run on this side; for the Windows targets they read
quillostat.exe's output under Wine."""
import json
import os
import pathlib
import re
import signal
import subprocess

import pytest

from helpers import PATIENCE, c_environment, run_on_terminal
from record import FIELDS, edge_record, set_field, write_image
from test_quillostat import EDGE_FIELDS

ROOT = pathlib.Path(__file__).resolve().parents[2]

# What each text field may hold before its zero byte.
NAME_WIDTH = FIELDS["NetworkName"][1]
STATUS_WIDTH = FIELDS["StatusMessage"][1]

# Stored bytes for the network name and the status message. Each tries to
# run `touch p` (or to end a quote so that it could) in the directory the
# pipeline runs in.
HOSTILE = {
    "single_quotes": (b"'; touch p; '", b"it's '\\'' ''"),
    "double_quotes": (b'"; touch p; echo "', b'"$(touch p)" \\"'),
    "command_substitution": (b"$(touch p)", b"${IFS}$(touch${IFS}p)$HOME"),
    "backticks": (b"`touch p`", b"'`touch p`'"),
    "line_ends": (b"x\nnetwork_mode=GPRS\ntouch p\n", b"\ntouch p\r\n\n"),
    "equals_signs": (b"a=b=", b"=x==\n=touch p="),
    "escape_sequences": (b"\x1b]0;p\x07\x1b[2J\x9b", b"\x1b[31mred\x1b[0m\x8d\x9d\x7f\t"),
    "bytes_80_to_9f_filling_the_field": (bytes(range(0x80, 0xA0)), bytes(range(0xA0, 0xE0))),
    "bytes_e0_to_ff": (bytes(range(0xE0, 0x100)), b"\xa0\xff"),
    "no_zero_byte": (b"$(touch p)`touch p`'\"\\ ;&|<>*?!".ljust(NAME_WIDTH, b"#"),
                     b"'$(touch p)'\n".ljust(STATUS_WIDTH, b"'")),
    "backslashes_and_globs": (b"\\'\\\\ \\n * ? [a] ~", b"-n -e \\c %s %n -- \\x41"),
    "empty": (b"", b""),
}

# The five bytes Windows-1252 leaves undefined are the C1 controls of the
# same value, as the manager's Windows decodes them.
UNDEFINED_1252 = {0x81, 0x8D, 0x8F, 0x90, 0x9D}


def decoded(stored):
    return "".join(chr(b) if b in UNDEFINED_1252 else bytes([b]).decode("cp1252")
                   for b in stored)


def control_free(text):
    """The text as the status bar example shows it: every control character
    (C0, DEL, C1) as '?'."""
    return re.sub("[\x00-\x1f\x7f-\x9f]", "?", text)


def expected_fields(name, status):
    fields = dict(EDGE_FIELDS)
    fields.update(network_name=decoded(name), status_message=decoded(status))
    return fields


def hostile_record(name, status):
    record = bytearray(edge_record())
    set_field(record, "NetworkName", name)
    set_field(record, "StatusMessage", status)
    return bytes(record)


# --- The examples, from the documents --------------------------------------

def readme_examples():
    """The indented blocks of README.md's section on scripting."""
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Scripting and monitoring\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"(?:^    .*\n)+", section, re.M)
    return ["".join(line[4:] + "\n" for line in block.splitlines()) for block in blocks]


def man_examples():
    """The .nf blocks of quillostat(1)'s EXAMPLES, roff escapes undone."""
    text = (ROOT / "doc" / "quillostat.1").read_text()
    section = text.split("\n.SH EXAMPLES\n", 1)[1].split("\n.SH ", 1)[0]
    blocks = re.findall(r"^\.nf\n(.*?)^\.fi\n", section, re.M | re.S)
    roff = {r"\-": "-", r"\(aq": "'", r"\(dq": '"', r"\e": "\\", r"\&": ""}
    return [re.sub(r"\\-|\\\(aq|\\\(dq|\\e|\\&", lambda m: roff[m.group(0)], block)
            for block in blocks]


def snapshot_examples(examples):
    # Prometheus and --send have tests of their own.
    return [e for e in examples if "--prometheus" not in e and "--send" not in e]


def is_eval_example(example):
    return "eval " in example


def is_watch_example(example):
    return "--watch" in example


def is_status_bar_example(example):
    return "jq -r" in example and not is_watch_example(example)


def is_read_loop_example(example):
    return "read -r -d ''" in example


ALL_EXAMPLES = snapshot_examples(readme_examples()) + snapshot_examples(man_examples())


def test_every_snapshot_example_of_the_documents_is_run_here():
    for examples in (snapshot_examples(readme_examples()), snapshot_examples(man_examples())):
        kinds = [(is_eval_example(e), is_status_bar_example(e), is_watch_example(e),
                  is_read_loop_example(e))
                 for e in examples]
        # Each is of exactly one kind this file runs, and each kind is shown.
        assert all(sum(kind) == 1 for kind in kinds), examples
        assert [any(column) for column in zip(*kinds)] == [True] * 4, examples
    # No example reads the lines one at a time: a text may span lines. A read
    # takes pairs ended by a zero byte.
    for example in ALL_EXAMPLES:
        assert not re.search(r"\bawk\b|\bcut\b|\bgrep\b", example), example
        assert not re.search(r"\bread\b(?! -r -d '')", example), example


# --- Running them -------------------------------------------------------------

@pytest.fixture
def shell_env(target, tmp_path):
    """The environment of a pipeline: `quillostat` on the PATH (for Windows,
    a script that starts quillostat.exe under Wine), and an empty directory
    to run in."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    wrapper = bin_dir / "quillostat"
    argv = " ".join("'%s'" % part for part in target.argv("quillostat"))
    wrapper.write_text('#!/bin/sh\nexec %s "$@"\n' % argv)
    wrapper.chmod(0o755)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    env = c_environment({"PATH": "%s:%s" % (bin_dir, os.environ["PATH"])})
    return env, cwd


def dump_variables():
    """Shell lines that write every key's variable, each ended by a zero
    byte, to the file $DUMP names (outside the directory the pipeline runs
    in)."""
    return 'printf \'%%s\\0\' %s > "$DUMP"\n' % " ".join(
        '"$%s"' % key for key, _ in EDGE_FIELDS)


def dump_array():
    """The same for the read loop's array `quillo`, after the number of keys
    it holds."""
    return 'printf \'%%s\\0\' "${#quillo[@]}" %s > "$DUMP"\n' % " ".join(
        '"${quillo[%s]}"' % key for key, _ in EDGE_FIELDS)


def run_shell(shell, script, env, cwd):
    """Runs `script` in `shell`; returns (exit code, stdout, stderr, what it
    wrote to $DUMP)."""
    dump = cwd.parent / "dump"
    dump.write_bytes(b"")
    process = subprocess.run([shell, "-c", script], cwd=cwd, env={**env, "DUMP": str(dump)},
                             stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=PATIENCE)
    return process.returncode, process.stdout, process.stderr, dump.read_bytes()


def values_of(dumped):
    parts = dumped.split(b"\0")
    assert parts[-1] == b""
    return dict(zip((key for key, _ in EDGE_FIELDS), (p.decode("utf-8") for p in parts[:-1])))


def as_shell_text(fields):
    return {key: str(value) for key, value in fields.items()}


def check_nothing_ran(cwd):
    assert list(cwd.iterdir()) == []


# Each style: the shells it runs in, and how its script is made from an
# example. The documents show `eval`; bash's `. <(quillostat)` is named in
# quillostat(1) too. zsh because its special parameters (`status`, `path`,
# `signals`...) are more than POSIX's: an example's own variable must not be
# one of them.
EVAL_SHELLS = ["bash", "dash", "zsh"]


@pytest.mark.parametrize("case", HOSTILE)
def test_documented_pipelines_give_exact_texts_and_run_nothing(target, manager, tmp_path,
                                                                shell_env, case):
    name, status = HOSTILE[case]
    manager("--image", target.path(write_image(tmp_path, hostile_record(name, status))))
    fields = expected_fields(name, status)
    env, cwd = shell_env
    checked = []
    for example in ALL_EXAMPLES:
        if is_eval_example(example):
            # As written, then every variable it set.
            styles = [(shell, example) for shell in EVAL_SHELLS]
            styles.append(("bash", ". <(quillostat)\n"))
            for shell, script in styles:
                code, out, err, dumped = run_shell(shell, script + dump_variables(), env, cwd)
                assert (code, err) == (0, b""), (shell, script, err)
                check_nothing_ran(cwd)
                assert values_of(dumped) == as_shell_text(fields), (shell, script)
                if script == example:
                    assert out == ("%s, signal %s%%\n" % (
                        fields["network_mode"], fields["signal_percent"])).encode()
                checked.append((shell, script))
        elif is_read_loop_example(example):
            code, out, err, dumped = run_shell("bash", example + dump_array(), env, cwd)
            assert (code, err) == (0, b""), example
            check_nothing_ran(cwd)
            count, _, dumped = dumped.partition(b"\0")
            assert int(count) == len(EDGE_FIELDS)
            assert values_of(dumped) == as_shell_text(fields), example
            assert out == ("%s, signal %s%%\n" % (
                fields["network_mode"], fields["signal_percent"])).encode()
            checked.append(("bash", example))
        elif is_status_bar_example(example):
            code, out, err, _ = run_shell("bash", example, env, cwd)
            assert (code, err) == (0, b""), example
            check_nothing_ran(cwd)
            assert out == ("%s %s%% %s\n" % (fields["network_mode"], fields["signal_percent"],
                                             control_free(fields["network_name"]))).encode()
            checked.append(("bash", example))
        else:
            assert is_watch_example(example)
            line = first_line_of_watch(example, env, cwd)
            check_nothing_ran(cwd)
            keys = re.search(r"'\{([a-z_, ]+)\}'", example).group(1).split(", ")
            assert json.loads(line) == {key: fields[key] for key in keys}
            assert line.isascii() and line.endswith(b"}\n")
            checked.append(("bash", example))
    assert len(checked) == 4 * 2 + 2 + 2 + 2


def test_read_loop_without_an_io_area_leaves_its_array_empty(target, shell_env):
    # As the documents say: the loop cannot see the exit status, but an empty
    # array tells that no snapshot was taken.
    env, cwd = shell_env
    loops = [e for e in ALL_EXAMPLES if is_read_loop_example(e)]
    assert loops
    for example in loops:
        code, out, err, dumped = run_shell("bash", example + dump_array(), env, cwd)
        assert code == 0 and out == b", signal %\n", example
        assert err == (b"quillostat: no IO area that may be read (Global\\QUILLO_IO: "
                       b"not there; QUILLO_IO: not there)\n"), err
        assert dumped.split(b"\0")[0] == b"0"
        check_nothing_ran(cwd)


def first_line_of_watch(example, env, cwd):
    """Starts a pipeline that never ends by itself, reads its first line of
    output and stops the whole pipeline."""
    process = subprocess.Popen(["bash", "-c", example], cwd=cwd, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    try:
        line = process.stdout.readline()
    finally:
        os.killpg(process.pid, signal.SIGTERM)
        process.communicate(timeout=PATIENCE)
    return line


# --- On a terminal ------------------------------------------------------------

# Terminals by the character set their locale gives: a UTF-8 one, and two
# that read bytes (the C locale's ASCII, Latin-9), to which 0x9B is CSI and
# 0x9D ... 0x9C a window title, so they get ASCII alone.
TERMINAL_LOCALES = {"C.UTF-8": True, "C": False, "en_US.ISO-8859-15": False}


@pytest.mark.native_only("a Windows console cannot be had under Wine's pipes")
@pytest.mark.parametrize("locale", TERMINAL_LOCALES)
@pytest.mark.parametrize("case", HOSTILE)
def test_terminal_output_holds_no_control_and_bash_reads_it_back(target, manager, tmp_path,
                                                                 shell_env, case, locale):
    name, status = HOSTILE[case]
    manager("--image", target.path(write_image(tmp_path, hostile_record(name, status))))
    locale_env = {"LC_ALL": locale, "LANG": locale}
    result = run_on_terminal(target, "quillostat", environment=locale_env)
    assert (result.returncode, result.stderr) == (0, b"")
    # Nothing a terminal acts on, but the line ends between the lines: no
    # C0 or C1 control, and for a terminal that reads bytes no byte past
    # ASCII at all (it reads 0x80-0x9F inside UTF-8 as C1 controls).
    if not TERMINAL_LOCALES[locale]:
        assert result.stdout.isascii(), result.stdout
    text = result.stdout.decode("utf-8")
    assert not re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", text)
    assert text.count("\n") == len(EDGE_FIELDS)
    # Pasted into bash on the same terminal, still the exact texts.
    env, cwd = shell_env
    code, _, err, dumped = run_shell("bash", text + dump_variables(), {**env, **locale_env},
                                     cwd)
    assert (code, err) == (0, b"")
    check_nothing_ran(cwd)
    assert values_of(dumped) == as_shell_text(expected_fields(name, status))
