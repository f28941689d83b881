"""A file shared converted (tool_serve_share with a screen) on real media made here with
Debian's ffmpeg: the stream as a raw HTTP client reads it, chunked on HTTP/1.1
and until the close on HTTP/1.0, what ffprobe finds in it, DLNA time seeking,
the limit of two ffmpeg at once with the kept start for a third connection,
ffmpeg ended with its connection, and a failing ffmpeg."""
import json
import os
import pathlib
import shutil
import socket
import subprocess
import time
import urllib.parse

import pytest

from conftest import THIS_HOST, slack
from media_files import H264, HEVC10, PICTURE, SOUND, make_files, picture_times

pytestmark = [
    pytest.mark.skipif(not (shutil.which("ffmpeg") and shutil.which("ffprobe")),
                       reason="needs ffmpeg and ffprobe (Debian's ffmpeg package)"),
    pytest.mark.posix_only("the ffmpeg and ffprobe here are Linux programs; Debian has no Windows build of them"),
]

SECONDS = 6
# A key picture every second: a copied video can start near any whole second.
H264_G25 = H264 + ["-g", "25"]

# name: seconds and ffmpeg's arguments. The long one is too big to sit whole
# in the buffers between ffmpeg and a client that stops reading.
MEDIA = {
    "h264_ac3.mkv": (SECONDS, PICTURE + SOUND + H264_G25 + ["-c:a", "ac3"]),
    "hevc10.mkv": (SECONDS, PICTURE + SOUND + HEVC10 + ["-c:a", "aac"]),
    "long_h264_ac3.mkv": (90, PICTURE + SOUND + H264_G25 + ["-crf", "8", "-c:a", "ac3"]),
}

TS_SINK = "dlna:http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_ISO,http-get:*:audio/mpeg:DLNA.ORG_PN=MP3"


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    return {name: pathlib.Path(path) for name, path in make_files(tmp_path_factory.mktemp("media"), MEDIA).items()}


def ffmpeg_wrapper(folder, body):
    """A folder holding an "ffmpeg" script, for the front of PATH."""
    folder.mkdir(exist_ok=True)
    script = folder / "ffmpeg"
    script.write_text("#!/bin/sh\n" + body)
    script.chmod(0o755)
    return str(folder) + os.pathsep + os.environ["PATH"]


class Served:
    def __init__(self, proc, url, log):
        self.proc, self.url, self.log = proc, url, log
        parts = urllib.parse.urlsplit(url)
        self.port = parts.port
        self.target = parts.path + "?" + parts.query

    def runs(self):
        """The ffmpeg command lines started so far."""
        return self.log.read_text().splitlines() if self.log.exists() else []

    def errors(self):
        """Ends the share; the failures it reported."""
        self.proc.terminate()
        _, err = self.proc.communicate(timeout=10)
        return [line for line in err.decode().splitlines() if line.startswith("conversion failed: ")]


@pytest.fixture
def serve(korvo, in_netns, tmp_path):
    tool = os.path.join(os.path.dirname(korvo), "tool_serve_share")
    if not os.path.exists(tool):
        pytest.fail(f"driver program not found at {tool}")
    procs = []

    def start(path, screen="cast:", ffmpeg=None, search_path=None):
        """Shares `path` converted for `screen`; every ffmpeg started is
        logged, and `ffmpeg` (a script's body) stands in for the real one.
        `search_path` replaces PATH altogether."""
        log = tmp_path / f"ffmpeg-runs-{len(procs)}.log"
        real = shutil.which("ffmpeg")
        body = ffmpeg or f'exec {real} "$@"\n'
        env = dict(os.environ, PATH=search_path or
                   ffmpeg_wrapper(tmp_path / f"bin{len(procs)}", f'echo "$*" >> {log}\n' + body))
        proc = subprocess.Popen([tool, str(path), "0", screen], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, env=env)
        procs.append(proc)
        line = proc.stdout.readline().decode().rstrip("\n")
        assert line.startswith(f"http://{THIS_HOST}:") and line.endswith("?start=0"), line
        return Served(proc, line, log)

    yield start
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait(10)


