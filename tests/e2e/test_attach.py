"""Which IO area QuilloU attaches to, and with which access."""

import pytest

from helpers import NOBODY, expect_session
from record import (END, QUIT_TURN, READ_DENIED, WRITE_DENIED, edge_record, report,
                    startup, turn, write_image)

GLOBAL = "Global\\QUILLO_IO"


def test_no_io_area_gives_none_without_stat(target):
    result = target.run("quillou", "ignored-argument", input=b"stat\n:x\nquit\n")
    expect_session(result, startup(b"NONE") + turn(READ_DENIED) + turn(WRITE_DENIED) +
                   QUIT_TURN)


@pytest.mark.parametrize("name", [GLOBAL, "QUILLO_IO"], ids=["global", "local"])
def test_own_manager_gives_all_and_the_full_report(target, manager, tmp_path, name):
    manager("--name", name, "--image", target.path(write_image(tmp_path, edge_record())))
    result = target.run("quillou", input=b"STAT\nquit\n")
    expect_session(result, startup(b"ALL") + turn(report()) + QUIT_TURN)


def test_global_name_wins_over_local(target, manager, tmp_path):
    image = target.path(write_image(tmp_path, edge_record()))
    manager("--global", "--image", image, "--set", "NetworkName=GLOBAL")
    manager("--image", image, "--set", "NetworkName=LOCAL")
    result = target.run("quillou", input=b"stat\nquit\n")
    expect_session(result, startup(b"ALL") +
                   turn(report((b"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", b"GLOBAL"))) +
                   QUIT_TURN)


@pytest.mark.native_only("Wine maps a short section page-sized; Windows refuses it")
def test_short_section_is_skipped(target, manager, tmp_path):
    manager("--global", "--size", "100")
    manager("--image", target.path(write_image(tmp_path, edge_record())),
            "--set", "NetworkName=LOCAL")
    result = target.run("quillou", input=b"stat\nquit\n")
    expect_session(result, startup(b"ALL") +
                   turn(report((b"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", b"LOCAL"))) +
                   QUIT_TURN)


# The rights a manager grants others, and the mode QuilloU then gets. On POSIX
# QuilloU runs as another user than the manager: all access there means owning
# the object, so read-write access to a manager's object is WRITE.
GRANTS = [
    # grant, mode on Windows, mode on POSIX
    pytest.param("all", b"ALL", b"WRITE", id="all"),
    pytest.param("write", b"WRITE", b"WRITE", id="write", marks=pytest.mark.smoke),
    pytest.param("read", b"READ", b"READ", id="read", marks=pytest.mark.smoke),
    pytest.param("none", b"NONE", b"NONE", id="none"),
]


@pytest.mark.needs_root
@pytest.mark.parametrize("grant,windows_mode,posix_mode", GRANTS)
def test_mode_follows_the_managers_grant(target, manager, tmp_path, grant,
                                         windows_mode, posix_mode):
    mode = windows_mode if target.windows else posix_mode
    manager("--global", "--image", target.path(write_image(tmp_path, edge_record())),
            "--access", grant)
    result = target.run("quillou", input=b"stat\nconnect\nquit\n",
                        prefix=() if target.windows else NOBODY)
    stat = READ_DENIED if mode == b"NONE" else report()
    command = END if mode in (b"WRITE", b"ALL") else WRITE_DENIED
    expect_session(result, startup(mode) + turn(stat) + turn(command) + QUIT_TURN)


@pytest.mark.needs_root
def test_read_only_global_beats_writable_local(target, manager):
    manager("--global", "--access", "read")
    manager("--access", "all" if target.windows else "write")
    result = target.run("quillou", input=b"quit\n",
                        prefix=() if target.windows else NOBODY)
    expect_session(result, startup(b"READ") + QUIT_TURN)


@pytest.mark.native_only("any local user can create a POSIX object; not so a section")
@pytest.mark.needs_root
def test_object_of_another_ordinary_user_is_never_attached(target, manager):
    # Readable and writable by everyone, but planted by "nobody".
    manager("--global", "--access", "all", prefix=NOBODY)
    result = target.run("quillou", input=b"connect\nquit\n")
    expect_session(result, startup(b"NONE") + turn(WRITE_DENIED) + QUIT_TURN)
