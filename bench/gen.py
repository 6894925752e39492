#!/usr/bin/env python3
"""Inputs and expected outputs for the QuilloU benchmarks.

  gen.py stat N FILE             N STAT lines, then QUIT
  gen.py mixed N FILE            N mixed turns, then QUIT
  gen.py expand OUT0 OUT1 N FILE quillou's output for N STATs, built from its
                                 output for 0 STATs (OUT0) and 1 STAT (OUT1)
  gen.py c-array FILE INC        FILE's bytes as a C initializer for Bytes
"""
import sys

LONG = "x" * 150


def mixed_turn(i):
    # Every 200th turn waits for the manager's answer; the rest cycle through
    # the other kinds of line the loop takes.
    if i % 200 == 199:
        return ":QUERY %d" % i
    return [
        "STAT",
        "SET APN internet.quillo.de",
        "",
        "stat",
        "   ",
        "CONNECT",
        LONG,
        "Stat",
        "DISCONNECT",
        "\t",
    ][i % 10]


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    what = argv[1]
    if what == "stat":
        n = int(argv[2])
        write(argv[3], b"STAT\n" * n + b"QUIT\n")
    elif what == "mixed":
        n = int(argv[2])
        lines = [mixed_turn(i) for i in range(n)] + ["QUIT"]
        write(argv[3], ("\n".join(lines) + "\n").encode())
    elif what == "expand":
        out0 = open(argv[2], "rb").read()
        out1 = open(argv[3], "rb").read()
        n = int(argv[4])
        # OUT1 is OUT0 with one turn's bytes inserted after the first prompt.
        prompt = out0.index(b"> ") + 2
        block = out1[prompt:len(out1) - (len(out0) - prompt)]
        if out1 != out0[:prompt] + block + out0[prompt:]:
            sys.exit("expand: the 1-STAT output is not the 0-STAT output plus one turn")
        write(argv[5], out0[:prompt] + block * n + out0[prompt:])
    elif what == "c-array":
        data = open(argv[2], "rb").read()
        body = ",".join(str(b) for b in data)
        with open(argv[3], "w") as f:
            f.write("static const unsigned char Bytes[] = {%s};\n" % body)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
