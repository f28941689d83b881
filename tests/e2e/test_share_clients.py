"""The share that `play` of a local file runs, against clients that behave like
real screens and media players: players that probe and drop downloads, a
real media client (ffmpeg) seeking into the middle, clients that open
connections and say nothing, and a reader that pauses for over a minute."""
import hashlib
import html
import os
import re
import resource
import select
import shutil
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

from conftest import SCREEN_HOST, THIS_HOST, needs_plain_build
from fakes.renderer import FakeRenderer
from fakes.tv_client import Connection, TvClient

HEAD_LIMIT = 60  # seconds within which a request head must arrive


class Played:
    def __init__(self, proc, url, data):
        self.proc, self.url, self.data = proc, url, data
        parts = urllib.parse.urlsplit(url)
        assert parts.hostname == THIS_HOST, url
        self.port, self.path = parts.port, parts.path

    def tv(self, **kw):
        return TvClient(THIS_HOST, self.port, self.path, self.data, source=SCREEN_HOST, **kw)

    def connect(self, timeout=15):
        return Connection(THIS_HOST, self.port, SCREEN_HOST, timeout)

    def assert_alive(self):
        code = self.proc.poll()
        assert code is None, f"the share ended with {code}: {self.proc.stderr.read().decode(errors='replace')!r}"


@pytest.fixture
def play_file(korvo, in_netns, tmp_path):
    """play_file(data, name=..., nofile=(soft, hard)) -> Played: `play` of a local file
    on a fake DLNA renderer, named by its description address (no discovery)."""
    started = []

    def start(data, name="clip.mp4", nofile=None):
        path = tmp_path / name
        path.write_bytes(data)
        tv = FakeRenderer(name="TV", host=SCREEN_HOST).start()
        preexec = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, nofile)) if nofile else None
        proc = subprocess.Popen([korvo, "play", str(path), "--to", tv.description_url, "--port", "0"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                preexec_fn=preexec)
        started.append((proc, tv))
        first = proc.stdout.readline().decode()
        assert first == 'Playing "' + name + '" on TV.\n', (first, proc.poll())
        proc.stdout.readline()  # the sharing line
        set_uri = [q for q in tv.soap_requests() if q.action == "SetAVTransportURI"][0]
        url = html.unescape(re.search(r"<CurrentURI>(.*?)</CurrentURI>", set_uri.body, re.S).group(1))
        return Played(proc, url, data)

    yield start
    for proc, tv in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)
        tv.stop()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def assert_whole_download(played, timeout=15):
    status, body = played.tv(timeout=timeout).fetch()
    assert (status, len(body), sha(body)) == (200, len(played.data), sha(played.data))


def test_players_that_probe_seek_and_drop_downloads(play_file):
    played = play_file(os.urandom(8 << 20))
    problems = played.tv().storm(clients=30, rounds=10)
    played.assert_alive()
    assert problems == []
    assert_whole_download(played)
    played.assert_alive()


def silent_connections(played, count):
    return [socket.create_connection((THIS_HOST, played.port), timeout=10, source_address=(SCREEN_HOST, 0))
            for _ in range(count)]


def closed_by_peer(socks):
    """The connections among `socks` that the other side has closed."""
    readable, _, _ = select.select(socks, [], [], 0)
    closed = []
    for s in readable:
        try:
            if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                closed.append(s)
        except (BlockingIOError, ConnectionResetError):
            closed.append(s)
    return closed


@pytest.mark.posix_only("descriptor limits")
def test_open_file_limit_is_raised_to_the_hard_limit(play_file):
    # Started with a soft limit far below the hard one, as many desktops start programs.
    played = play_file(os.urandom(1 << 20), nofile=(64, 4096))
    with open(f"/proc/{played.proc.pid}/limits") as f:
        line = next(line for line in f if line.startswith("Max open files"))
    assert line.split()[3:5] == ["4096", "4096"], line
    silent = silent_connections(played, 300)
    try:
        time.sleep(0.5)
        assert_whole_download(played, timeout=10)
    finally:
        for s in silent:
            s.close()


