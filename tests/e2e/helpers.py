"""What the end-to-end cases share: starting the programs of one build, and
the checks of what they print that several files make. The fixtures that
hand these out are in conftest.py."""

import fcntl
import os
import pathlib
import pty
import re
import struct
import subprocess
import termios
import threading
import time

# A safety net for every wait, never a measure: a healthy run needs a small
# fraction of it, a hung program fails the case instead of the whole run.
# Programs under user-mode emulation may take a minute just to start (qemu
# 7.2; scripts/i386.sh), so their runs set a longer one
# (QUILLOU_E2E_PATIENCE, seconds).
PATIENCE = float(os.environ.get("QUILLOU_E2E_PATIENCE", "60"))


def wine(bitness):
    """The Wine that runs `bitness` ("win32", "win64") programs, as
    scripts/wine_env.sh names it for the run."""
    return os.environ["QUILLOU_WINE_" + bitness]


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def c_environment(extra=None):
    """The environment of every program started: the C locale unless a case
    says otherwise, and the Wine settings of the run."""
    keep = ["PATH", "HOME", "WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES",
            "ASAN_OPTIONS", "UBSAN_OPTIONS"]
    env = {name: os.environ[name] for name in keep if name in os.environ}
    env.update({"LC_ALL": "C", "LANG": "C"})
    env.update(extra or {})
    return env


class Target:
    def __init__(self, name, build_dir, sim_build_dir=None):
        self.name = name
        self.windows = name != "native"
        self.build_dir = pathlib.Path(build_dir).resolve()
        self.sim_build_dir = sim_build_dir and pathlib.Path(sim_build_dir).resolve()

    def argv(self, program, *args):
        """The command line that starts one of this build's programs."""
        if program == "quillosim" and self.sim_build_dir:
            return [wine("win64"), str(self.sim_build_dir / "quillosim.exe"), *args]
        if self.windows:
            return [wine(self.name), str(self.build_dir / f"{program}.exe"), *args]
        return [str(self.build_dir / program), *args]

    def cmd(self, *args):
        """The command line that starts Windows' command interpreter, cmd.exe.
        Where this build's programs run under emulation (a stand-in build is
        given beside them), it is the x86-64 one, as on 64-bit Windows, and
        only the programs it starts from this build are emulated."""
        return [wine("win64" if self.sim_build_dir else self.name), "cmd", *args]

    def path(self, path):
        """A file name as this build's programs spell it."""
        path = str(pathlib.Path(path).resolve())
        return "Z:" + path.replace("/", "\\") if self.windows else path

    def module(self, program):
        return f"{program}.exe" if self.windows else program

    def run(self, program, *args, input=b"", timeout=PATIENCE, env=None,
            prefix=(), **popen_kwargs):
        """Runs a program to its end with `input` on standard input."""
        popen_kwargs.setdefault("stdout", subprocess.PIPE)
        popen_kwargs.setdefault("stderr", subprocess.PIPE)
        return subprocess.run([*prefix, *self.argv(program, *args)], input=input,
                              timeout=timeout, env=c_environment(env),
                              **popen_kwargs)

    def start(self, program, *args, env=None, prefix=(), **popen_kwargs):
        return Process([*prefix, *self.argv(program, *args)],
                       env=c_environment(env), **popen_kwargs)


