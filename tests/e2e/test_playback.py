"""play, pause, resume, stop, seek and status against fake screens on the
private test network: a Cast screen (zeroconf + the fake receiver), a DLNA
renderer found over SSDP, and an AirPlay receiver."""
import html
import http.client
import json
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import SCREEN_HOST
from fakes.cast_receiver import (APP_ID, NS_MEDIA, NS_RECEIVER, FakeCastReceiver, idle_screen,
                                 playing_screen)
from fakes.mdns_services import MdnsServices
from fakes.renderer import FakeRenderer
from fakes.ssdp_responder import SsdpResponder, ssdp_answer

CAST_PORT = 8009
CAST_ID = f"chromecast:{SCREEN_HOST}:{CAST_PORT}"
SECS = "1"
USAGE_START = "korvo-cast bridge | devices |"


@pytest.fixture(scope="module")
def lan(in_netns):
    """Screens in list order: airplay Kitchen, chromecast Living Room TV, dlna TV."""
    with FakeRenderer(name="TV", host=SCREEN_HOST) as tv, \
            SsdpResponder(answers=lambda i, d, s: [ssdp_answer(tv.description_url)]) as ssdp, \
            MdnsServices() as mdns:
        mdns.add("_googlecast._tcp.local.", "cast-1", CAST_PORT, {"fn": "Living Room TV", "md": "Chromecast"})
        mdns.add("_airplay._tcp.local.", "Kitchen", 7000, {"model": "AppleTV6,2"})
        mdns.register()
        yield {"tv": tv, "ssdp": ssdp}


@pytest.fixture
def tv(lan):
    tv = lan["tv"]
    with tv._lock:
        tv.requests.clear()
    tv.fixed_state, tv.state = False, "NO_MEDIA_PRESENT"
    tv.rel_time, tv.track_duration = "0:00:00", "0:00:00"
    return tv


def cast_screen(script=None):
    return FakeCastReceiver(script or idle_screen(), host=SCREEN_HOST, port=CAST_PORT)


def cast_screen_at(host, script=None):
    """A Cast screen on a port of its own, which discovery does not know."""
    return FakeCastReceiver(script or idle_screen(), host=host, port=0)


def payloads(screen, namespace=None):
    return [f["payload"] for f in screen.frames() if namespace in (None, f["namespace"])]


def media_sent(screen, until):
    """The media payloads once one of type `until` is recorded: the fake records what
    it reads in its own time, and a command does not wait for an answer."""
    screen.wait_for(lambda rec: rec["event"] == "frame" and (rec.get("payload") or {}).get("type") == until)
    return payloads(screen, NS_MEDIA)


def soap_value(request, tag):
    m = re.search(rf"<{tag}>(.*?)</{tag}>", request.body, re.S)
    return m.group(1) if m else None


# ---- play ------------------------------------------------------------------------------

LINK = "https://media.example.invalid/films/movie.mp4?sig=1&x=2"


def test_play_link_on_cast_loads_resolved_media(run, lan):
    with cast_screen() as screen:
        r = run("play", LINK, "--to", "living room", "--secs", SECS)
        loads = [p for p in payloads(screen, NS_MEDIA) if p and p.get("type") == "LOAD"]
    assert (r.code, r.stdout, r.stderr) == (0, 'Playing "movie.mp4" on Living Room TV.\n', ""), r
    assert len(loads) == 1
    media = loads[0]["media"]
    assert (media["contentId"], media["contentType"], media["metadata"]["title"]) == (LINK, "video/mp4", "movie.mp4")


def test_play_link_on_dlna_sends_the_soap_sequence(run, tv):
    r = run("play", LINK, "--to", "tv", "--secs", SECS, "--title", "Tom & Jerry")
    assert (r.code, r.stdout, r.stderr) == (0, 'Playing "Tom & Jerry" on TV.\n', ""), r
    reqs = tv.soap_requests()
    assert [q.action for q in reqs] == ["Stop", "SetAVTransportURI", "Play"]
    assert html.unescape(soap_value(reqs[1], "CurrentURI")) == LINK
    assert reqs[2].time - reqs[1].time >= 0.4


