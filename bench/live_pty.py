"""live_pty.py SECONDS COMMAND [ARG]...: runs COMMAND with its standard
streams on a pseudo terminal of 80x24 (TERM=xterm), reads and drops what it
draws, types q after SECONDS and waits for it. Exit code: COMMAND's. The
reading is this process's work, not the command's: its CPU time is not in
what a wrapper such as rusage_run measures of the command."""
import fcntl
import os
import pty
import select
import struct
import subprocess
import sys
import termios
import time

seconds = float(sys.argv[1])
main, side = pty.openpty()
fcntl.ioctl(side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
env = dict(os.environ, TERM="xterm")
process = subprocess.Popen(sys.argv[2:], stdin=side, stdout=side, stderr=side,
                           env=env, start_new_session=True)
os.close(side)
deadline = time.monotonic() + seconds
typed = False
while True:
    if not typed and time.monotonic() >= deadline:
        os.write(main, b"q")
        typed = True
    try:
        ready, _, _ = select.select([main], [], [], 0.5)
        if ready and not os.read(main, 65536):
            break
    except OSError:  # EIO: the command has ended
        break
os.close(main)
sys.exit(process.wait())
