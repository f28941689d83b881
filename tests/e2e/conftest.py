"""Shared fixtures for the black-box tests of the korvo-cast binary.

The whole suite runs inside a private network namespace (tests/netns/run):
198.51.100.1 is "this computer", 198.51.100.2 "the screens"; nothing leaves
the machine.
"""
import glob
import os
import pathlib
import shlex
import shutil
import subprocess
import tempfile

import pytest

from media_files import make_media

ROOT = pathlib.Path(__file__).resolve().parents[2]
THIS_HOST = "198.51.100.1"
SCREEN_HOST = "198.51.100.2"
# Sanitizer builds run several times slower, and ./dev says by how much. Only
# the slack above a duration a test expects grows with it: lower limits and
# the durations themselves stay exact.
SLOWDOWN = float(os.environ.get("KC_TEST_SLOWDOWN", "1"))


def slack(seconds):
    return seconds * SLOWDOWN


# A sanitizer's runtime needs descriptors of its own: it probes memory through
# a pipe before it trusts an object's type, and writes its reports to files. In
# a process whose descriptor table a test fills on purpose it reports objects
# as corrupt that are not, and can no longer write what it found; such tests
# run against the plain build only.
needs_plain_build = pytest.mark.skipif(os.environ.get("KC_SANITIZED") == "1",
                                       reason="fills the descriptor table, which the sanitizer runtime needs")


def pytest_addoption(parser):
    parser.addoption("--korvo", default=str(ROOT / "build" / "release" / "korvo-cast"),
                     help="path of the korvo-cast binary under test")
    parser.addoption("--korvo-prefix", default="",
                     help="command that runs the binary and the test tools beside it, such as "
                          "/usr/lib/wine/wine64 for the Windows build (inside tests/wine/run)")


def pytest_configure(config):
    config.addinivalue_line("markers", "posix_only(reason): needs what only Linux offers; "
                                       "skipped when the program runs through --korvo-prefix")
    config.addinivalue_line("markers", "not_under_wine(reason): Windows has it, Wine does not show it; "
                                       "skipped when the program runs through --korvo-prefix")
    prefix = shlex.split(config.getoption("korvo_prefix"))
    if not prefix:
        return
    # The tests run the program and the tools beside it by path: each gets a
    # script of that name that runs it through the prefix, in a folder of
    # their own, which then stands in for the binary's folder.
    korvo = os.path.abspath(config.getoption("--korvo"))
    folder = tempfile.mkdtemp(prefix="korvo-prefixed-")
    config._korvo_prefixed = folder
    beside = glob.glob(os.path.join(os.path.dirname(korvo), "tool_*.exe"))
    for program in [korvo, *beside]:
        name = os.path.basename(program).removesuffix(".exe")
        script = os.path.join(folder, name)
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexec " + shlex.join([*prefix, program]) + ' "$@"\n')
        os.chmod(script, 0o755)
    config.option.korvo = os.path.join(folder, os.path.basename(korvo).removesuffix(".exe"))
    # yt-dlp.exe for the resolve tests (fakes/ytdlp.py).
    fake_ytdlp = os.path.join(os.path.dirname(korvo), "tool_resolve_fake_ytdlp.exe")
    if os.path.exists(fake_ytdlp):
        os.environ["KC_FAKE_YTDLP_EXE"] = fake_ytdlp


def pytest_unconfigure(config):
    folder = getattr(config, "_korvo_prefixed", None)
    if folder:
        shutil.rmtree(folder, ignore_errors=True)


def pytest_collection_modifyitems(config, items):
    if not config.getoption("korvo_prefix"):
        return
    for item in items:
        for name, says in (("posix_only", "POSIX only: "), ("not_under_wine", "not under Wine: ")):
            mark = item.get_closest_marker(name)
            if mark:
                reason = mark.kwargs.get("reason") or (mark.args[0] if mark.args else "")
                item.add_marker(pytest.mark.skip(reason=says + reason))