@pytest.mark.parametrize("subs", [False, True])
def test_play_on_airplay_answers_with_the_picker_hint(run, lan, tmp_path, subs):
    extra = []
    if subs:  # subtitles change nothing here
        (tmp_path / "s.srt").write_text("1\n00:00:01,000 --> 00:00:02,000\nA\n")
        extra = ["--subs", str(tmp_path / "s.srt")]
    r = run("play", LINK, "--to", "kitchen", "--secs", SECS, *extra)
    assert (r.code, r.stdout) == (1, ""), r
    assert r.stderr == ("Error: Kitchen is an AirPlay device; cast to it from the system picker "
                        "(Safari or the macOS menu bar) for now\n")


def test_a_file_for_airplay_is_refused_before_it_is_shared(run, lan, tmp_path):
    path = tmp_path / "clip.mp4"
    path.write_bytes(b"\0" * 1000)
    with socket.socket() as taken:  # the share's port: nothing may try to bind it
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        r = run("play", str(path), "--to", "kitchen", "--secs", SECS, "--port", str(taken.getsockname()[1]))
    assert (r.code, r.stdout) == (1, ""), r
    assert r.stderr == ("Error: Kitchen is an AirPlay device; cast to it from the system picker "
                        "(Safari or the macOS menu bar) for now\n")


def test_unplayable_target_fails_with_resolver_message_after_discovery(run, lan):
    before = len(lan["ssdp"].requests)
    r = run("play", "no-such-file.mp4", "--to", "tv", "--secs", SECS)
    assert (r.code, r.stderr) == (1, "Error: only http(s) links can be resolved\n"), r
    assert len(lan["ssdp"].requests) > before


def fetch_range(url, first, last):
    m = re.match(r"http://([^:/]+):(\d+)(/.*)", url)
    conn = http.client.HTTPConnection(m.group(1), int(m.group(2)), timeout=5,
                                      source_address=(SCREEN_HOST, 0))
    conn.request("GET", m.group(3), headers={"Range": f"bytes={first}-{last}"})
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp.status, resp.getheader("Content-Range"), body


