"""play with files a screen may not decode: what is decided for the fake Cast
screen and for fake renderers with different Sink lists, what the LOAD or the
DIDL-Lite says, what the share then serves (by ffprobe), seeking a converted
stream from another process, the file's own subtitles, and --transcode."""
import json
import os
import pty
import re
import subprocess

import pytest

from conftest import SCREEN_HOST
from fakes.cast_receiver import NS_MEDIA, NS_RECEIVER, FakeCastReceiver, idle_screen, media_status, reply
from fakes.renderer import FakeRenderer
from media_files import SECONDS, picture_times
from play_helpers import SHARING, fetch, load_of, read_pty_line, set_uri_of

pytestmark = pytest.mark.posix_only("the ffmpeg and ffprobe here are Linux programs; Debian has no Windows build")

STREAM_ADDRESS = re.compile(r"^http://198\.51\.100\.1:\d+/[0-9a-f]{16}/[^?]+\?start=(\d+(?:\.\d+)?)$")
# A renderer that plays MPEG-TS with H.264 and AAC, and nothing else we make.
TS_ONLY = "http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5"


def remembering_screen():
    """An idle Cast screen that tells, as a receiver does, what it was last given."""
    script = idle_screen()
    for rule in script["rules"]:
        if rule["namespace"] == NS_MEDIA:
            rule["actions"] = [reply(media_status(1, media="$media"), NS_MEDIA)]
    return script


@pytest.fixture
def cast(in_netns):
    with FakeCastReceiver(remembering_screen(), host=SCREEN_HOST, port=0) as screen:
        screen.to = f"{SCREEN_HOST}:{screen.port}"
        yield screen


def ffprobe_of(data, tmp_path):
    out = tmp_path / "served"
    out.write_bytes(data)
    p = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", str(out)],
                       capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr.decode()
    got = json.loads(p.stdout)
    codecs = sorted(s["codec_name"] for s in got["streams"])
    return codecs, float(got["format"]["duration"]), got["format"]["format_name"]


def media_frames(screen, kind):
    return [f["payload"] for f in screen.frames()
            if f["namespace"] == NS_MEDIA and (f["payload"] or {}).get("type") == kind]


def env_with(**values):
    env = dict(os.environ)
    env.update(values)
    return env


# ---- Cast --------------------------------------------------------------------------------

@pytest.mark.parametrize("name,line,codecs", [
    ("h264_ac3.mkv", "Converting the sound from AC-3 to AAC for this screen.\n", ["aac", "h264"]),
    ("hevc10.mkv", "Converting to H.264 and AAC for this screen.\n", ["aac", "h264"]),
    ("mpeg2.ts", "Converting to H.264 and AAC for this screen.\n", ["aac", "h264"]),
    # VP9 plays only on some models; a screen named by its address is taken to be any.
    ("vp9_opus.webm", "Converting to H.264 and AAC for this screen.\n", ["aac", "h264"]),
])
def test_cast_gets_a_converted_stream(play, cast, test_media, tmp_path, name, line, codecs):
    p = play(test_media[name], "--to", cast.to, "--port", "0")
    assert p.lines(3) == [f'Playing "{name}" on {cast.to}.\n', SHARING, line]
    load = load_of(cast)["payload"]
    media = load["media"]
    assert STREAM_ADDRESS.match(media["contentId"]).group(1) == "0", media["contentId"]
    assert media["contentType"] == "video/mp4"
    assert abs(media["duration"] - SECONDS) < 0.2
    assert load["currentTime"] == 0
    status, headers, body = fetch(media["contentId"])
    assert status == 200 and headers["content-type"] == "video/mp4"
    got_codecs, duration, _ = ffprobe_of(body, tmp_path)
    assert got_codecs == codecs
    assert abs(duration - SECONDS) < 0.35


