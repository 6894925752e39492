"""quillostat --live on a pseudo terminal, as a person starts it: the view
shows the network's name, and q ends it with exit code 0, the screen given
back. Under Wine the terminal is Wine's console shown on the pseudo terminal
(the console's own screen buffer, drawn through Wine's conhost). Without a
terminal --live is a usage error."""
import os
import pathlib
import pty
import re
import struct
import subprocess
import termios
import fcntl
import threading
import time

import pytest

from helpers import PATIENCE, c_environment
from test_quillostat import USAGE

TERMINAL = {"TERM": "xterm"}


class LiveTerminal:
    """A program with standard input and output on one pseudo terminal of
    80x24, what it writes there collected as it comes."""

    def __init__(self, target, *args):
        self.main, side = pty.openpty()
        fcntl.ioctl(side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        try:
            self.process = subprocess.Popen(
                target.argv("quillostat", *args), stdin=side, stdout=side,
                stderr=subprocess.PIPE, env=c_environment(TERMINAL),
                start_new_session=True)
        finally:
            os.close(side)
        self.out = bytearray()
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.main, 65536)
            except OSError:  # EIO: every program on the terminal has ended
                return
            if not chunk:
                return
            with self.lock:
                self.out.extend(chunk)

    def text(self):
        """What the terminal got, its control sequences and carriage returns
        taken out."""
        with self.lock:
            received = bytes(self.out)
        return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\r", b"",
                      received)

    def wait_for(self, expected):
        deadline = time.monotonic() + PATIENCE
        while expected not in self.text():
            assert time.monotonic() < deadline, (expected, bytes(self.out))
            time.sleep(0.1)

    def finish(self):
        code = self.process.wait(timeout=PATIENCE)
        err = self.process.stderr.read()
        self.reader.join(PATIENCE)
        os.close(self.main)
        return code, err


# The two ways README.md starts the view: every second, and four times one.
README_FORMS = ["quillostat --live", "quillostat --live 0.25"]


def test_readme_shows_the_forms_run_here():
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    for form in README_FORMS:
        assert "`%s`" % form in readme or "`%s`" % form.split(" ", 1)[1] in readme, form


@pytest.mark.parametrize("form", README_FORMS, ids=["every_second", "quarter_second"])
def test_live_shows_the_network_and_ends_on_q(target, manager, form):
    manager("--set", "NetworkName=Nordwind Mobil", "--set", "SignalPercent=84",
            "--set", "SignalDbm=-61")
    terminal = LiveTerminal(target, *form.split()[1:])
    try:
        terminal.wait_for(b"Nordwind Mobil")
        terminal.wait_for(b"-61 dBm  84%")
        os.write(terminal.main, b"q")
        code, err = terminal.finish()
    finally:
        if terminal.process.poll() is None:
            terminal.process.kill()
    assert (code, err) == (0, b"")
    if not target.windows:
        received = bytes(terminal.out)
        # The alternate screen and a hidden cursor at the start; both given
        # back at the end, in that order.
        assert received.startswith(b"\x1b[?1049h\x1b[?25l")
        assert received.endswith(b"\x1b[?25h\x1b[?1049l")


def test_live_without_a_terminal_is_a_usage_error(target):
    result = target.run("quillostat", "--live", env=TERMINAL)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr == (b"quillostat: --live needs a terminal, and "
                             b"standard output is none\n" + USAGE)