@pytest.mark.parametrize("name,extra,title", [
    ("holiday clip.mp4", [], "holiday clip.mp4"),
    ("take #2.webm", ["--title", "Our trip"], "Our trip"),
    ("plain.mkv", ["--title", ""], ""),
])
def test_play_local_file_on_dlna_shares_it(korvo, tv, tmp_path, name, extra, title):
    data = os.urandom(200_000)
    path = tmp_path / name
    path.write_bytes(data)
    proc = subprocess.Popen([korvo, "play", str(path), "--to", "TV", "--secs", SECS, "--port", "0", *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        first = proc.stdout.readline().decode()
        second = proc.stdout.readline().decode()
        assert first == f'Playing "{title}" on TV.\n', proc.stderr.read1().decode() if proc.poll() is not None else first
        assert second == ("Sharing the file from this machine. Leave this running until it finishes "
                          "(Ctrl-C to stop).\n")
        set_uri = [q for q in tv.soap_requests() if q.action == "SetAVTransportURI"][0]
        url = html.unescape(soap_value(set_uri, "CurrentURI"))
        assert url.startswith("http://198.51.100.1:") and not url.startswith("http://198.51.100.1:0/")
        # '#' would end the path for the screen, so the address carries it encoded.
        assert url.endswith("/" + name.replace(" ", "_").replace("#", "%23"))
        metadata = html.unescape(soap_value(set_uri, "CurrentURIMetaData"))
        mime = "video/mp4" if "#" in name else {"mp4": "video/mp4", "mkv": "video/x-matroska"}[name.rsplit(".", 1)[1]]
        assert f"http-get:*:{mime}:" in metadata
        status, content_range, body = fetch_range(url, 1000, 1999)
        assert (status, content_range, body) == (206, f"bytes 1000-1999/{len(data)}", data[1000:2000])
        time.sleep(0.2)
        assert proc.poll() is None, "the share must keep running"
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.posix_only("/dev/full and the text of ENOSPC")
def test_play_local_file_ends_when_its_lines_cannot_be_written(korvo, tv, tmp_path):
    path = tmp_path / "clip.mp4"
    path.write_bytes(os.urandom(10_000))
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([korvo, "play", str(path), "--to", tv.description_url, "--port", "0"],
                              stdout=full, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=20)
    assert proc.returncode == 1
    assert proc.stderr.decode() == ("Error: cannot write to standard output\n\n"
                                    "Caused by:\n    No space left on device\n")
    assert tv.actions() == ["Stop", "SetAVTransportURI", "Play"]


def test_description_address_skips_discovery(run, lan, tv):
    before = len(lan["ssdp"].requests)
    start = time.monotonic()
    r = run("pause", "--to", tv.description_url, "--secs", "30")
    assert (r.code, r.stdout) == (0, "pause: ok\n"), r
    assert time.monotonic() - start < 5
    time.sleep(0.3)
    assert len(lan["ssdp"].requests) == before
    assert tv.actions() == ["Pause"]


# ---- matching ---------------------------------------------------------------------------

@pytest.mark.parametrize("to,kind", [
    ("tv", "dlna"),                    # exact name beats the earlier "Living Room TV"
    ("LIVING", "chromecast"),
    (CAST_ID.upper(), "chromecast"),
    ("", "airplay"),                   # every name contains the empty text: the first screen
])
def test_screen_matching(run, tv, to, kind):
    with cast_screen(playing_screen()) as screen:
        r = run("stop", "--to", to, "--secs", SECS)
        frames = media_sent(screen, "STOP") if kind == "chromecast" else []
    if kind == "dlna":
        assert (r.code, r.stdout) == (0, "stop: ok\n") and tv.actions() == ["Stop"]
    elif kind == "chromecast":
        assert (r.code, r.stdout) == (0, "stop: ok\n"), r
        assert frames and frames[-1]["type"] == "STOP"
    else:
        assert r.stderr == "Error: Kitchen is an AirPlay device; control it from the system picker\n"


def test_no_match_lists_the_screens_found(run, lan):
    r = run("pause", "--to", "Nope", "--secs", SECS)
    assert (r.code, r.stdout) == (1, "")
    assert r.stderr == 'Error: no device called "Nope" answered. Found: Kitchen, Living Room TV, TV\n'


def test_no_screens_at_all(korvo):
    # A namespace of its own with no network at all.
    proc = subprocess.run(["unshare", "-n", korvo, "pause", "--to", "TV", "--secs", "0"],
                          capture_output=True, timeout=30)
    assert proc.returncode == 1
    assert proc.stderr.decode() == 'Error: no device called "TV" answered. Found: \n'


# ---- control ----------------------------------------------------------------------------

def test_pause_on_fresh_cast_connection_request_sequence(run, lan):
    with cast_screen(playing_screen(transport="web-9", session_id=77)) as screen:
        r = run("pause", "--to", "Living Room TV", "--secs", SECS)
        media_sent(screen, "PAUSE")
        frames = screen.frames()
    assert (r.code, r.stdout, r.stderr) == (0, "pause: ok\n", ""), r
    seq = [(f["destination"], f["namespace"].rsplit(".", 1)[1], f["payload"]) for f in frames]
    assert seq == [
        ("receiver-0", "connection", {"type": "CONNECT"}),
        ("receiver-0", "receiver", {"requestId": 1, "type": "GET_STATUS"}),
        ("web-9", "connection", {"type": "CONNECT"}),
        ("web-9", "media", {"requestId": 2, "type": "GET_STATUS"}),
        ("web-9", "media", {"mediaSessionId": 77, "requestId": 3, "type": "PAUSE"}),
    ]


@pytest.mark.parametrize("command,cast_type,dlna_action", [
    ("pause", "PAUSE", "Pause"),
    ("resume", "PLAY", "Play"),
    ("stop", "STOP", "Stop"),
])
def test_control_on_both_kinds(run, tv, command, cast_type, dlna_action):
    with cast_screen(playing_screen()) as screen:
        r = run(command, "--to", "living room tv", "--secs", SECS)
        sent = media_sent(screen, cast_type)
    assert (r.code, r.stdout) == (0, f"{command}: ok\n"), r
    assert sent[-1]["type"] == cast_type
    r = run(command, "--to", "TV", "--secs", SECS)
    assert (r.code, r.stdout) == (0, f"{command}: ok\n"), r
    assert tv.actions() == [dlna_action]


def test_seek_on_both_kinds(run, tv):
    with cast_screen(playing_screen(session_id=5)) as screen:
        r = run("seek", "90", "--to", "Living Room TV", "--secs", SECS)
        sent = media_sent(screen, "SEEK")
    assert (r.code, r.stdout) == (0, "seek: ok\n"), r
    assert sent[-1] == {"currentTime": 90, "mediaSessionId": 5, "requestId": 3, "type": "SEEK"}
    r = run("seek", "+90", "--to", "TV", "--secs", SECS)
    assert (r.code, r.stdout) == (0, "seek: ok\n"), r
    seek = tv.soap_requests()[-1]
    assert (seek.action, soap_value(seek, "Unit"), soap_value(seek, "Target")) == ("Seek", "REL_TIME", "00:01:30")


@pytest.mark.parametrize("position", ["12.5", "-1"])
def test_unusable_seek_position_is_a_usage_error_after_discovery(run, lan, tv, position):
    before = len(lan["ssdp"].requests)
    r = run("seek", position, "--to", "TV", "--secs", SECS)
    assert (r.code, r.stdout) == (2, ""), r
    assert r.stderr.startswith(USAGE_START) and r.stderr.count("\n") == 1
    assert len(lan["ssdp"].requests) > before
    assert tv.actions() == []


def test_status_on_dlna(run, tv):
    tv.fixed_state, tv.state = True, "PLAYING"
    tv.rel_time, tv.track_duration = "0:00:42.120", "1:30:00"
    r = run("status", "--to", "TV", "--secs", SECS)
    assert (r.code, r.stdout, r.stderr) == (0, "PLAYING 42s / 5400s\nstatus: ok\n", ""), r
    assert tv.actions() == ["GetPositionInfo", "GetTransportInfo"]


def test_status_on_cast_fails_after_connecting(run, lan):
    with cast_screen(playing_screen()) as screen:
        r = run("status", "--to", "Living Room TV", "--secs", SECS)
        connected = screen.wait_for(lambda rec: rec["event"] == "connect", timeout=2)
    assert (r.code, r.stdout, r.stderr) == (1, "", "Error: status is DLNA-only for now\n"), r
    assert connected is not None


def test_dlna_refusal_is_reported(run, tv):
    tv.faults["Pause"] = (500, "Transition not available")
    try:
        r = run("pause", "--to", "TV", "--secs", SECS)
    finally:
        del tv.faults["Pause"]
    assert (r.code, r.stderr) == (1, "Error: TV refused Pause: Transition not available\n"), r


# ---- a Cast screen by its address ----------------------------------------------------

@pytest.mark.parametrize("host", [SCREEN_HOST, "::1"])
def test_cast_screen_by_address_skips_discovery(run, lan, host):
    with cast_screen_at(host) as screen:
        to = (f"[{host}]" if ":" in host else host) + f":{screen.port}"
        before = len(lan["ssdp"].requests)
        start = time.monotonic()
        played = run("play", LINK, "--to", to, "--secs", "30")
        paused = run("pause", "--to", to, "--secs", "30")
        elapsed = time.monotonic() - start
        sent = [p["type"] for p in media_sent(screen, "PAUSE") if p]
    assert (played.code, played.stdout, played.stderr) == (0, f'Playing "movie.mp4" on {to}.\n', ""), played
    assert (paused.code, paused.stdout) == (0, "pause: ok\n"), paused
    assert sent == ["LOAD", "GET_STATUS", "PAUSE"]
    assert elapsed < 10 and len(lan["ssdp"].requests) == before


def test_cast_screen_address_without_port_means_8009(run, lan):
    with cast_screen() as screen:
        r = run("stop", "--to", SCREEN_HOST, "--secs", "30")
        sent = media_sent(screen, "STOP")
    assert (r.code, r.stdout) == (0, "stop: ok\n"), r
    assert sent[-1]["type"] == "STOP"


def test_cast_screen_address_that_does_not_answer(run, lan):
    # Nothing listens on this port: the connection error, not a discovery.
    r = run("pause", "--to", f"{SCREEN_HOST}:1", "--secs", "30")
    assert (r.code, r.stdout) == (1, ""), r
    assert r.stderr.startswith("Error: ") and "no device called" not in r.stderr