@pytest.fixture(scope="session")
def korvo(request):
    path = request.config.getoption("--korvo")
    if not os.path.exists(path):
        pytest.fail(f"korvo-cast binary not found at {path}")
    return path


@pytest.fixture(scope="session")
def test_media(tmp_path_factory):
    """The media files of media_files.py, made once per run."""
    if not (shutil.which("ffmpeg") and shutil.which("ffprobe")):
        pytest.skip("needs ffmpeg and ffprobe (Debian's ffmpeg package)")
    return make_media(tmp_path_factory.mktemp("media"))


@pytest.fixture(scope="session")
def in_netns():
    """Tests that multicast or talk to a LAN address must run in the namespace."""
    if os.environ.get("KC_IN_NETNS") != "1":
        pytest.skip("needs the private network namespace (run through tests/netns/run)")
    return True


class Run:
    def __init__(self, proc, stdout, stderr):
        self.code = proc.returncode
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return f"Run(code={self.code}, stdout={self.stdout!r}, stderr={self.stderr!r})"


@pytest.fixture
def run(korvo):
    """run(*args, timeout=30, env=None) -> Run with text stdout/stderr."""
    def _run(*args, timeout=30, env=None, cwd=None):
        e = dict(os.environ)
        if env:
            e.update(env)
        proc = subprocess.run([korvo, *args], capture_output=True, timeout=timeout,
                              env=e, cwd=cwd, stdin=subprocess.DEVNULL)
        return Run(proc, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace"))
    return _run


# What the program holds besides the bodies a memory test sends it; sanitizers
# keep shadow memory and freed blocks besides.
BASE_KIB = (40 if os.environ.get("KC_SANITIZED") != "1" else 400) << 10


class MeasuredRun(Run):
    def __init__(self, code, stdout, stderr, peak_kib):
        self.code, self.stdout, self.stderr, self.peak_kib = code, stdout, stderr, peak_kib

    def __repr__(self):
        return f"MeasuredRun(code={self.code}, peak={self.peak_kib} KiB, stderr={self.stderr!r})"


# Starts the program from a fresh small interpreter and reports its peak
# resident memory: the kernel counts a child's peak from its fork on, so one
# forked from the test process would start at the test process's size.
_MEASURE = """
import os, sys
pid = os.posix_spawn(sys.argv[2], sys.argv[2:], os.environ)
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(str(usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status) & 0xff)
"""


@pytest.fixture
def run_measured(korvo, tmp_path):
    """Like run, also giving the program's peak resident memory in KiB."""
    def _run(*args, timeout=60, env=None):
        e = dict(os.environ)
        if env:
            e.update(env)
        peak = tmp_path / "peak"
        proc = subprocess.run(["/usr/bin/python3", "-c", _MEASURE, str(peak), korvo, *args], capture_output=True,
                              timeout=timeout, env=e, stdin=subprocess.DEVNULL)
        return MeasuredRun(proc.returncode, proc.stdout.decode("utf-8", "replace"),
                           proc.stderr.decode("utf-8", "replace"), int(peak.read_text()))
    return _run


class Playing:
    """A play that keeps running; its first lines already read."""

    def __init__(self, korvo, args, stderr=subprocess.PIPE, env=None):
        self.proc = subprocess.Popen([korvo, "play", *args], stdout=subprocess.PIPE, stderr=stderr,
                                     stdin=subprocess.DEVNULL, env=env)

    def lines(self, n):
        out = [self.proc.stdout.readline().decode() for _ in range(n)]
        if not out[-1] and self.proc.poll() is not None:
            raise AssertionError(f"play ended: {out} {self.proc.stderr.read().decode() if self.proc.stderr else ''}")
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


@pytest.fixture
def play(korvo):
    started = []

    def start(*args, stderr=subprocess.PIPE, env=None):
        p = Playing(korvo, [str(a) for a in args], stderr, env)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()
