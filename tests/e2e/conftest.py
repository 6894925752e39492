"""The real programs of one build, run as separate processes over real shared
memory, every output byte and the record compared.

The suite runs for one target per pytest run, named with --target: `native`
(the POSIX build) or `win32` / `win64` (the Windows build under Wine). It
must run inside the private environment that run_suite.sh makes (a /dev/shm of
its own, a WINEPREFIX and wineserver of its own): the IO area's names are
fixed, and a test must never meet, change or remove a manager it did not
start. conftest refuses to run anywhere else.
"""

import hashlib
import os
import pathlib
import subprocess

import pytest

from helpers import Manager, Target


def pytest_addoption(parser):
    parser.addoption("--target", choices=["native", "win32", "win64"],
                     default="native", help="the build whose programs run")
    parser.addoption("--build-dir", default=None,
                     help="that build's directory (default build/TARGET)")
    parser.addoption("--sim-build-dir", default=None,
                     help="a win64 build whose quillosim.exe stands in for the "
                          "target's own (under 64-bit Wine); for 32-bit programs "
                          "under emulation, where only they need the emulator")
    parser.addoption("--shard", default=None, metavar="K/N",
                     help="run only every Nth selected case, from the Kth "
                          "(counting from 0): N runs side by side share a suite")
    parser.addoption("--results", default=None, metavar="DIR",
                     help="write each case's outcome and report to its own file "
                          "in DIR (result_key), for CTest to show case by case; "
                          "failed cases then do not fail the run")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "needs_root: runs a process as another user (uid 65534)")
    config.addinivalue_line(
        "markers", "native_only(why): the case does not exist on Windows")
    config.addinivalue_line(
        "markers", "windows_only(why): the case does not exist on POSIX")
    if config.getoption("--shard"):
        config.pluginmanager.register(_Shard(), "quillou-shard")
    if config.getoption("--results") and not config.option.collectonly:
        config.pluginmanager.register(
            _Results(config.rootpath, config.getoption("--results")), "quillou-results")
    config.addinivalue_line(
        "markers", "smoke: one of the few cases that also run the shipped 32-bit "
                   "programs where they can only run under emulation")


def pytest_collection_modifyitems(config, items):
    # A case that does not exist on this target is not collected at all, so a
    # run's list of cases is the list that must pass there.
    windows = config.getoption("--target") != "native"
    unwanted = "native_only" if windows else "windows_only"
    kept = [item for item in items if item.get_closest_marker(unwanted) is None]
    if len(kept) != len(items):
        config.hook.pytest_deselected(
            items=[item for item in items if item not in kept])
        items[:] = kept


class _Shard:
    """Keeps every Nth case once every other selection (-m, -k) is made."""

    @pytest.hookimpl(trylast=True)
    def pytest_collection_modifyitems(self, config, items):
        index, count = (int(part) for part in config.getoption("--shard").split("/"))
        kept = items[index::count]
        config.hook.pytest_deselected(items=[item for item in items if item not in kept])
        items[:] = kept


HERE = pathlib.Path(__file__).resolve().parent


def result_key(rootpath, nodeid):
    """The name of a case's result file: tests/e2e/CMakeLists.txt derives the
    same from the case as pytest lists it from this folder (file::name).
    pytest's own node ids start where it puts its root, which depends on the
    arguments, so the file is taken relative to this folder."""
    file, name = nodeid.split("::", 1)
    case = f"{(rootpath / file).resolve().relative_to(HERE).as_posix()}::{name}"
    return hashlib.sha1(case.encode()).hexdigest()[:16]


class _Results:
    """One file per case: its outcome on the first line (passed, failed or
    skipped), then what pytest would print about it. A case fails if any of
    its phases failed, and is skipped only if it was skipped and nothing of it
    failed. The run then ends with 0 when every case ran, failed or not, and
    tests/e2e/case_result.sh reads each case's file as its own CTest entry."""

    def __init__(self, rootpath, directory):
        self.rootpath = rootpath
        self.directory = pathlib.Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        for stale in self.directory.iterdir():
            stale.unlink()
        self.outcomes = {}
        self.texts = {}
        self.expected = []

    @pytest.hookimpl(trylast=True)
    def pytest_collection_modifyitems(self, items):
        self.expected = [item.nodeid for item in items]

    def pytest_runtest_logreport(self, report):
        outcome = self.outcomes.get(report.nodeid, "passed")
        if report.failed:
            outcome = "failed"
        elif report.skipped and outcome == "passed":
            outcome = "skipped"
        self.outcomes[report.nodeid] = outcome
        text = []
        if report.failed or report.skipped:
            if report.skipped and isinstance(report.longrepr, tuple):
                text.append(f"SKIPPED: {report.longrepr[2]}")
            else:
                text.append(f"{report.when}: {report.longreprtext}")
            text.extend(f"----- {title}\n{content}" for title, content in report.sections)
        self.texts.setdefault(report.nodeid, []).extend(text)

    def pytest_runtest_logfinish(self, nodeid):
        body = "\n".join(self.texts.pop(nodeid, []))
        path = self.directory / result_key(self.rootpath, nodeid)
        path.write_text(f"{self.outcomes.pop(nodeid, 'failed')}\n{nodeid}\n{body}\n",
                        errors="replace")

    @pytest.hookimpl(trylast=True)
    def pytest_sessionfinish(self, session, exitstatus):
        missing = [nodeid for nodeid in self.expected
                   if not (self.directory / result_key(self.rootpath, nodeid)).exists()]
        if missing:
            print(f"\nno result for {len(missing)} case(s): {missing[:3]}")
            session.exitstatus = 1
        elif session.exitstatus in (pytest.ExitCode.OK, pytest.ExitCode.TESTS_FAILED):
            session.exitstatus = 0


