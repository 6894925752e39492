"""Commands passed to the manager, and its answers."""

import subprocess
import time

import pytest

from helpers import PATIENCE, c_environment, expect_session
from record import (END, PROMPT, QUIT_TURN, TOO_LONG, edge_record, report, startup, turn,
                    write_image, writable)


def test_colon_command_waits_for_a_late_answer(target, manager):
    manager("--answer", "late answer", "--answer-delay", "350")
    result = target.run("quillou", input=b":status\nquit\n")
    expect_session(result, startup(b"ALL") + turn(b"late answer" + END) + QUIT_TURN)


def test_echoed_answers_match_their_commands(target, manager):
    manager()  # answers each ':' command with its own text
    result = target.run("quillou", input=b":one\n:two\n:two\nquit\n")
    expect_session(result, startup(b"ALL") + turn(b":one" + END) +
                   turn(b":two" + END) * 2 + QUIT_TURN)


def test_answer_without_zero_byte_is_printed_whole(target, manager, tmp_path):
    answer = b"A" + b"x" * 598 + b"Z"
    path = tmp_path / "answer.bin"
    path.write_bytes(answer)
    manager("--answer-file", target.path(path))
    result = target.run("quillou", input=b":long\nquit\n")
    expect_session(result, startup(b"ALL") + turn(answer + END) + QUIT_TURN)


# An answer the manager writes front to back, a byte every 2 ms: far longer
# to write than the tools' 100 ms between polls, so one that prints the
# answer when its first byte lands prints a part of it.
SLOW_ANSWER = b" ".join(b"part%02d" % i for i in range(16))


@pytest.mark.parametrize("program,args,typed,printed", [
    ("quillou", (), b":status\nquit\n",
     startup(b"ALL") + turn(SLOW_ANSWER + END) + QUIT_TURN),
    ("quillostat", ("--send", ":status"), b"", SLOW_ANSWER + b"\n"),
])
def test_answer_written_front_to_back_is_printed_whole(target, manager, program, args,
                                                       typed, printed):
    manager("--answer", SLOW_ANSWER.decode(), "--answer-byte-delay", "2")
    result = target.run(program, *args, input=typed)
    expect_session(result, printed)


def test_nothing_outside_command_and_answer_is_ever_written(target, manager):
    area = manager("--fill", "165")
    typed = b"stat\n"
    for length in (1, 98, 99, 100, 10000):
        typed += b"c" * length + b"\nstat\n"
    typed += b":answer me\nstat\n:" + b"q" * 98 + b"\nquit\n"
    result = target.run("quillou", input=typed)
    assert result.returncode == 0 and result.stderr == b""
    assert result.stdout.count(b">") == 15
    assert result.stdout.count(TOO_LONG) == 2
    assert END + b":answer me" + END in result.stdout
    record = area.stop()
    assert len(record) == 984
    changed = [offset for offset in range(984)
               if not writable(offset) and record[offset] != 165]
    assert changed == []
    # The last command and its zero byte; the 99-byte command's last byte
    # behind it.
    assert record[20:120] == b":" + b"q" * 98 + b"\0"


def test_output_before_an_unanswered_command_is_in_the_file_while_it_waits(
        target, manager, tmp_path):
    # `printf 'STAT\n:status\nQUIT\n' | timeout 10 quillou > stat.txt`: the
    # time limit ends QuilloU while it waits, so the report must be in the
    # file by then, not held back in QuilloU.
    manager("--image", target.path(write_image(tmp_path, edge_record())), "--no-answer")
    expected = startup(b"ALL") + turn(report()) + PROMPT + END
    out_path = tmp_path / "stat.txt"
    with open(out_path, "wb") as out:
        quillou = subprocess.Popen(target.argv("quillou"), stdin=subprocess.PIPE,
                                   stdout=out, stderr=subprocess.DEVNULL,
                                   env=c_environment())
    try:
        quillou.stdin.write(b"STAT\n:status\nQUIT\n")
        quillou.stdin.close()
        deadline = time.monotonic() + PATIENCE
        while out_path.read_bytes() != expected and time.monotonic() < deadline:
            assert quillou.poll() is None, "QuilloU ended without an answer"
            time.sleep(0.05)
        assert out_path.read_bytes() == expected
        assert quillou.poll() is None, "QuilloU did not wait for the answer"
    finally:
        quillou.kill()
        quillou.wait()
