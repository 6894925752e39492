"""quillostat writing to a terminal rather than to a file or a pipe: the
letters must arrive as they are, whatever the console's code page. Under Wine
a program whose standard output is a Unix terminal gets a console, which Wine
shows on that terminal in the terminal's charset; natively the terminal gets
the UTF-8 bytes themselves."""
import fcntl
import os
import re
import struct
import subprocess
import termios

import pytest

from helpers import PATIENCE, c_environment
from test_quillostat import EDGE_JSON_LINE, EDGE_KEY_VALUE, edge_manager  # noqa: F401

# A terminal that shows UTF-8, as Wine reads it from the locale.
UTF8_LOCALE = {"LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"}


def run_on_terminal(target, *args):
    """Runs quillostat with standard output on a new pseudo-terminal. Returns
    its exit code, everything the terminal received, and standard error."""
    main, side = os.openpty()
    # Wide enough that the Wine console wraps no line of a snapshot.
    fcntl.ioctl(side, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 1000, 0, 0))
    try:
        process = subprocess.Popen(
            target.argv("quillostat", *args), stdin=subprocess.DEVNULL,
            stdout=side, stderr=subprocess.PIPE, env=c_environment(UTF8_LOCALE))
    finally:
        os.close(side)
    shown = bytearray()
    try:
        while True:
            try:
                chunk = os.read(main, 65536)
            except OSError:  # EIO: nothing has the terminal open any more
                break
            if not chunk:
                break
            shown.extend(chunk)
    finally:
        os.close(main)
    err = process.stderr.read()
    return process.wait(PATIENCE), bytes(shown), err


def what_the_terminal_shows(received):
    """The text of what a terminal received: without its carriage returns
    (the terminal's own CR LF, and the Wine console's) and without the
    control sequences the Wine console puts around each write (hide and show
    the cursor, clear to the end of the line)."""
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", received).replace(b"\r", b"")


# Where the console took the UTF-8 bytes in its own code page (437 under
# Wine), "Verbunden \u00e4\u00f6\u00fc" showed as "Verbunden \u251c\u00f1\u251c...".
@pytest.mark.parametrize("args, expected", [
    ((), EDGE_KEY_VALUE),
    (("--json",), EDGE_JSON_LINE),
], ids=["key_value", "json"])
def test_terminal_shows_the_letters_beyond_ascii(target, edge_manager, args,  # noqa: F811
                                                 expected):
    code, received, err = run_on_terminal(target, *args)
    assert (code, err) == (0, b"")
    assert what_the_terminal_shows(received) == expected, received
