"""The command-line grammar: usage errors, exit statuses, option rules."""
import os
import subprocess
import time

import pytest

from conftest import slack
from fakes.ssdp_responder import SsdpResponder

USAGE = ("korvo-cast bridge | devices | resolve <link> | play <link|file> --to <device> | "
         "pause|resume|stop --to <device> | seek <s> --to <device> | status --to <device> | "
         "device-at <description-url>\n")


@pytest.mark.parametrize("args", [
    ["Devices"],
    ["dev"],
    ["help"],
    ["--help"],
    ["--json"],
    ["--json", "devices"],
    ["play"],
    ["play", "x"],                 # no --to
    ["play", "--to"],             # "--to" is the target and has no value
    ["resolve"],
    ["device-at"],
    ["pause"],
    ["resume", "--to"],
    ["stop", "x", "y"],
    ["seek", "5"],
    ["status", "--title", "x"],
])
def test_usage_errors_print_only_the_usage_line(run, args):
    r = run(*args)
    assert r.code == 2, r
    assert r.stderr == USAGE
    assert r.stdout == ""


@pytest.mark.parametrize("args", [
    ["devices", "--help"],
    ["devices", "-h"],
    ["devices", "--secs", "1", "--help"],
    ["--help", "devices"],
    ["-h"],
    ["bridge", "-h"],
    ["play", "clip.mp4", "--to", "TV", "--help"],
    ["pause", "--to", "-h"],      # even as an option's value
])
def test_help_anywhere_ends_at_once_and_sends_nothing(run, in_netns, args):
    with SsdpResponder() as ssdp:
        start = time.monotonic()
        r = run(*args)
        took = time.monotonic() - start
        heard = ssdp.wait_requests(1, timeout=0.3)
    assert (r.code, r.stdout, r.stderr) == (2, "", USAGE), r
    assert took < slack(0.5), took
    assert heard == []


def test_help_word_is_not_special(run):
    r = run("help", "--json")
    assert (r.code, r.stdout, r.stderr) == (2, "", USAGE)


@pytest.mark.parametrize("link,message", [
    ("ftp://example.invalid/x.mp4", "only http(s) links can be resolved"),
    ("HTTP://example.invalid/x.mp4", "only http(s) links can be resolved"),
])
def test_failing_command_prints_error_and_exits_1(run, link, message):
    r = run("resolve", link)
    assert (r.code, r.stdout, r.stderr) == (1, "", f"Error: {message}\n")


def test_resolve_direct_link_needs_no_network(run):
    r = run("resolve", "https://cdn.example.invalid/videos/clip.MP4?token=1", "extra", "words")
    assert r.code == 0, r
    assert r.stdout == ("https://cdn.example.invalid/videos/clip.MP4?token=1\n"
                        "clip.MP4 (video/mp4, via direct)\n")


def test_json_flag_anywhere_even_as_an_option_value(run):
    r = run("resolve", "http://h.invalid/a.webm", "--title", "--json")
    assert r.code == 0, r
    assert r.stdout == ('{\n  "url": "http://h.invalid/a.webm",\n  "mime": "video/webm",\n'
                        '  "title": "a.webm",\n  "via": "direct"\n}\n')


def test_huge_secs_value_never_crashes(run, in_netns):
    # A window near the 64-bit limit must clamp, not overflow; a description
    # address as --to skips discovery, so this returns at once.
    r = run("pause", "--to", "http://127.0.0.1:9/none.xml", "--secs", "18446744073709551615", timeout=20)
    assert r.code == 1, r
    assert r.stderr.startswith("Error: error sending request for url (http://127.0.0.1:9/none.xml)")


def test_huge_discovery_window_keeps_listening_instead_of_crashing(korvo, in_netns):
    proc = subprocess.Popen([korvo, "devices", "--secs", "18446744073709551615"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(timeout=2)
    finally:
        proc.kill()
        out, err = proc.communicate()
    assert err == b""


# ---- standard output that cannot be written -------------------------------------------

def stdout_error(cause):
    return f"Error: cannot write to standard output\n\nCaused by:\n    {cause}\n"


@pytest.mark.parametrize("args", [
    ["resolve", "http://host.invalid/a.mp4"],
    ["resolve", "http://host.invalid/a.mp4", "--json"],
    ["bridge", "--port", "0"],    # the banner: the server must not start
])
@pytest.mark.posix_only("/dev/full and the text of ENOSPC")
def test_full_standard_output_fails_the_command(korvo, args):
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([korvo, *args], stdout=full, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=10)
    assert (proc.returncode, proc.stderr.decode()) == (1, stdout_error("No space left on device"))


def test_failure_status_even_when_standard_error_is_full_too(korvo):
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([korvo, "resolve", "http://host.invalid/a.mp4"], stdout=full, stderr=full,
                              stdin=subprocess.DEVNULL, timeout=10)
    assert proc.returncode == 1


@pytest.mark.posix_only("SIGPIPE and the text of EPIPE")
def test_closed_pipe_on_standard_output_fails_the_command(korvo):
    read_end, write_end = os.pipe()
    os.close(read_end)  # the reader is gone before anything is written
    try:
        # SIGPIPE stays ignored, as Python has it, so the write itself reports
        # the closed pipe; what a default disposition does is the program's
        # start-up's concern.
        proc = subprocess.run([korvo, "resolve", "http://host.invalid/a.mp4"], stdout=write_end,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=10,
                              restore_signals=False)
    finally:
        os.close(write_end)
    assert (proc.returncode, proc.stderr.decode()) == (1, stdout_error("Broken pipe"))


@pytest.mark.posix_only("descriptor 1 closed before exec")
def test_standard_output_closed_fails_the_command(korvo):
    proc = subprocess.run([korvo, "resolve", "http://host.invalid/a.mp4"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=10,
                          preexec_fn=lambda: os.close(1))
    assert (proc.returncode, proc.stderr.decode()) == (1, stdout_error("Bad file descriptor"))
