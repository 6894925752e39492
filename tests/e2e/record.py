"""The IO area's layout, records with an edge value in every field, and the
console text QuilloU prints for them."""

import pathlib
import re
import struct


def _project_version():
    # project() in the top CMakeLists.txt is the one place of the version.
    text = (pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    found = re.search(r"^project\(QuilloU VERSION ([0-9.]+)", text, re.M)
    assert found, "CMakeLists.txt: project() names no version"
    return found.group(1).encode()


# The version the programs print, as bytes.
VERSION = _project_version()

SIZE = 984

# name: (offset, size, struct format or None for text)
FIELDS = {
    "StructLength": (0, 4, "<I"),
    "StructVersion": (4, 2, "<H"),
    "ProgramVersion": (6, 2, "<H"),
    "CommandText": (20, 100, None),
    "ProcessCounter": (120, 4, "<I"),
    "DataVolumeTotal": (124, 4, "<I"),
    "OnlineTimeTotal": (128, 4, "<I"),
    "OnlineTimeCurrent": (132, 4, "<I"),
    "OfflineTime": (136, 4, "<I"),
    "UpSpeed": (140, 4, "<I"),
    "DownSpeed": (144, 4, "<I"),
    "NetworkModeCode": (148, 1, "<B"),
    "SignalRaw": (149, 1, "<B"),
    "SignalPercent": (150, 1, "<B"),
    "SignalDbm": (152, 2, "<h"),
    "NetworkName": (154, 32, None),
    "Plmn": (186, 7, None),
    "Lac": (193, 5, None),
    "CellId": (198, 5, None),
    "StatusMessage": (203, 65, None),
    "MiniMessage": (268, 49, None),
    "ErrorMessage": (317, 33, None),
    "AnswerText": (384, 600, None),
}

# The only bytes QuilloU may ever write.
WRITABLE = [range(20, 120), range(384, 984)]


def writable(offset):
    return any(offset in area for area in WRITABLE)


def set_field(record, name, value):
    """Sets one field of a bytearray record; a text gets a zero byte after
    it when it is shorter than its field."""
    offset, size, form = FIELDS[name]
    if form is not None:
        record[offset:offset + size] = struct.pack(form, value)
        return
    assert len(value) <= size, name
    record[offset:offset + len(value)] = value
    if len(value) < size:
        record[offset + len(value)] = 0


def edge_record():
    """A record with an edge value in every field (and 0x5A in the bytes no
    field covers); EDGE_REPORT is what STAT prints for it."""
    record = bytearray(b"\x5A" * SIZE)
    for name, value in [
            ("StructLength", 1000), ("StructVersion", 7), ("ProgramVersion", 0x000C),
            ("ProcessCounter", 0x80000001), ("DataVolumeTotal", 0xFFFFFFFF),
            ("OnlineTimeTotal", 0), ("OnlineTimeCurrent", 59), ("OfflineTime", 3600),
            ("UpSpeed", 500), ("DownSpeed", 0xFFFFFFFF), ("NetworkModeCode", 3),
            ("SignalRaw", 200), ("SignalPercent", 100), ("SignalDbm", -75),
            # Fills its field: no zero byte, the next field right behind it.
            ("NetworkName", b"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"),
            ("Plmn", b"26202"), ("Lac", b""), ("CellId", b"12345"),
            ("StatusMessage", b"Verbunden \xe4\xf6\xfc"), ("MiniMessage", b""),
            ("ErrorMessage", b"E 42")]:
        set_field(record, name, value)
    return bytes(record)


EDGE_REPORT = [
    b"Laenge der Struktur: 1000",
    b"Strukturversion    : 7",
    b"Programmversion    : 0.12",
    b"Prozesszaehler     : 2147483649",
    b"",
    b"Summiertes Datenvolumen: 4294967295 kBytes",
    b"Summierte Onlinezeit   : 0 Minuten",
    b"",
    b"Aktuelle Onlinezeit        : 59 Sekunden",
    b"Aktuelle/Letzte Offlinezeit: 3600 Sekunden",
    b"",
    b"Upspeed  : 0.5 kBytes/s",
    b"Downspeed: 4294967.295 kBytes/s",
    b"",
    b"Betriebsart  : 3 (unknown)",
    b"Signalstaerke: 200 = 100% = -75 DBM",
    b"",
    b"Netzname: ABCDEFGHIJKLMNOPQRSTUVWXYZ012345",
    b"PLMN    : 26202",
    b"LAC     : ",
    b"Cell-ID : 12345",
    b"",
    b"Meldung      : Verbunden \xe4\xf6\xfc",
    b"Mini-Meldung : ",
    b"Fehlermeldung: E 42",
]


def write_image(directory, data, name="record.img"):
    """Writes record bytes for quillosim --image; returns the file's path."""
    path = directory / name
    path.write_bytes(data)
    return path


# --- Console text ---------------------------------------------------------------

END = b"\r\n"
PROMPT = b"> "


def lines(*texts):
    return b"".join(text + END for text in texts)


def startup(mode):
    """What QuilloU prints before its first prompt with this access mode."""
    text = lines(b"QuilloU " + VERSION + b"c [interoperability release (19.07.2008)]",
                 b"Free console client for the Quillo connection manager; no warranty.",
                 b"", b"", b"Access Mode: " + mode, b"", b"Commands available:",
                 b"  QUIT - close application")
    if mode != b"NONE":
        text += lines(b"  STAT - print connection statistics")
    return text + END


def report(*replacements):
    """The edge report, with (old, new) byte replacements applied."""
    text = lines(*EDGE_REPORT)
    for old, new in replacements:
        assert old in text, old
        text = text.replace(old, new, 1)
    return text


QUIT_TURN = PROMPT + END + END
# A plain command's turn: the line end after reading, its empty answer, the
# line end after the command.
COMMAND_TURN = PROMPT + END + END + END
READ_DENIED = lines(b"The execution has been denied.", b"You do not have READ access.")
WRITE_DENIED = lines(b"The execution has been denied.", b"You do not have WRITE access.")
READ_ERROR = lines(b"An error has occurred.", b"Probably you do not have READ access.")
WRITE_ERROR = lines(b"An error has occurred.", b"Probably you do not have WRITE access.")
TOO_LONG = lines(b"The execution has been denied.",
                 b"The command is longer than 99 characters.")


def turn(output):
    """One turn of the loop for a non-blank line: prompt, the line end after
    reading, what the line printed, the line end after it."""
    return PROMPT + END + output + END