def pytest_sessionstart(session):
    if session.config.option.collectonly:
        return
    token = os.environ.get("QUILLOU_E2E_PRIVATE")
    if session.config.getoption("--target") == "native":
        private = token and (pathlib.Path("/dev/shm") / f".quillou-e2e-{token}").exists()
    else:
        private = token and os.environ.get("WINEPREFIX", "").endswith("/e2e-wineprefix")
    if not private:
        pytest.exit("the end-to-end suite runs only inside tests/e2e/run_suite.sh "
                    "(a private /dev/shm, a WINEPREFIX of its own)", returncode=2)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed and call.when == "call":
        said = wineserver_said(item)
        if said:
            report.sections.append(("wineserver", said.decode(errors="replace")))
    # On CI every case must run: a skip there means a missing tool or right,
    # which would leave a case silently untested.
    if os.environ.get("CI") == "true" and report.skipped and not hasattr(report, "wasxfail"):
        report.outcome = "failed"
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else report.longrepr
        report.longrepr = f"skipped on CI, where every case must run: {reason}"


def pytest_sessionfinish(session, exitstatus):
    # A run whose every case was skipped tells CTest so (SKIP_RETURN_CODE),
    # instead of passing.
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None or exitstatus != 0 or session.config.getoption("--results"):
        return
    stats = reporter.stats
    if stats.get("skipped") and not stats.get("passed") and not stats.get("failed"):
        session.exitstatus = 77


def real_root():
    # Inside a user namespace the suite is root too, but cannot become uid
    # 65534; run_suite.sh says which it is.
    return os.environ.get("QUILLOU_E2E_REAL_ROOT") == "1"


@pytest.fixture(autouse=True)
def _needs_root(request, target):
    # Only POSIX runs take another user; on Windows these cases need no one.
    if (request.node.get_closest_marker("needs_root") and not target.windows
            and not real_root()):
        pytest.skip("needs root, to run a process as another user")


@pytest.fixture(autouse=True)
def fresh_shm():
    """Every case starts with an empty /dev/shm of its own (in the run's
    namespace; a Windows run of an ordinary user has none and needs none)."""
    if os.environ.get("QUILLOU_E2E_NAMESPACE") != "1":
        yield None
        return
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "quillou-e2e",
                    "/dev/shm"], check=True)
    yield pathlib.Path("/dev/shm")
    subprocess.run(["umount", "/dev/shm"], check=True)


WINESERVER_LOG = pathlib.Path(os.environ.get("WINEPREFIX", "/nonexistent")) / "wineserver.log"


@pytest.fixture(autouse=True)
def _wineserver_log_mark(request, target):
    # Where the run's wineserver log stood when the case began (see
    # pytest_runtest_makereport).
    if target.windows and WINESERVER_LOG.is_file():
        request.node.wineserver_log_start = WINESERVER_LOG.stat().st_size
    yield


def wineserver_said(item):
    """What the run's wineserver wrote (scripts/wine_env.sh keeps it in
    $WINEPREFIX/wineserver.log) since the case began. When Wine ends a program
    over a "Protocol error", the program exits 0 or 1 having printed nothing,
    and that line is the only trace of why."""
    start = getattr(item, "wineserver_log_start", None)
    if start is None:
        return b""
    with WINESERVER_LOG.open("rb") as log:
        log.seek(start)
        return log.read()


@pytest.fixture(scope="session")
def target(request):
    name = request.config.getoption("--target")
    build_dir = request.config.getoption("--build-dir") or f"build/{name}"
    return Target(name, build_dir, request.config.getoption("--sim-build-dir"))


@pytest.fixture
def manager(target, tmp_path):
    """manager(*quillosim_args, prefix=()) starts a stand-in manager."""
    started = []

    def start(*args, prefix=()):
        started.append(Manager(target, tmp_path / f"record-{len(started)}.bin",
                               [str(a) for a in args], prefix=prefix))
        return started[-1]

    yield start
    for each in reversed(started):
        if each.stopped is None:
            each.process.finish()
