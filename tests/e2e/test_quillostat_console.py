"""quillostat writing to a terminal rather than to a file or a pipe: the
letters must arrive as they are, whatever the console's code page. Under Wine
a program whose standard output is a Unix terminal gets a console, which Wine
shows on that terminal in the terminal's charset; natively the terminal gets
the UTF-8 bytes themselves."""
import re

import pytest

from helpers import run_on_terminal
from test_quillostat import EDGE_JSON_LINE, EDGE_KEY_VALUE, edge_manager  # noqa: F401

# A terminal that shows UTF-8, as Wine reads it from the locale.
UTF8_LOCALE = {"LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"}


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
    result = run_on_terminal(target, "quillostat", *args, environment=UTF8_LOCALE,
                             columns=1000)
    assert (result.returncode, result.stderr) == (0, b"")
    assert what_the_terminal_shows(result.stdout) == expected, result.stdout
