"""What a screen fetches from this machine during play: subtitles next to the
media, the address it is handed, and the hint when it never fetches. The screens
are fakes on the private test network, reached without discovery (a Cast
screen by its address, a DLNA renderer by its description address)."""
import html
import json
import os
import pathlib
import pty
import re
import socket
import subprocess
import time
import urllib.parse

import pytest

from conftest import SCREEN_HOST, THIS_HOST
from fakes.cast_receiver import FakeCastReceiver, idle_screen
from fakes.hosts import ip, start_hosts
from fakes.renderer import FakeRenderer
from play_helpers import SHARING, fetch, load_of, read_pty_line, set_uri_of

LINK = "https://media.example.invalid/films/movie.mp4"
BOM = "\ufeff"
SRT = BOM + "1\r\n00:00:01,000 --> 00:00:02,500\r\n<i>Hello</i> & bye\r\n\r\n2\r\n00:01:02,003 --> 01:02:03,004\r\nTwo\r\n"
SRT_AS_VTT = ("WEBVTT\n\n00:00:01.000 --> 00:00:02.500\n<i>Hello</i> &amp; bye\n\n"
              "00:01:02.003 --> 01:02:03.004\nTwo\n")
VTT = "WEBVTT\n\nNOTE made by hand\n\n00:01.000 --> 00:02.500 align:start\n<v Ann>Hi &amp; bye\n"
VTT_AS_SRT = "1\n00:00:01,000 --> 00:00:02,500\nHi & bye\n"
# A receiver page fetches the track cross-origin.
RECEIVER_ORIGIN = "https://www.gstatic.com"


@pytest.fixture
def tv(in_netns):
    with FakeRenderer(name="TV", host=SCREEN_HOST) as tv:
        yield tv


@pytest.fixture
def cast(in_netns):
    with FakeCastReceiver(idle_screen(), host=SCREEN_HOST, port=0) as screen:
        screen.to = f"{SCREEN_HOST}:{screen.port}"
        yield screen


@pytest.fixture
def media(tmp_path):
    path = tmp_path / "holiday clip.mp4"
    path.write_bytes(os.urandom(50_000))
    return path


def subtitle_file(tmp_path, name, text, encoding="utf-8"):
    path = tmp_path / name
    path.write_bytes(text.encode(encoding))
    return path


