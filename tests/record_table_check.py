"""Holds the Python tests' record layout (tests/e2e/record.py) against the
record table the programs are built with, as record_table_dump prints it:
the same fields in the same order, at the same offsets and widths, each
packed as its kind is stored, and the same areas a client may write.

Usage: record_table_check.py RECORD_TABLE_DUMP"""

import json
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "e2e"))
import record  # noqa: E402  (found through the path above)

# The struct format each kind is packed with; None for a text.
FORMATS = {"u8": "<B", "u16": "<H", "u32": "<I", "i16": "<h", "version": "<H",
           "text": None}


def main():
    table = json.loads(subprocess.run([sys.argv[1]], check=True,
                                      stdout=subprocess.PIPE).stdout)
    wanted = {name: (offset, size, FORMATS[kind])
              for name, (offset, size, kind) in table["fields"].items()}
    faults = []
    if table["size"] != record.SIZE:
        faults.append(f"SIZE is {record.SIZE}, the record {table['size']}")
    if list(record.FIELDS) != list(wanted):
        faults.append(f"FIELDS names {list(record.FIELDS)},\n"
                      f"  the record table {list(wanted)}")
    for name, layout in wanted.items():
        if name in record.FIELDS and record.FIELDS[name] != layout:
            faults.append(f"FIELDS[{name!r}] is {record.FIELDS[name]}, "
                          f"the record table says {layout}")
    writable = [range(offset, offset + size) for offset, size in table["writable"]]
    if record.WRITABLE != writable:
        faults.append(f"WRITABLE is {record.WRITABLE}, the record table's "
                      f"writable areas {writable}")
    for fault in faults:
        print("tests/e2e/record.py:", fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
