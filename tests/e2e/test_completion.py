"""Tab completion for bash (packaging/korvo-cast.bash), driven the way bash
drives it: COMP_WORDS and COMP_CWORD set, the function called, COMPREPLY read."""
import subprocess

import pytest

from conftest import ROOT

SCRIPT = ROOT / "packaging" / "korvo-cast.bash"
COMMANDS = ["bridge", "devices", "resolve", "play", "pause", "resume", "stop", "seek", "status", "device-at"]


def complete(words, cwd=None):
    """The completions bash offers with the cursor at the end of `words`
    (the last word is the one being typed)."""
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
    script = (f"source '{SCRIPT}'\n"
              f"COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}\n"
              "_korvo_cast\n"
              "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    out = subprocess.run(["bash", "--norc", "-c", script], capture_output=True, text=True, cwd=cwd,
                         check=True, timeout=10)
    assert out.stderr == ""
    return sorted(w for w in out.stdout.split("\n") if w)


@pytest.mark.parametrize("words,want", [
    (["korvo-cast", ""], sorted(COMMANDS)),
    (["korvo-cast", "p"], ["pause", "play"]),
    (["korvo-cast", "de"], ["device-at", "devices"]),
    (["korvo-cast", "bridge", ""], ["--page", "--port"]),
    (["korvo-cast", "devices", "--"], ["--json", "--secs"]),
    (["korvo-cast", "devices", "--json", ""], ["--secs"]),
    (["korvo-cast", "resolve", "https://example.com/a", "--"], ["--json"]),
    (["korvo-cast", "pause", "--"], ["--secs", "--to"]),
    (["korvo-cast", "seek", "90", "--to", "tv", "--"], ["--secs"]),
    (["korvo-cast", "play", "x.mp4", "--to", "tv", "--t"], ["--title", "--transcode"]),
    (["korvo-cast", "status", "--to", "tv", "--secs", "2", ""], []),
    (["korvo-cast", "device-at", "--"], []),
    (["korvo-cast", "Devices", "--"], []),
    (["korvo-cast", "play", "x.mp4", "--transcode", "a"], ["always", "auto"]),
])
def test_commands_and_options(words, want):
    assert complete(words) == want


@pytest.mark.parametrize("option", ["--to", "--secs", "--port", "--title"])
def test_option_values_are_left_to_the_user(option):
    # Screen names would need a discovery run: nothing is offered.
    assert complete(["korvo-cast", "play", "x.mp4", option, ""]) == []


def test_play_completes_files_first(tmp_path):
    (tmp_path / "holiday clip.mp4").write_bytes(b"")
    (tmp_path / "home").mkdir()
    assert complete(["korvo-cast", "play", "ho"], cwd=tmp_path) == ["holiday clip.mp4", "home"]
    assert complete(["korvo-cast", "play", ""], cwd=tmp_path) == sorted(
        ["holiday clip.mp4", "home", "--to", "--secs", "--title", "--port", "--subs", "--transcode"])
    # After the file only options.
    assert complete(["korvo-cast", "play", "home", "ho"], cwd=tmp_path) == []
    # The subtitles are a file again.
    (tmp_path / "holiday.srt").write_bytes(b"")
    assert complete(["korvo-cast", "play", "x.mp4", "--subs", "holiday."], cwd=tmp_path) == ["holiday.srt"]