class Stream:
    """One request on a raw socket, its head read."""

    def __init__(self, served, method="GET", headers=(), version="1.1", target=None, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(slack(30))
        self.sock.connect((THIS_HOST, served.port))
        lines = [f"{method} {target or served.target} HTTP/{version}", f"Host: {THIS_HOST}", *headers]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            data = self.sock.recv(65536)
            assert data, self.buffer
            self.buffer += data
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        status_line, *fields = head.decode().split("\r\n")
        self.status_line = status_line
        self.status = int(status_line.split()[1])
        self.headers = {}
        for f in fields:
            name, value = f.split(":", 1)
            self.headers[name.strip().lower()] = value.strip()

    def recv(self):
        data = self.sock.recv(65536)
        self.buffer += data
        return data

    def read_some(self, at_least):
        while len(self.buffer) < at_least:
            assert self.recv(), "closed early"

    def chunked_body(self, enough=None):
        """The body of a chunked answer, and whether its last chunk came
        (False: the connection closed in the middle); with `enough`, once
        that many bytes of it are in."""
        body, pos = b"", 0
        while enough is None or len(body) < enough:
            while b"\r\n" not in self.buffer[pos:]:
                if not self.recv():
                    return body, False
            line_end = self.buffer.index(b"\r\n", pos)
            size = int(self.buffer[pos:line_end], 16)
            while len(self.buffer) < line_end + 2 + size + 2:
                if not self.recv():
                    return body, False
            body += self.buffer[line_end + 2:line_end + 2 + size]
            assert self.buffer[line_end + 2 + size:line_end + 4 + size] == b"\r\n"
            pos = line_end + 4 + size
            if size == 0:
                self.buffer = self.buffer[pos:]
                return body, True
        return body, False

    def body_to_close(self):
        while self.recv():
            pass
        return self.buffer

    def close(self):
        self.sock.close()


def probe(data, tmp_path):
    out = tmp_path / "served"
    out.write_bytes(data)
    p = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", str(out)],
                       capture_output=True, check=True, timeout=60)
    j = json.loads(p.stdout)
    codecs = sorted(s["codec_name"] for s in j["streams"])
    return j["format"]["format_name"], codecs, float(j["format"]["duration"])