def cues_read_by_ffmpeg(url):
    """The cue times ffmpeg reads from a subtitle address, written back as SubRip."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", url, "-f", "srt", "-"],
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr.decode()
    return re.findall(r"^(\d\d:\d\d:\d\d,\d\d\d) --> (\d\d:\d\d:\d\d,\d\d\d)", out.stdout.decode(), re.M)


# ---- subtitles ----------------------------------------------------------------------------

def test_cast_gets_a_text_track_it_can_fetch(play, cast, media, tmp_path):
    subs = subtitle_file(tmp_path, "holiday clip.en.srt", SRT)
    p = play(media, "--to", cast.to, "--subs", subs, "--port", "0")
    assert p.lines(2) == [f'Playing "holiday clip.mp4" on {cast.to}.\n', SHARING]
    load = load_of(cast)
    media_url = load["payload"]["media"]["contentId"]
    track_url = load["payload"]["media"]["tracks"][0]["trackContentId"]
    assert track_url.startswith(media_url.rsplit("/", 1)[0] + "/") and track_url.endswith(".vtt")
    # The exact text, keys in byte order.
    assert load["payload_utf8"].startswith('{"activeTrackIds":[1],"autoplay":true,')
    assert ('"streamType":"BUFFERED","tracks":[{"name":"holiday clip.en.srt","subtype":"SUBTITLES",'
            f'"trackContentId":"{track_url}","trackContentType":"text/vtt","trackId":1,"type":"TEXT"}}]}},'
            in load["payload_utf8"])
    status, headers, body = fetch(track_url, headers={"Origin": RECEIVER_ORIGIN})
    assert (status, headers["content-type"], headers["access-control-allow-origin"]) == (200, "text/vtt", "*")
    assert body.decode() == SRT_AS_VTT
    assert fetch(media_url)[2] == media.read_bytes()
    # A real subtitle reader finds the same cues in what is served.
    assert cues_read_by_ffmpeg(track_url) == [("00:00:01,000", "00:00:02,500"), ("00:01:02,003", "01:02:03,004")]


def test_link_with_subtitles_keeps_a_share_for_them(play, cast, tmp_path):
    subs = subtitle_file(tmp_path, "movie.vtt", VTT)
    p = play(LINK, "--to", cast.to, "--subs", subs, "--port", "0")
    assert p.lines(2) == [f'Playing "movie.mp4" on {cast.to}.\n', SHARING]
    payload = load_of(cast)["payload"]
    assert payload["media"]["contentId"] == LINK and payload["activeTrackIds"] == [1]
    track_url = payload["media"]["tracks"][0]["trackContentId"]
    assert re.match(rf"^http://{THIS_HOST}:\d+/[0-9a-f]{{16}}/subtitles/movie\.vtt$", track_url), track_url
    status, headers, body = fetch(track_url)
    assert (status, body.decode()) == (200, VTT)
    time.sleep(0.3)
    assert p.proc.poll() is None, "the share must keep running"


def test_dlna_gets_caption_metadata_and_headers(play, tv, media, tmp_path):
    subs = subtitle_file(tmp_path, "holiday.vtt", BOM + VTT.replace("\n", "\r\n"))
    p = play(media, "--to", tv.description_url, "--subs", subs, "--port", "0")
    assert p.lines(2) == ['Playing "holiday clip.mp4" on TV.\n', SHARING]
    media_url, didl = set_uri_of(tv)
    srt_url = re.search(r'<sec:CaptionInfoEx sec:type="srt">(.*?)</sec:CaptionInfoEx>', didl).group(1)
    assert srt_url.endswith("/subtitles/holiday.srt")
    assert didl.startswith('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
                           'xmlns:dc="http://purl.org/dc/elements/1.1/" '
                           'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/" xmlns:sec="http://www.sec.co.kr/">')
    assert (f'{media_url}</res><res protocolInfo="http-get:*:text/srt:*">{srt_url}</res>'
            f'<sec:CaptionInfoEx sec:type="srt">{srt_url}</sec:CaptionInfoEx></item></DIDL-Lite>') in didl
    status, headers, body = fetch(srt_url)
    assert (status, headers["content-type"], body.decode()) == (200, "text/srt", VTT_AS_SRT)
    assert cues_read_by_ffmpeg(srt_url) == [("00:00:01,000", "00:00:02,500")]
    # TVs read in ranges, from the start or to resume.
    status, headers, body = fetch(srt_url, headers={"Range": "bytes=2-"})
    assert (status, headers["content-range"], body.decode()) == (206, f"bytes 2-{len(VTT_AS_SRT) - 1}/{len(VTT_AS_SRT)}",
                                                                 VTT_AS_SRT[2:])
    # A Samsung TV probes the media with HEAD and asks for the captions and the DLNA features.
    status, headers, _ = fetch(media_url, "HEAD", {"getCaptionInfo.sec": "1", "getcontentFeatures.dlna.org": "1",
                                                   "transferMode.dlna.org": "Streaming"})
    assert status == 200
    assert headers["captioninfo.sec"] == srt_url
    assert headers["contentfeatures.dlna.org"] == \
        "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"
    assert headers["transfermode.dlna.org"] == "Streaming"


@pytest.mark.parametrize("make,message", [
    ("missing", "{} is not a file"),
    ("latin1", "{} is not UTF-8 text"),
    ("text", "{} is neither SubRip nor WebVTT subtitles"),
])
def test_bad_subtitles_fail_before_the_screen_hears_anything(run, tv, media, tmp_path, make, message):
    path = tmp_path / "subs.srt"
    if make == "latin1":
        path.write_bytes("1\n00:00:01,000 --> 00:00:02,000\nGrüße\n".encode("latin-1"))
    elif make == "text":
        path.write_text("shopping list\n")
    r = run("play", str(media), "--to", tv.description_url, "--subs", str(path), "--port", "0")
    assert (r.code, r.stdout, r.stderr) == (1, "", "Error: " + message.format(path) + "\n"), r
    assert tv.requests == []


# ---- a screen that cannot be driven ---------------------------------------------------------

@pytest.fixture
def taken_port():
    """A port that another program listens on, on every address of this host."""
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        s.listen()
        yield s.getsockname()[1]


@pytest.mark.parametrize("target,with_subs", [("file", False), ("file", True), ("link", True)])
def test_a_renderer_without_avtransport_is_refused_before_anything_is_shared(run, in_netns, media, tmp_path,
                                                                             taken_port, target, with_subs):
    # Nothing is bound for a screen that will never fetch: the user reads the
    # real reason, not that the share's port is taken.
    args = [str(media) if target == "file" else LINK]
    if with_subs:
        args += ["--subs", str(subtitle_file(tmp_path, "subs.srt", SRT))]
    with FakeRenderer(name="Hall TV", host=SCREEN_HOST, avtransport=False) as tv:
        r = run("play", *args, "--to", tv.description_url, "--port", str(taken_port))
        assert (r.code, r.stdout, r.stderr) == (1, "", "Error: Hall TV has no AVTransport control URL\n"), r
        assert tv.actions() == []


def test_transcode_always_fails_before_the_screen_hears_anything(run, tv, media, request):
    # Where ffmpeg is (Linux here), this file is not media it reads; under Wine no
    # ffprobe.exe is on the search path, so the Windows way to install it is told.
    r = run("play", media, "--to", tv.description_url, "--port", "0", "--transcode", "always")
    if request.config.getoption("korvo_prefix"):
        reason = ("converting needs ffmpeg and ffprobe, which are not installed; "
                  "install ffmpeg (winget install Gyan.FFmpeg), then open a new terminal")
    else:
        reason = f"{media} cannot be converted: ffprobe cannot read it"
    assert (r.code, r.stdout, r.stderr) == (1, "", f"Error: {reason}\n"), r
    assert tv.actions() == []


# ---- the hint when the screen never fetches ----------------------------------------------

@pytest.mark.posix_only("a pseudo-terminal stands in for the console")
def test_hint_only_on_a_terminal_and_only_when_nothing_is_fetched(play, tv, media):
    # Three plays side by side: a terminal and no fetch, a terminal and a fetch, no terminal and no fetch.
    terminals = [list(pty.openpty()) for _ in range(2)]
    try:
        plays, urls = [], []
        for stderr in (terminals[0][1], terminals[1][1], subprocess.PIPE):
            p = play(media, "--to", tv.description_url, "--port", "0", stderr=stderr)
            assert p.lines(2)[1] == SHARING
            plays.append((p, time.monotonic()))
            urls.append(set_uri_of(tv)[0])
        for pair in terminals:
            os.close(pair.pop())  # the programs hold their terminal ends now
        assert fetch(urls[1], "HEAD")[0] == 200

        hint = read_pty_line(terminals[0][0], 26)
        waited = time.monotonic() - plays[0][1]
        assert 19.5 <= waited < 26, waited
        assert hint.decode() == (
            f"The screen has not fetched {urls[0]} yet. If it never does, a firewall or a VPN on this machine "
            f"may be blocking it: allow incoming TCP port {urllib.parse.urlsplit(urls[0]).port} in this machine's "
            "firewall, or leave the VPN.\r\n")
        time.sleep(max(0.0, 21.5 - (time.monotonic() - plays[2][1])))
        assert read_pty_line(terminals[1][0], 0.2) == b""
        assert all(p.proc.poll() is None for p, _ in plays)
        plays[2][0].proc.kill()
        assert plays[2][0].proc.stderr.read() == b""
    finally:
        for pair in terminals:
            for fd in pair:
                os.close(fd)


# ---- the address the screen is given ------------------------------------------------------

FAR_THIS, FAR_SCREEN = "192.0.2.1", "192.0.2.2"
DECOY_THIS = "203.0.113.1"


@pytest.fixture
def far_screen_host(in_netns):
    """A screen on a host of its own (a child network namespace behind a veth pair,
    192.0.2.0/24), and a decoy interface that carries the multicast route, as a VPN
    or a container bridge may. Built only inside the namespace made for this run,
    and taken down after. Yields the child's process id, for nsenter."""
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    names = sorted(re.findall(r"^\d+: ([^:@]+)", links, re.M))
    if names != ["lo", "v0", "v1"]:
        pytest.fail(f"not the test namespace (links {names}); refusing to change this network")
    try:
        host_net = os.readlink("/proc/1/ns/net")
    except OSError:
        host_net = None
    assert host_net != os.readlink("/proc/self/ns/net"), "refusing to change the host network"

    holder, = start_hosts(1, 600)
    try:
        ip("link", "add", "s0", "type", "veth", "peer", "name", "s1")
        ip("link", "set", "s1", "netns", str(holder.pid))
        ip("addr", "add", f"{FAR_THIS}/24", "dev", "s0")
        ip("link", "set", "s0", "up")
        ip("link", "set", "lo", "up", pid=holder.pid)
        ip("addr", "add", f"{FAR_SCREEN}/24", "dev", "s1", pid=holder.pid)
        ip("link", "set", "s1", "up", pid=holder.pid)
        ip("link", "add", "d0", "type", "veth", "peer", "name", "d1")
        ip("addr", "add", f"{DECOY_THIS}/24", "dev", "d0")
        ip("addr", "add", "203.0.113.2/24", "dev", "d1")
        ip("link", "set", "d0", "up")
        ip("link", "set", "d1", "up")
        ip("route", "del", "224.0.0.0/4", "dev", "v0")
        ip("route", "add", "224.0.0.0/4", "dev", "d0")
        yield holder.pid
    finally:
        subprocess.run(["ip", "route", "del", "224.0.0.0/4", "dev", "d0"], capture_output=True)
        subprocess.run(["ip", "route", "add", "224.0.0.0/4", "dev", "v0"], capture_output=True)
        for link in ("d0", "s0"):
            subprocess.run(["ip", "link", "del", link], capture_output=True)
        holder.kill()
        holder.wait(10)