def test_a_file_the_screen_plays_goes_out_as_it_is(play, cast, test_media):
    path = test_media["h264_aac.mp4"]
    p = play(path, "--to", cast.to, "--port", "0")
    assert p.lines(2) == [f'Playing "h264_aac.mp4" on {cast.to}.\n', SHARING]
    media = load_of(cast)["payload"]["media"]
    assert "?" not in media["contentId"] and "duration" not in media
    assert media["contentType"] == "video/mp4"
    with open(path, "rb") as f:
        assert fetch(media["contentId"])[2] == f.read()


def test_never_sends_the_file_as_it_is(play, cast, test_media):
    path = test_media["h264_ac3.mkv"]
    p = play(path, "--to", cast.to, "--port", "0", "--transcode", "never")
    assert p.lines(2) == [f'Playing "h264_ac3.mkv" on {cast.to}.\n', SHARING]
    media = load_of(cast)["payload"]["media"]
    assert "?" not in media["contentId"] and media["contentType"] == "video/x-matroska"
    with open(path, "rb") as f:
        assert fetch(media["contentId"])[2] == f.read()


def test_always_converts_what_would_play(play, cast, test_media, tmp_path):
    p = play(test_media["h264_aac.mp4"], "--to", cast.to, "--port", "0", "--transcode", "always")
    assert p.lines(3)[2] == "Converting to H.264 and AAC for this screen.\n"
    media = load_of(cast)["payload"]["media"]
    assert STREAM_ADDRESS.match(media["contentId"])
    assert ffprobe_of(fetch(media["contentId"])[2], tmp_path)[0] == ["aac", "h264"]


def test_without_ffmpeg(run, cast, test_media, tmp_path):
    """No ffmpeg on PATH: "always" fails before the screen hears anything, "auto" plays the file as it is
    (the hint is for a terminal only)."""
    empty = tmp_path / "bin"
    empty.mkdir()
    r = run("play", test_media["h264_ac3.mkv"], "--to", cast.to, "--port", "0", "--transcode", "always",
            env={"PATH": str(empty)})
    assert r.code == 1
    assert r.stderr == ("Error: converting needs ffmpeg and ffprobe, which are not installed; install ffmpeg from "
                        "your system's packages (on Debian and Ubuntu: sudo apt install ffmpeg)\n")
    assert r.stdout == ""
    assert cast.frames() == []


def test_without_ffmpeg_auto_plays_and_tells_a_terminal(korvo, cast, test_media, tmp_path):
    empty = tmp_path / "bin"
    empty.mkdir()
    parent, child = pty.openpty()
    proc = subprocess.Popen([korvo, "play", test_media["h264_ac3.mkv"], "--to", cast.to, "--port", "0"],
                            stdout=subprocess.PIPE, stderr=child, stdin=subprocess.DEVNULL,
                            env={"PATH": str(empty)})
    os.close(child)
    try:
        assert proc.stdout.readline().decode() == f'Playing "h264_ac3.mkv" on {cast.to}.\n'
        assert proc.stdout.readline().decode() == SHARING
        assert read_pty_line(parent, 10).decode() == (
            "ffmpeg is not installed, so the file goes to the screen as it is and may not play. To convert what a "
            "screen cannot play, install ffmpeg from your system's packages (on Debian and Ubuntu: "
            "sudo apt install ffmpeg).\r\n")
        media = load_of(cast)["payload"]["media"]
        assert "?" not in media["contentId"] and media["contentType"] == "video/x-matroska"
    finally:
        proc.kill()
        proc.wait(10)
        os.close(parent)


# ---- DLNA --------------------------------------------------------------------------------

