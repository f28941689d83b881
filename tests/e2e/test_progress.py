"""The discovery progress line: shown on standard error only when that is a
terminal (a pseudo-terminal here), redrawn in place while discovery runs,
erased before anything else is printed; standard output never changes."""
import fcntl
import os
import re
import select
import struct
import subprocess
import tempfile
import termios
import time

import pytest

from conftest import SCREEN_HOST
from fakes.mdns_services import MdnsServices
from fakes.renderer import FakeRenderer
from fakes.ssdp_responder import SsdpResponder, ssdp_answer
from fakes.web import WebServer

FRAME = re.compile(rb"Looking for screens\.\.\. (\d+s left|finishing), (\d+) answered so far")


class TtyRun:
    def __init__(self, code, stdout, tty, chunks):
        self.code, self.stdout, self.tty, self.chunks = code, stdout, tty, chunks

    def frames(self):
        return [(left.decode(), int(n)) for left, n in FRAME.findall(self.tty)]

    def screen(self):
        """The terminal's lines as a person sees them at the end."""
        lines = []
        for raw in self.tty.decode().split("\n"):
            line = []
            col = 0
            for ch in raw:
                if ch == "\r":
                    col = 0
                    continue
                if col < len(line):
                    line[col] = ch
                else:
                    line.append(ch)
                col += 1
            lines.append("".join(line))
        return lines


def run_on_tty(korvo, *args, columns=100, timeout=60):
    """Runs korvo-cast with a pseudo-terminal as standard error and a pipe as
    standard output; collects what reaches the terminal, with arrival times."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    started = time.monotonic()
    proc = subprocess.Popen([korvo, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    chunks = []
    try:
        while True:
            ready, _, _ = select.select([master], [], [], timeout)
            assert ready, "the terminal went quiet without the program ending"
            try:
                data = os.read(master, 4096)
            except OSError:  # EIO: every copy of the terminal's other side is closed
                break
            if not data:
                break
            chunks.append((time.monotonic() - started, data))
        stdout = proc.stdout.read()
        proc.wait(timeout)
    finally:
        os.close(master)
        proc.stdout.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return TtyRun(proc.returncode, stdout.decode(), b"".join(d for _, d in chunks), chunks)


@pytest.fixture(scope="module")
def network(in_netns):
    tv = FakeRenderer(name="Bedroom TV", host=SCREEN_HOST)
    with tv, MdnsServices() as mdns:
        mdns.add("_googlecast._tcp.local.", "tv-1", 8009, {"fn": "Living Room TV", "md": "Chromecast"})
        mdns.add("_airplay._tcp.local.", "Kitchen", 7000, {"model": "AppleTV6,2"})
        mdns.register()
        time.sleep(1.2)  # zeroconf multicasts a record at most once a second
        with SsdpResponder(answers=[ssdp_answer(tv.description_url)]):
            yield tv


@pytest.mark.posix_only("a pseudo-terminal stands in for the console")
def test_devices_on_a_terminal(korvo, run, network):
    piped = run("devices", "--secs", "1")
    assert piped.stderr == "", "not a terminal: nothing on standard error"
    assert len(piped.stdout.splitlines()) == 3

    got = run_on_tty(korvo, "devices", "--secs", "1")
    assert got.code == 0
    assert got.stdout == piped.stdout, "standard output does not change"
    frames = got.frames()
    assert frames[0][0] == "2s left", "two windows of one second"
    assert frames[-1][1] == 3, "the renderer, the Cast screen and the AirPlay receiver"
    counts = [n for _, n in frames]
    assert counts == sorted(counts)
    lefts = [int(t[:-6]) for t, _ in frames if t != "finishing"]
    assert lefts == sorted(lefts, reverse=True)
    # Drawn while discovery runs, not all at the end.
    assert got.chunks[0][0] < got.chunks[-1][0] - 1
    # Only carriage returns and spaces move the line; the last write blanks it
    # and leaves the cursor at its start.
    assert b"\x1b" not in got.tty and b"\n" not in got.tty
    assert re.fullmatch(rb"\r +\r", got.tty[got.tty.rindex(b"\r", 0, -1):])
    assert got.screen() == [" " * len(got.screen()[0])]


@pytest.mark.posix_only("a pseudo-terminal stands in for the console")
def test_a_slow_description_keeps_the_line_up_past_the_windows(korvo, network):
    # A TV that takes its time to hand over its description: the listening
    # windows are over, but discovery is not.
    def slow(_handler):
        time.sleep(2.5)
        return (200, {"Content-Type": "text/xml"},
                '<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
                "<friendlyName>Slow TV</friendlyName></device></root>")

    with WebServer({"/dd.xml": slow}, host=SCREEN_HOST) as srv, \
            SsdpResponder(answers=[ssdp_answer(srv.url("/dd.xml"))]):
        got = run_on_tty(korvo, "devices", "--secs", "1")
    assert got.code == 0 and "Slow TV" in got.stdout
    assert ("finishing", 4) in got.frames()
    assert got.screen() == [" " * len(got.screen()[0])]


@pytest.mark.posix_only("a pseudo-terminal stands in for the console")
def test_a_narrow_terminal_gets_a_cut_line(korvo, network):
    got = run_on_tty(korvo, "devices", "--secs", "0", columns=30)
    assert got.code == 0
    for segment in got.tty.split(b"\r"):
        assert len(segment) <= 29
    assert got.tty.startswith(b"\rLooking for screens... ")


@pytest.mark.posix_only("a pseudo-terminal stands in for the console")
def test_control_by_name_erases_the_line_before_its_result(korvo, network):
    got = run_on_tty(korvo, "pause", "--to", "bedroom", "--secs", "1")
    assert (got.code, got.stdout) == (0, "pause: ok\n")
    assert got.frames() and got.screen() == [" " * len(got.screen()[0])]

    missing = run_on_tty(korvo, "pause", "--to", "garage", "--secs", "1")
    assert missing.code == 1 and missing.stdout == ""
    assert missing.frames()
    # The error comes right after the erase, on the blanked line, and nothing
    # of the progress line shows behind it.
    m = re.search(rb"\r +\r(Error: no device called \"garage\" answered\. Found: [^\r\n]*)\r?\n$", missing.tty)
    assert m, missing.tty[-200:]
    assert missing.screen() == [m.group(1).decode().ljust(len(missing.screen()[0])), ""]


@pytest.mark.posix_only("a pseudo-terminal stands in for the console")
def test_no_discovery_no_line(korvo, network):
    got = run_on_tty(korvo, "pause", "--to", network.description_url)
    assert (got.code, got.stdout, got.tty) == (0, "pause: ok\n", b"")


@pytest.mark.parametrize("target", ["file", "devnull"])
def test_not_a_terminal_gets_nothing(korvo, network, target):
    with tempfile.TemporaryFile() as f:
        sink = f if target == "file" else subprocess.DEVNULL
        proc = subprocess.run([korvo, "devices", "--secs", "0"], stdout=subprocess.PIPE, stderr=sink,
                              stdin=subprocess.DEVNULL, timeout=30)
        assert proc.returncode == 0
        f.seek(0)
        assert f.read() == b""
