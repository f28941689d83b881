"""The conversion pieces on real media made here with Debian's ffmpeg: what
ffprobe says of each file, what is decided for a Cast model or a DLNA
renderer's Sink list (from the fake renderer's ConnectionManager), and what
the converted stream holds by ffprobe, from the start and from a time."""
import json
import os
import shutil
import subprocess

import pytest

from media_files import SECONDS, picture_times
from fakes.renderer import FakeRenderer, fault_body

pytestmark = [
    pytest.mark.skipif(not (shutil.which("ffmpeg") and shutil.which("ffprobe")),
                       reason="needs ffmpeg and ffprobe (Debian's ffmpeg package)"),
    pytest.mark.posix_only("the ffmpeg and ffprobe here are Linux programs; Debian has no Windows build of them"),
]

@pytest.fixture(scope="module")
def media(test_media):
    return test_media


@pytest.fixture(scope="module")
def driver(korvo):
    path = os.path.join(os.path.dirname(korvo), "tool_convert_driver")
    if not os.path.exists(path):
        pytest.fail(f"driver program not found at {path}")

    def run(*args, timeout=120, env=None):
        return subprocess.run([path, *args], capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL,
                              env=env)
    return run


def probe_json(driver, path):
    p = driver("probe", path)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)


def ffprobe(data, tmp_path):
    out = tmp_path / "served"
    out.write_bytes(data)
    p = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", str(out)],
                       capture_output=True, check=True, timeout=60)
    return json.loads(p.stdout)


@pytest.mark.parametrize("name, container, video, profile, depth, audio", [
    ("h264_aac.mp4", "mp4", "h264", "Constrained Baseline", 8, "aac"),
    ("hevc10.mkv", "matroska", "hevc", "Main 10", 10, "aac"),
    ("h264_ac3.mkv", "matroska", "h264", "Constrained Baseline", 8, "ac3"),
    ("mpeg2.ts", "mpegts", "mpeg2video", "Main", 8, "mp2"),
    ("vp9_opus.webm", "webm", "vp9", "Profile 0", 8, "opus"),
])
def test_probe_record(driver, media, name, container, video, profile, depth, audio):
    m = probe_json(driver, media[name])
    assert (m["container"], m["video_codec"], m["video_profile"], m["bit_depth"], m["audio_codec"]) == \
        (container, video, profile, depth, audio)
    assert (m["width"], m["height"]) == (320, 240)
    assert abs(m["duration"] - SECONDS) < 0.2
    assert m["channels"] == 1


def test_probe_subtitles_and_unreadable_files(driver, media, tmp_path):
    m = probe_json(driver, media["subtitles.mkv"])
    assert [(s["codec"], s["language"]) for s in m["subtitles"]] == [("subrip", "eng"), ("subrip", "fre")]
    junk = tmp_path / "not media.mp4"
    junk.write_bytes(b"\x00 this is no film " * 100)
    p = driver("probe", str(junk))
    assert (p.returncode, p.stdout) == (0, b"unknown\n")


def test_without_ffprobe_the_probe_fails(driver, media):
    p = driver("probe", media["h264_aac.mp4"], env={"PATH": "/nonexistent"})
    assert p.returncode == 1
    assert p.stderr == b"Error: ffprobe is not on the executable search path\n"


@pytest.mark.parametrize("name, screen, mode, line", [
    ("h264_aac.mp4", "cast:", "none", ""),
    ("hevc10.mkv", "cast:Chromecast", "all", "Converting to H.264 and AAC for this screen."),
    ("hevc10.mkv", "cast:Chromecast Ultra", "repackage", "Repackaging as MP4 for this screen."),
    ("h264_ac3.mkv", "cast:", "sound", "Converting the sound from AC-3 to AAC for this screen."),
    ("mpeg2.ts", "cast:", "all", "Converting to H.264 and AAC for this screen."),
    ("vp9_opus.webm", "cast:", "all", "Converting to H.264 and AAC for this screen."),
    ("vp9_opus.webm", "cast:Chromecast with Google TV", "none", ""),
])
def test_decide_for_cast(driver, media, name, screen, mode, line):
    p = driver("decide", media[name], screen)
    assert p.returncode == 0, p.stderr
    d = json.loads(p.stdout)
    assert (d["mode"], d["line"]) == (mode, line)


TS_AVC_AAC = ("http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_ISO;DLNA.ORG_OP=01,"
              "http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_HD_50_AC3_ISO,"
              "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3")
MP4_ONLY = "http-get:*:video/mp4:*"


