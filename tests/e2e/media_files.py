"""Media files made at test time with Debian's ffmpeg, a few seconds each: one
that every screen plays, and one for each reason to convert."""
import subprocess

SECONDS = 3
PICTURE = ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25"]
SOUND = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
H264 = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]

HEVC10 = ["-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-x265-params", "log-level=error"]

# name: the streams and codecs of ffmpeg's command line
MEDIA = {
    "h264_aac.mp4": PICTURE + SOUND + H264 + ["-c:a", "aac"],
    "hevc10.mkv": PICTURE + SOUND + HEVC10 + ["-c:a", "aac"],
    "h264_ac3.mkv": PICTURE + SOUND + H264 + ["-c:a", "ac3"],
    "mpeg2.ts": PICTURE + SOUND + ["-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts"],
    "vp9_opus.webm": PICTURE + SOUND + ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
                                        "-c:a", "libopus"],
    # Two SubRip streams: English, then French.
    "subtitles.mkv": PICTURE + SOUND + ["-i", "{english}", "-i", "{french}",
                                        "-map", "0", "-map", "1", "-map", "2", "-map", "3"] + H264 +
                     ["-c:a", "aac", "-c:s", "srt",
                      "-metadata:s:s:0", "language=eng", "-metadata:s:s:1", "language=fre"],
}

SUBTITLES = {"english": "Hello", "french": "Bonjour"}


def make_files(folder, media):
    """The files of `media` ({name: (seconds, ffmpeg's arguments)}) in `folder`; {name: path}."""
    texts = {}
    for key, words in SUBTITLES.items():
        path = folder / f"{key}.srt"
        path.write_text(f"1\n00:00:00,500 --> 00:00:02,000\n{words}\n\n")
        texts["{" + key + "}"] = str(path)
    made = {}
    for name, (seconds, args) in media.items():
        path = folder / name
        args = [texts.get(a, a) for a in args]
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", *args, "-t", str(seconds), str(path)],
                       check=True, timeout=300)
        made[name] = str(path)
    return made


def make_media(folder):
    """Every file of MEDIA in `folder`; {name: path}."""
    return make_files(folder, {name: (SECONDS, args) for name, args in MEDIA.items()})


def picture_times(data, folder):
    """The times of the video pictures in a stream, in order: what it holds, whatever its clock says
    before the first (a stream from a later time starts its clock there)."""
    out = folder / "pictures"
    out.write_bytes(data)
    times = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time",
                            "-of", "csv=p=0", str(out)], capture_output=True, text=True, check=True).stdout.split()
    return sorted(float(t.strip(",")) for t in times)