# Waits out the request time limit (about 70 s): the only test here that does.
@pytest.mark.posix_only("descriptor limits")
@needs_plain_build
def test_silent_clients_are_cut_after_the_limit_while_a_paused_reader_gets_every_byte(play_file):
    data = os.urandom(32 << 20)
    # A hard limit the silent connections below can exhaust.
    played = play_file(data, nofile=(256, 256))

    # A screen that starts playing, then pauses: it stops reading with most
    # of the file still to come.
    paused = played.connect(timeout=120)
    paused.send("GET", played.path)
    assert paused.head()[0] == 200
    first = paused.body(1 << 20)
    assert first == data[:len(first)] and len(first) == 1 << 20

    # A keep-alive connection that goes idle after one answer, and a client
    # that sends its head one byte every few seconds.
    idle = played.connect()
    idle.send("HEAD", played.path)
    assert idle.head()[0] == 200
    dribbler = played.connect()
    dribble_stop = threading.Event()
    dribble_end = []

    def dribble():
        head = f"GET {played.path} HTTP/1.1\r\nHost: share\r\nX-Slow: {'x' * 64}\r\n".encode()
        start = time.monotonic()
        try:
            for byte in head:
                dribbler.sock.send(bytes([byte]))
                readable, _, _ = select.select([dribbler.sock], [], [], 4)
                if readable and dribbler.sock.recv(1) == b"":
                    break
                if dribble_stop.is_set():
                    return
        except OSError:
            pass
        dribble_end.append(time.monotonic() - start)

    threading.Thread(target=dribble, daemon=True).start()

    # Hundreds of connections that never say anything: more than the share has descriptors for.
    silent = silent_connections(played, 300)
    opened = time.monotonic()
    try:
        time.sleep(1)
        # A download asked for now waits behind them.
        waiting = played.connect(timeout=3)
        waiting.send("GET", played.path, ["Connection: close"])
        with pytest.raises(socket.timeout):
            waiting.sock.recv(1)
        waiting.sock.settimeout(60)

        time.sleep(max(0.0, opened + HEAD_LIMIT - 10 - time.monotonic()))
        assert closed_by_peer(silent + [idle.sock]) == [], "closed before the limit"
        assert dribble_end == []

        time.sleep(max(0.0, opened + HEAD_LIMIT + 5 - time.monotonic()))
        # Those the share had taken are closed; the rest it has taken since.
        assert len(closed_by_peer(silent)) >= 150
        assert closed_by_peer([idle.sock]) == [idle.sock]
        assert dribble_end and HEAD_LIMIT - 10 < dribble_end[0] < HEAD_LIMIT + 5

        # The waiting download is served now.
        status, headers = waiting.head()
        body = waiting.body(len(data))
        assert (status, sha(body)) == (200, sha(data))

        # The paused screen resumes and gets the rest.
        rest = paused.body(len(data) - len(first))
        assert sha(first + rest) == sha(data)
        played.assert_alive()
    finally:
        dribble_stop.set()
        for s in silent:
            s.close()


@pytest.fixture(scope="module")
def media_file(tmp_path_factory):
    """A 30-second video made by ffmpeg, index at the front as players like it."""
    if not shutil.which("ffmpeg"):
        pytest.fail("ffmpeg is not installed (tools/install-deps test)")
    path = tmp_path_factory.mktemp("media") / "test.mp4"
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                    "-i", "testsrc=duration=30:size=640x360:rate=25", "-c:v", "mpeg4", "-q:v", "3",
                    "-movflags", "+faststart", str(path)], check=True, timeout=120)
    return path.read_bytes()


def test_ffmpeg_seeks_into_the_middle_and_stops_early(play_file, media_file):
    played = play_file(media_file, name="film.mp4")
    r = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "debug", "-ss", "15",
                        "-i", played.url, "-t", "1", "-f", "null", "-"],
                       capture_output=True, timeout=60)
    log = r.stderr.decode(errors="replace")
    assert r.returncode == 0, log[-3000:]
    starts = [int(m) for m in re.findall(r"Range: bytes=(\d+)-", log)]
    assert any(len(media_file) // 4 < s < len(media_file) for s in starts), starts
    played.assert_alive()
    assert_whole_download(played)