def test_share_address_is_on_the_route_to_the_screen(play, media, tmp_path, far_screen_host):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("239.255.255.250", 1900))
        assert s.getsockname()[0] == DECOY_THIS  # where the multicast route would have sent the screen
    in_screen_host = ["nsenter", "-t", str(far_screen_host), "-n", "/usr/bin/python3"]
    record = tmp_path / "renderer.jsonl"
    renderer = subprocess.Popen([*in_screen_host, str(pathlib.Path(__file__).parent / "fakes" / "renderer.py"),
                                 "--host", FAR_SCREEN, "--name", "Far TV", "--record", str(record)],
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        description_url = json.loads(renderer.stdout.readline())["description_url"]
        p = play(media, "--to", description_url, "--port", "0")
        assert p.lines(2) == ['Playing "holiday clip.mp4" on Far TV.\n', SHARING]
        set_uri = [r for r in map(json.loads, record.read_text().splitlines()) if r["action"] == "SetAVTransportURI"]
        url = html.unescape(re.search(r"<CurrentURI>(.*?)</CurrentURI>", set_uri[0]["body"]).group(1))
        assert url.startswith(f"http://{FAR_THIS}:"), url
        # The screen, on its own host, fetches it.
        fetched = subprocess.run([*in_screen_host, "-c", "import sys, urllib.request; "
                                  "sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1], timeout=10).read())", url],
                                 capture_output=True, timeout=30)
        assert fetched.stdout == media.read_bytes(), fetched.stderr
    finally:
        renderer.kill()
        renderer.wait(10)