# Where the video is copied (sound only), a stream from a time starts at the key picture before it.
@pytest.mark.parametrize("sink,name,mime,format_name,video_copied", [
    (TS_ONLY, "hevc10.mkv", "video/mpeg", "mpegts", False),
    (TS_ONLY, "h264_ac3.mkv", "video/mpeg", "mpegts", True),
    ("http-get:*:video/mp4:*", "mpeg2.ts", "video/mp4", "mov,mp4,m4a,3gp,3g2,mj2", False),
])
def test_renderer_gets_what_its_sink_list_accepts(play, in_netns, test_media, tmp_path, sink, name, mime,
                                                   format_name, video_copied):
    with FakeRenderer(name="TV", host=SCREEN_HOST, sink=sink) as tv:
        p = play(test_media[name], "--to", tv.description_url, "--port", "0")
        lines = p.lines(3)
        assert lines[:2] == ['Playing "' + name + '" on TV.\n', SHARING]
        assert lines[2].startswith("Converting ")
        url, didl = set_uri_of(tv)
        assert STREAM_ADDRESS.match(url).group(1) == "0"
        assert (f'<res protocolInfo="http-get:*:{mime}:DLNA.ORG_OP=10;DLNA.ORG_CI=1;'
                f'DLNA.ORG_FLAGS=01700000000000000000000000000000" duration="0:00:0{SECONDS}.') in didl
        status, headers, body = fetch(url, headers={"getcontentFeatures.dlna.org": "1"})
        assert status == 200 and headers["content-type"] == mime
        assert headers["contentfeatures.dlna.org"].startswith("DLNA.ORG_OP=10;DLNA.ORG_CI=1;")
        codecs, duration, got_format = ffprobe_of(body, tmp_path)
        assert codecs == ["aac", "h264"] and got_format == format_name
        assert abs(duration - SECONDS) < 0.5
        # Time seeking: the stream from a time, said back in the answer.
        status, headers, body = fetch(url, headers={"TimeSeekRange.dlna.org": "npt=1-"})
        assert status == 200 and headers["timeseekrange.dlna.org"].startswith("npt=1.000-")
        pictures = picture_times(body, tmp_path)
        span = pictures[-1] - pictures[0]
        assert span < SECONDS if video_copied else abs(span - (SECONDS - 1)) < 0.2, pictures[:2] + pictures[-2:]


def test_a_renderer_that_takes_the_file_gets_it_as_it_is(play, in_netns, test_media):
    with FakeRenderer(name="TV", host=SCREEN_HOST, sink="http-get:*:video/x-matroska:*") as tv:
        p = play(test_media["h264_ac3.mkv"], "--to", tv.description_url, "--port", "0")
        assert p.lines(2) == ['Playing "h264_ac3.mkv" on TV.\n', SHARING]
        url, didl = set_uri_of(tv)
        assert "?" not in url and "DLNA.ORG_OP=01;" in didl and "duration=" not in didl


# ---- seeking a converted stream, from another process -------------------------------------

def test_cast_seek_loads_a_converted_stream_again(play, run, cast, test_media, tmp_path):
    p = play(test_media["hevc10.mkv"], "--to", cast.to, "--port", "0")
    p.lines(3)
    first = load_of(cast)["payload"]
    r = run("seek", "1", "--to", cast.to)
    assert (r.code, r.stdout) == (0, "seek: ok\n"), r.stderr
    loads = media_frames(cast, "LOAD")
    assert len(loads) == 2 and media_frames(cast, "SEEK") == []
    again = loads[1]
    assert again["currentTime"] == 1
    assert again["media"]["contentId"] == first["media"]["contentId"].replace("?start=0", "?start=1")
    assert {k: v for k, v in again["media"].items() if k != "contentId"} == \
        {k: v for k, v in first["media"].items() if k != "contentId"}
    # The stream from there holds what follows, its clock starting where it is in the film.
    pictures = picture_times(fetch(again["media"]["contentId"])[2], tmp_path)
    # (The encoder's B-pictures put the first picture shown a few frames in, from the start as from here.)
    assert abs(pictures[0] - 1) < 0.15 and abs(pictures[-1] - SECONDS) < 0.15, pictures[:3] + pictures[-3:]