@pytest.mark.parametrize("name, sink, mode, container, mime", [
    ("h264_ac3.mkv", TS_AVC_AAC, "repackage", "mpegts", "video/mpeg"),
    ("hevc10.mkv", TS_AVC_AAC, "all", "mpegts", "video/mpeg"),
    ("mpeg2.ts", TS_AVC_AAC, "all", "mpegts", "video/mpeg"),
    ("h264_ac3.mkv", MP4_ONLY, "repackage", "mp4", "video/mp4"),
    ("h264_aac.mp4", MP4_ONLY, "none", "mp4", ""),
    ("vp9_opus.webm", "http-get:*:*:*", "none", "mp4", ""),
    ("vp9_opus.webm", "", "none", "mp4", ""),
    ("vp9_opus.webm", None, "none", "mp4", ""),  # no ConnectionManager at all
])
def test_decide_for_dlna_by_its_sink_list(driver, media, name, sink, mode, container, mime):
    with FakeRenderer(sink=sink) as tv:
        p = driver("decide", media[name], tv.description_url)
        asked = [r.action for r in tv.soap_requests()]
    assert p.returncode == 0, p.stderr
    d = json.loads(p.stdout)
    assert (d["mode"], d["container"], d["mime"]) == (mode, container, mime)
    assert asked == ([] if sink is None else ["GetProtocolInfo"])


def test_sink_list_request_on_the_wire(driver, media):
    with FakeRenderer(sink=MP4_ONLY) as tv:
        driver("decide", media["h264_aac.mp4"], tv.description_url)
        (request,) = tv.soap_requests()
    assert request.path == "/upnp/control/ConnectionManager1"
    assert request.headers["soapaction"] == '"urn:schemas-upnp-org:service:ConnectionManager:1#GetProtocolInfo"'
    assert ('<s:Body><u:GetProtocolInfo xmlns:u="urn:schemas-upnp-org:service:ConnectionManager:1">'
            "</u:GetProtocolInfo></s:Body>") in request.body


def test_a_renderer_refusing_the_question_is_trusted(driver, media):
    with FakeRenderer(sink=MP4_ONLY) as tv:
        tv.protocol_info = lambda action: (500, fault_body("Action Failed", 501))
        p = driver("decide", media["vp9_opus.webm"], tv.description_url)
    assert p.returncode == 0, p.stderr
    assert json.loads(p.stdout)["mode"] == "none"


@pytest.mark.parametrize("name, screen, start, video, audio, format_name", [
    ("h264_ac3.mkv", "cast:", 0, "h264", "aac", "mov,mp4,m4a,3gp,3g2,mj2"),
    ("hevc10.mkv", "cast:", 0, "h264", "aac", "mov,mp4,m4a,3gp,3g2,mj2"),
    ("hevc10.mkv", "cast:Chromecast Ultra", 0, "hevc", "aac", "mov,mp4,m4a,3gp,3g2,mj2"),
    ("vp9_opus.webm", "cast:", 1.0, "h264", "aac", "mov,mp4,m4a,3gp,3g2,mj2"),
    ("mpeg2.ts", "cast:", 1.5, "h264", "aac", "mov,mp4,m4a,3gp,3g2,mj2"),
])
def test_converted_stream(driver, media, tmp_path, name, screen, start, video, audio, format_name):
    p = driver("convert", media[name], screen, str(start))
    assert p.returncode == 0, p.stderr
    served = ffprobe(p.stdout, tmp_path)
    codecs = {s["codec_type"]: s for s in served["streams"]}
    assert codecs["video"]["codec_name"] == video
    assert codecs["audio"]["codec_name"] == audio
    if video == "h264" and name != "h264_ac3.mkv":
        assert (codecs["video"]["profile"], codecs["video"]["pix_fmt"]) == ("High", "yuv420p")
        assert codecs["audio"]["channels"] == 2
    assert served["format"]["format_name"] == format_name
    # A stream from a start time holds what is left of the file, its clock starting there.
    pictures = picture_times(p.stdout, tmp_path)
    assert abs(pictures[-1] - pictures[0] - (SECONDS - start)) < 0.35, pictures[:2] + pictures[-2:]
    if name != "h264_ac3.mkv":  # a copied video starts at the key picture before
        assert abs(pictures[0] - start) < 0.15


def test_converted_stream_for_dlna_is_mpeg_ts(driver, media, tmp_path):
    with FakeRenderer(sink=TS_AVC_AAC) as tv:
        p = driver("convert", media["hevc10.mkv"], tv.description_url, "0")
    assert p.returncode == 0, p.stderr
    served = ffprobe(p.stdout, tmp_path)
    assert served["format"]["format_name"] == "mpegts"
    assert sorted(s["codec_name"] for s in served["streams"]) == ["aac", "h264"]


def test_a_file_that_plays_is_not_converted(driver, media):
    p = driver("convert", media["h264_aac.mp4"], "cast:", "0")
    assert (p.returncode, p.stdout, p.stderr) == (3, b"", b"unchanged\n")


def test_a_failing_ffmpeg_gives_its_error_line(driver, media, tmp_path):
    # A fake ffmpeg first on PATH stands for any ffmpeg that fails.
    fake = tmp_path / "bin"
    fake.mkdir()
    script = fake / "ffmpeg"
    script.write_text("#!/bin/sh\necho 'some warning' >&2\necho 'file:x: Invalid data found' >&2\nexit 1\n")
    script.chmod(0o755)
    env = dict(os.environ, PATH=f"{fake}:{os.environ['PATH']}")
    p = driver("convert", media["h264_ac3.mkv"], "cast:", "0", env=env)
    assert p.returncode == 1
    assert p.stderr.endswith(b"Error: ffmpeg failed: file:x: Invalid data found\n")