def ffmpeg_running(name):
    """ffmpeg processes (by their first argument) reading the file `name`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(args[0]) == b"ffmpeg" and any(a.endswith(name.encode()) for a in args):
            found.append(int(pid))
    return found


def wait_until(check, seconds=10):
    deadline = time.monotonic() + slack(seconds)
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


MP4 = "mov,mp4,m4a,3gp,3g2,mj2"


@pytest.mark.parametrize("name, screen, mime, container, codecs", [
    ("h264_ac3.mkv", "cast:", "video/mp4", MP4, ["aac", "h264"]),  # the sound alone converted
    ("hevc10.mkv", "cast:Chromecast", "video/mp4", MP4, ["aac", "h264"]),
    ("hevc10.mkv", TS_SINK, "video/mpeg", "mpegts", ["aac", "h264"]),
    ("h264_ac3.mkv", TS_SINK, "video/mpeg", "mpegts", ["aac", "h264"]),  # AC-3 not on the list
])
def test_stream_chunked_on_http11_and_until_close_on_http10(serve, media, tmp_path, name, screen, mime, container,
                                                            codecs):
    served = serve(media[name], screen)

    s = Stream(served, headers=["Range: bytes=100-"])  # a range gets the whole stream
    assert s.status == 200
    assert (s.headers["content-type"], s.headers["transfer-encoding"], s.headers["accept-ranges"]) == \
        (mime, "chunked", "none")
    assert "content-length" not in s.headers and "content-range" not in s.headers
    body, complete = s.chunked_body()
    assert complete
    got_container, got_codecs, duration = probe(body, tmp_path)
    assert (got_container, got_codecs) == (container, codecs)
    assert abs(duration - SECONDS) < 0.5
    # The connection goes on after a whole stream.
    s.sock.sendall(f"HEAD {served.target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    s.buffer = b""
    assert s.recv().startswith(b"HTTP/1.1 200 OK\r\n")
    s.close()

    s = Stream(served, version="1.0")
    assert s.status_line == "HTTP/1.0 200 OK"
    assert s.headers["connection"] == "close"
    assert "transfer-encoding" not in s.headers and "content-length" not in s.headers
    got_container, got_codecs, duration = probe(s.body_to_close(), tmp_path)
    assert (got_container, got_codecs) == (container, codecs)
    assert abs(duration - SECONDS) < 0.5
    assert len(served.runs()) == 2
    assert served.errors() == []


def test_head_starts_no_ffmpeg_and_dlna_headers(serve, media):
    served = serve(media["hevc10.mkv"], TS_SINK)
    for version in ("1.1", "1.0"):
        s = Stream(served, method="HEAD", version=version,
                   headers=["getcontentFeatures.dlna.org: 1", "transferMode.dlna.org: Streaming"])
        assert s.status == 200
        assert s.headers["content-type"] == "video/mpeg"
        assert s.headers["contentfeatures.dlna.org"] == \
            "DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000"
        assert s.headers["transfermode.dlna.org"] == "Streaming"
        assert ("transfer-encoding" in s.headers) == (version == "1.1")
        assert "content-length" not in s.headers
        s.sock.settimeout(1)
        try:
            assert s.recv() == b""  # 1.0: closed; 1.1: nothing follows the head
        except socket.timeout:
            assert version == "1.1"
        s.close()
    assert served.runs() == []


def test_time_seek(serve, media, tmp_path):
    # Converted in full: a copied video could only start at a key picture.
    served = serve(media["hevc10.mkv"], "cast:Chromecast")
    s = Stream(served, headers=["TimeSeekRange.dlna.org: npt=2-"])
    assert s.status == 200
    seek = s.headers["timeseekrange.dlna.org"]
    assert seek.startswith("npt=2.000-")
    end, total = seek.removeprefix("npt=2.000-").split("/")
    assert end == total and abs(float(total) - SECONDS) < 0.1 and len(total.split(".")[1]) == 3
    body, complete = s.chunked_body()
    assert complete
    pictures = picture_times(body, tmp_path)
    assert abs(pictures[0] - 2) < 0.2 and abs(pictures[-1] - SECONDS) < 0.2, pictures[:2] + pictures[-2:]
    assert "-ss 2.000" in served.runs()[-1]

    # An address from a later start, and a seek on it: the film's clock.
    later = served.target.replace("?start=0", "?start=1.5")
    s = Stream(served, target=later, headers=["TimeSeekRange.dlna.org: npt=0:00:03-"])
    assert s.headers["timeseekrange.dlna.org"] == f"npt=3.000-{total}/{total}"
    body, complete = s.chunked_body()
    assert complete
    assert abs(picture_times(body, tmp_path)[0] - 3) < 0.2
    assert "-ss 3.000" in served.runs()[-1]

    ran = len(served.runs())
    for value in ("npt=6.5-", "npt=10-20", "npt=abc-", "bytes=0-10", "npt=3-1"):
        s = Stream(served, headers=[f"TimeSeekRange.dlna.org: {value}"])
        assert (s.status, s.headers["content-length"]) == (416, "0"), value
        s.close()
    s = Stream(served, target=served.target.replace("?start=0", "?start=x"))
    assert s.status == 404
    assert len(served.runs()) == ran, "no ffmpeg for a refused seek"


def test_two_conversions_at_most_then_the_kept_start(serve, media):
    name = "long_h264_ac3.mkv"
    served = serve(media[name])
    # Two screens that stop reading: their ffmpeg stall on the full pipes.
    first = Stream(served, rcvbuf=32768)
    first.read_some(200_000)
    second = Stream(served, rcvbuf=32768)
    second.read_some(1000)
    assert wait_until(lambda: len(ffmpeg_running(name)) == 2)

    third = Stream(served)
    assert third.status == 200 and third.headers["transfer-encoding"] == "chunked"
    kept, complete = third.chunked_body()
    assert complete, "the kept start ends like a whole stream"
    assert len(kept) >= 200_000
    assert len(ffmpeg_running(name)) == 2, "no third ffmpeg"
    assert len(served.runs()) == 2
    # What the first connection got from its ffmpeg is what was kept.
    got, _ = first.chunked_body(enough=len(kept))
    assert got[:len(kept)] == kept
    third.close()

    # A time seek cannot be served from the kept start: "come back later".
    s = Stream(served, headers=["TimeSeekRange.dlna.org: npt=10-"])
    assert (s.status, s.headers["retry-after"], s.headers["content-length"]) == (503, "1", "0")
    s.close()

    # Closing a connection ends its ffmpeg and frees its place.
    first.close()
    assert wait_until(lambda: len(ffmpeg_running(name)) == 1)
    s = Stream(served, headers=["TimeSeekRange.dlna.org: npt=10-"])
    assert s.status == 200
    s.read_some(1000)
    assert wait_until(lambda: len(ffmpeg_running(name)) == 2)
    s.close()
    second.close()
    assert wait_until(lambda: ffmpeg_running(name) == [])
    assert served.errors() == []


def test_nothing_kept_yet_is_503(serve, media):
    name = "long_h264_ac3.mkv"
    served = serve(media[name])
    seeking = [Stream(served, rcvbuf=32768, headers=["TimeSeekRange.dlna.org: npt=30-"]) for _ in range(2)]
    for s in seeking:
        s.read_some(1000)
    s = Stream(served)
    assert (s.status, s.headers["retry-after"]) == (503, "1")
    s.close()
    for s in seeking:
        s.close()
    assert wait_until(lambda: ffmpeg_running(name) == [])


def test_failing_ffmpeg_cuts_the_stream_and_is_told_once(serve, media):
    failing = 'printf "some bytes"\necho "first line" >&2\necho "Invalid data found when processing input" >&2\nexit 1\n'
    served = serve(media["h264_ac3.mkv"], ffmpeg=failing)
    for _ in range(3):
        s = Stream(served)
        assert s.status == 200
        body, complete = s.chunked_body()
        assert (body, complete) == (b"some bytes", False)
        s.close()
    s = Stream(served, version="1.0")
    assert s.body_to_close() == b"some bytes"
    assert served.errors() == ["conversion failed: ffmpeg failed: Invalid data found when processing input"]


def test_ffmpeg_missing_is_a_server_error(serve, media, tmp_path):
    only_ffprobe = tmp_path / "only-ffprobe"
    only_ffprobe.mkdir()
    (only_ffprobe / "ffprobe").symlink_to(shutil.which("ffprobe"))
    served = serve(media["h264_ac3.mkv"], search_path=str(only_ffprobe))
    for _ in range(2):
        s = Stream(served)
        assert (s.status, s.headers["content-length"]) == (500, "0")
        s.close()
    errors = served.errors()
    assert len(errors) == 1 and "ffmpeg" in errors[0]


def test_file_gone_is_404_without_ffmpeg(serve, media, tmp_path):
    gone = tmp_path / "gone.mkv"
    shutil.copy(media["h264_ac3.mkv"], gone)
    served = serve(gone)
    gone.unlink()
    for method in ("GET", "HEAD"):
        s = Stream(served, method=method)
        assert s.status == 404
        s.close()
    assert served.runs() == []