def test_cast_seek_on_a_file_as_it_is_seeks(run, in_netns):
    media = {"contentId": "http://198.51.100.1:8765/0123456789abcdef/film.mp4", "contentType": "video/mp4"}
    with FakeCastReceiver(
            {"rules": [{"namespace": NS_RECEIVER, "type": "GET_STATUS",
                        "actions": [reply({"requestId": "$requestId", "type": "RECEIVER_STATUS", "status": {
                            "applications": [{"appId": "CC1AD845", "transportId": "web-1"}]}}, NS_RECEIVER)]},
                       {"namespace": NS_MEDIA, "type": "GET_STATUS",
                        "actions": [reply(media_status(4, media=media), NS_MEDIA)]}]},
            host=SCREEN_HOST) as screen:
        r = run("seek", "42", "--to", f"{SCREEN_HOST}:{screen.port}")
        assert (r.code, r.stdout) == (0, "seek: ok\n"), r.stderr
        seeks = media_frames(screen, "SEEK")
        assert [(s["currentTime"], s["mediaSessionId"]) for s in seeks] == [(42, 4)]
        assert media_frames(screen, "LOAD") == []


def test_dlna_seek_sets_a_converted_stream_again_where_seek_is_refused(run, in_netns):
    stream = "http://198.51.100.1:8765/0123456789abcdef/film.mkv?start=0"
    with FakeRenderer(name="TV", host=SCREEN_HOST, faults={"Seek": (500, "Seek mode not supported")}) as tv:
        tv.current_uri = stream
        # As the renderer holds it: the DIDL-Lite escaped once more as SOAP text.
        tv.current_metadata = f"&lt;DIDL-Lite&gt;&lt;res duration=&quot;0:01:35.000&quot;&gt;{stream}&lt;/res&gt;&lt;/DIDL-Lite&gt;"
        r = run("seek", "30", "--to", tv.description_url)
        assert (r.code, r.stdout) == (0, "seek: ok\n"), r.stderr
        assert tv.actions() == ["Seek", "GetMediaInfo", "Stop", "SetAVTransportURI", "Play"]
        url, didl = set_uri_of(tv)
        assert url == stream.replace("?start=0", "?start=30")
        assert didl == f'<DIDL-Lite><res duration="0:01:35.000">{url}</res></DIDL-Lite>'


def test_dlna_seek_refused_on_a_file_as_it_is_fails_as_before(run, in_netns):
    with FakeRenderer(name="TV", host=SCREEN_HOST, faults={"Seek": (500, "Seek mode not supported")}) as tv:
        tv.current_uri = "http://198.51.100.1:8765/0123456789abcdef/film.mp4"
        r = run("seek", "30", "--to", tv.description_url)
        assert r.code == 1 and "Seek mode not supported" in r.stderr
        assert tv.actions() == ["Seek", "GetMediaInfo"]


# ---- the file's own subtitles ----------------------------------------------------------------

@pytest.mark.parametrize("language,name,words", [
    ("fr_FR.UTF-8", "fre", "Bonjour"),
    ("C", "eng", "Hello"),  # no language: the first stream
])
def test_subtitles_inside_the_file_are_offered(play, cast, test_media, language, name, words):
    p = play(test_media["subtitles.mkv"], "--to", cast.to, "--port", "0",
             env=env_with(LC_ALL="", LC_MESSAGES="", LANG=language))
    p.lines(3)
    load = load_of(cast)["payload"]
    track = load["media"]["tracks"][0]
    assert track["name"] == name and load["activeTrackIds"] == [1]
    status, headers, body = fetch(track["trackContentId"])
    assert status == 200 and headers["content-type"] == "text/vtt"
    # The times as ffmpeg reads them from the file, which starts a few milliseconds in.
    text = body.decode()
    assert re.fullmatch(rf"WEBVTT\n\n00:00:00\.5\d\d --> 00:00:02\.0\d\d\n{words}\n", text), text


def test_given_subtitles_win_over_the_files_own(play, cast, test_media, tmp_path):
    subs = tmp_path / "mine.srt"
    subs.write_text("1\n00:00:01,000 --> 00:00:02,000\nMine\n")
    p = play(test_media["subtitles.mkv"], "--to", cast.to, "--port", "0", "--subs", subs)
    p.lines(3)
    track = load_of(cast)["payload"]["media"]["tracks"][0]
    assert track["name"] == "mine.srt"
    assert fetch(track["trackContentId"])[2].decode().endswith("Mine\n")