class Process:
    """A running program whose standard output and error are collected as
    they come, so a case can wait for a given text before it goes on."""

    def __init__(self, argv, **popen_kwargs):
        popen_kwargs.setdefault("stdin", subprocess.PIPE)
        self.popen = subprocess.Popen(argv, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, **popen_kwargs)
        self.out = bytearray()
        self.err = bytearray()
        self._changed = threading.Condition()
        self._readers = [
            threading.Thread(target=self._collect, args=(self.popen.stdout, self.out),
                             daemon=True),
            threading.Thread(target=self._collect, args=(self.popen.stderr, self.err),
                             daemon=True)]
        for reader in self._readers:
            reader.start()

    def _collect(self, stream, into):
        while True:
            chunk = stream.read1(65536)
            with self._changed:
                if chunk:
                    into.extend(chunk)
                self._changed.notify_all()
            if not chunk:
                return

    def wait_for_output(self, expected, timeout=PATIENCE):
        """Waits until standard output starts with `expected`, or fails."""
        self._wait_for(self.out, expected, timeout)

    def wait_for_error(self, expected, timeout=PATIENCE):
        """Waits until standard error starts with `expected`, or fails. The
        two streams are read by two threads, so what a program wrote to
        standard error before a line on standard output may still be on its
        way when that line has come."""
        self._wait_for(self.err, expected, timeout)

    def _wait_for(self, collected, expected, timeout):
        deadline = time.monotonic() + timeout
        with self._changed:
            while not collected.startswith(expected):
                if (len(collected) >= len(expected) or self.popen.poll() is not None
                        and not any(r.is_alive() for r in self._readers)):
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._changed.wait(min(left, 0.5))
            assert collected.startswith(expected), \
                f"waited for {expected!r}\n got {bytes(self.out)!r}\nerr {bytes(self.err)!r}"

    def write(self, data):
        self.popen.stdin.write(data)
        self.popen.stdin.flush()

    def finish(self, timeout=PATIENCE):
        """Closes standard input, waits for the end; returns the exit code."""
        if self.popen.stdin and not self.popen.stdin.closed:
            try:
                self.popen.stdin.close()
            except BrokenPipeError:
                pass
        try:
            code = self.popen.wait(timeout)
        finally:
            if self.popen.poll() is None:
                self.popen.kill()
                self.popen.wait()
            for reader in self._readers:
                reader.join(timeout)
        return code


class Manager:
    """A running stand-in manager (quillosim)."""

    def __init__(self, target, dump, args, prefix=()):
        self.dump = dump
        self.process = target.start("quillosim", *args, "--until-stdin-closes",
                                    "--dump", target.path(dump), prefix=prefix)
        self.process.wait_for_output(b"ready\n")
        self.stopped = None

    def stop(self):
        """Ends the manager and returns the record as it left it."""
        if self.stopped is None:
            code = self.process.finish()
            assert code == 0, f"quillosim: {bytes(self.process.err)!r}"
            self.stopped = self.dump.read_bytes()
        return self.stopped

    def signal(self, number):
        self.process.popen.send_signal(number)


def expect_session(result, out):
    """A session that printed `out`, nothing on standard error, and ended
    with exit code 0."""
    assert result.stderr == b""
    assert result.stdout == out
    assert result.returncode == 0


def expect_failure_text(target, stderr, *messages):
    """`stderr` is the three-line report of a console failure of quillou
    whose message is one of `messages` (each with its full stop): the module,
    an address of eight hexadecimal digits, the message, an empty line."""
    head = b"Exception EInOutError in Modul " + target.module("quillou").encode() + b" bei "
    message = b"|".join(re.escape(m) for m in messages)
    assert re.fullmatch(re.escape(head) + rb"[0-9A-F]{8}\.\r\n(" + message +
                        rb")\r\n\r\n", stderr), stderr


def expect_failure_report(target, result, *messages):
    """quillou ended with exit code 1 and the report of a console failure
    with one of `messages`."""
    assert result.returncode == 1, result
    expect_failure_text(target, result.stderr, *messages)


def run_on_terminal(target, program, *args, timeout=PATIENCE, environment=None,
                    columns=None):
    """Runs a program to its end with standard output on a pseudo terminal
    that passes bytes through unchanged (no LF to CR LF); returns what it
    wrote there as a CompletedProcess. `environment`: variables over the C
    locale's; `columns`: the terminal's width (a Wine console wraps lines at
    it)."""
    main, side = pty.openpty()
    attributes = termios.tcgetattr(side)
    attributes[1] &= ~termios.OPOST
    termios.tcsetattr(side, termios.TCSANOW, attributes)
    if columns is not None:
        fcntl.ioctl(side, termios.TIOCSWINSZ, struct.pack("HHHH", 25, columns, 0, 0))
    try:
        process = subprocess.Popen(target.argv(program, *args), stdin=subprocess.DEVNULL,
                                   stdout=side, stderr=subprocess.PIPE,
                                   env=c_environment(environment or {}))
    finally:
        os.close(side)
    out = bytearray()
    while True:
        try:
            chunk = os.read(main, 65536)
        except OSError:  # EIO: the program ended and the terminal is gone
            break
        if not chunk:
            break
        out.extend(chunk)
    os.close(main)
    _, err = process.communicate(timeout=timeout)
    return subprocess.CompletedProcess(process.args, process.returncode, bytes(out), err)
