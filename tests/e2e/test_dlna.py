"""AVTransport control of a DLNA renderer against the fake renderer (on
loopback): the actions driven through tool_dlna_driver, and the whole program
reaching the renderer by its description address."""
import os
import subprocess
import time

import pytest

from fakes.renderer import AVT, CONTROL_PATH, FakeRenderer, fault_body

FLAGS = "01700000000000000000000000000000"
ENVELOPE_HEAD = ('<?xml version="1.0" encoding="utf-8"?>'
                 '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                 's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>')


def envelope(action, arguments=""):
    return (ENVELOPE_HEAD + f'<u:{action} xmlns:u="{AVT}"><InstanceID>0</InstanceID>{arguments}'
            f"</u:{action}></s:Body></s:Envelope>")


def esc(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


@pytest.fixture(scope="session")
def driver(korvo):
    path = os.path.join(os.path.dirname(korvo), "tool_dlna_driver")
    if not os.path.exists(path):
        pytest.fail(f"driver program not found at {path}")

    def run(action, control_url, *args, name="Bedroom TV", timeout=30):
        start = time.monotonic()
        p = subprocess.run([path, action, control_url or "-", name, *args], capture_output=True,
                           timeout=timeout, stdin=subprocess.DEVNULL)
        p.elapsed = time.monotonic() - start
        p.out = p.stdout.decode("utf-8", "replace")
        return p
    return run


def test_pause_request_on_the_wire(driver):
    with FakeRenderer() as tv:
        r = driver("pause", tv.control_url)
        assert (r.returncode, r.out) == (0, "ok\n"), r
        [req] = tv.requests
    assert (req.method, req.path) == ("POST", CONTROL_PATH)
    assert req.body == (
        '<?xml version="1.0" encoding="utf-8"?>'
        '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
        's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
        '<s:Body><u:Pause xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">'
        "<InstanceID>0</InstanceID></u:Pause></s:Body></s:Envelope>")
    assert req.headers["soapaction"] == '"urn:schemas-upnp-org:service:AVTransport:1#Pause"'
    assert req.headers["content-type"] == 'text/xml; charset="utf-8"'
    assert "user-agent" not in req.headers
    assert req.headers["content-length"] == str(len(req.body.encode()))


@pytest.mark.parametrize("action,args,sent", [
    ("resume", [], [("Play", "<Speed>1</Speed>")]),
    ("stop", [], [("Stop", "")]),
    ("seek", ["3723"], [("Seek", "<Unit>REL_TIME</Unit><Target>01:02:03</Target>")]),
    ("seek", ["59"], [("Seek", "<Unit>REL_TIME</Unit><Target>00:00:59</Target>")]),
    ("seek", ["360000"], [("Seek", "<Unit>REL_TIME</Unit><Target>100:00:00</Target>")]),
    ("status", [], [("GetPositionInfo", ""), ("GetTransportInfo", "")]),
])
def test_each_operation_sends_exactly_its_actions(driver, action, args, sent):
    with FakeRenderer() as tv:
        r = driver(action, tv.control_url, *args)
        assert r.returncode == 0, r
        reqs = tv.soap_requests()
    assert [(q.action, q.body) for q in reqs] == [(a, envelope(a, x)) for a, x in sent]


def test_play_sequence_with_escaped_address_and_title(driver):
    url = "http://192.168.1.10:8000/a.mp4?x=1&y=2"
    with FakeRenderer() as tv:
        r = driver("play", tv.control_url, url, "video/mp4", "Tom & Jerry")
        assert (r.returncode, r.out) == (0, "ok\n"), r
        stop, set_uri, play = tv.soap_requests()
    assert [stop.action, set_uri.action, play.action] == ["Stop", "SetAVTransportURI", "Play"]
    assert stop.body == envelope("Stop")
    assert play.body == envelope("Play", "<Speed>1</Speed>")
    assert play.time - set_uri.time >= 0.4

    didl = ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" '
            'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
            '<item id="korvo" parentID="0" restricted="1"><dc:title>Tom &amp; Jerry</dc:title>'
            "<upnp:class>object.item.videoItem</upnp:class>"
            f'<res protocolInfo="http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_FLAGS={FLAGS}">'
            "http://192.168.1.10:8000/a.mp4?x=1&amp;y=2</res></item></DIDL-Lite>")
    assert set_uri.body == envelope(
        "SetAVTransportURI",
        f"<CurrentURI>{esc(url)}</CurrentURI><CurrentURIMetaData>{esc(didl)}</CurrentURIMetaData>")
    # Spelled out: one escape in the address, two inside the metadata.
    assert "<CurrentURI>http://192.168.1.10:8000/a.mp4?x=1&amp;y=2</CurrentURI>" in set_uri.body
    assert "a.mp4?x=1&amp;amp;y=2&lt;/res&gt;" in set_uri.body
    assert "&lt;dc:title&gt;Tom &amp;amp; Jerry&lt;/dc:title&gt;" in set_uri.body


@pytest.mark.parametrize("mime,cls", [
    ("audio/mpeg", "object.item.audioItem.musicTrack"),
    ("image/jpeg", "object.item.imageItem.photo"),
    ("application/vnd.apple.mpegurl", "object.item.videoItem"),
])
def test_play_metadata_class_and_apostrophe(driver, mime, cls):
    with FakeRenderer() as tv:
        r = driver("play", tv.control_url, "http://h/a", mime, "It's")
        assert r.returncode == 0, r
        set_uri = tv.soap_requests()[1]
    assert f"&lt;upnp:class&gt;{cls}&lt;/upnp:class&gt;" in set_uri.body
    assert f"protocolInfo=&quot;http-get:*:{mime}:DLNA.ORG_OP=01;" in set_uri.body
    assert "&lt;dc:title&gt;It&amp;apos;s&lt;/dc:title&gt;" in set_uri.body


def test_play_goes_on_after_a_refused_stop(driver):
    with FakeRenderer(faults={"Stop": (500, "Transition not available")}) as tv:
        r = driver("play", tv.control_url, "http://h/a.mp4", "video/mp4", "A")
        assert (r.returncode, r.out) == (0, "ok\n"), r
        assert tv.actions() == ["Stop", "SetAVTransportURI", "Play"]


def test_play_stops_at_a_refused_set_uri(driver):
    with FakeRenderer(faults={"SetAVTransportURI": (500, "Illegal MIME-type")}) as tv:
        r = driver("play", tv.control_url, "http://h/a.mp4", "video/mp4", "A")
        assert r.returncode == 1
        assert r.out == "Error: Bedroom TV refused SetAVTransportURI: Illegal MIME-type\n"
        assert tv.actions() == ["Stop", "SetAVTransportURI"]


@pytest.mark.parametrize("fault,message", [
    ((500, "Transition not available"), "Bedroom TV refused Pause: Transition not available"),
    ((500, None), "Bedroom TV refused Pause: 500 Internal Server Error"),
    ((500, ""), "Bedroom TV refused Pause: "),
    ((401, "  Invalid Action \n"), "Bedroom TV refused Pause: Invalid Action"),
    ((404, None), "Bedroom TV refused Pause: 404 Not Found"),
    ((599, None), "Bedroom TV refused Pause: 599 <unknown status code>"),
    ((302, None), "Bedroom TV refused Pause: 302 Found"),
])
def test_refusals(driver, fault, message):
    with FakeRenderer(faults={"Pause": fault}) as tv:
        r = driver("pause", tv.control_url)
    assert (r.returncode, r.out) == (1, f"Error: {message}\n"), r


@pytest.mark.parametrize("answer,code,out", [
    ((599, ""), 1, "Error: Bedroom TV refused Pause: 599 <unknown status code>\n"),
    ((503, "<html>busy</html>"), 1, "Error: Bedroom TV refused Pause: 503 Service Unavailable\n"),
    # A 2xx answer is never inspected, even when it holds a fault.
    ((200, fault_body("Transition not available")), 0, "ok\n"),
    ((204, ""), 0, "ok\n"),
])
def test_raw_answers(driver, answer, code, out):
    with FakeRenderer(answers={"Pause": answer}) as tv:
        r = driver("pause", tv.control_url)
    assert (r.returncode, r.out) == (code, out), r


def test_soap_call_returns_the_body_as_sent(driver):
    with FakeRenderer(answers={"GetMediaInfo": (200, "")}) as tv:
        r = driver("soap", tv.control_url, "GetMediaInfo", "")
        assert (r.returncode, r.out) == (0, ""), r
        r = driver("soap", tv.control_url, "GetTransportInfo", "")
        assert r.returncode == 0 and "<CurrentTransportState>NO_MEDIA_PRESENT</CurrentTransportState>" in r.out
        # The action name goes out unescaped, the arguments as given.
        r = driver("soap", tv.control_url, "X<Y", "<A>&amp;</A>")
        assert r.returncode == 0
        last = tv.soap_requests()[-1]
    assert last.headers["soapaction"] == f'"{AVT}#X<Y"'
    assert last.body == envelope("X<Y", "<A>&amp;</A>")


@pytest.mark.parametrize("action,args", [
    ("play", ["http://h/a.mp4", "video/mp4", "A"]), ("pause", []), ("resume", []),
    ("stop", []), ("seek", ["10"]), ("status", []),
])
def test_no_control_url_fails_before_any_traffic(driver, action, args):
    with FakeRenderer(avtransport=False) as tv:
        r = driver(action, None, *args)
        assert (r.returncode, r.out) == (1, "Error: Bedroom TV has no AVTransport control URL\n"), r
        assert tv.requests == []


def test_a_renderer_that_never_answers_fails_after_8_seconds(driver):
    with FakeRenderer(hang={"Pause"}) as tv:
        r = driver("pause", tv.control_url)
        assert len(tv.requests) == 1
    assert r.returncode == 1 and r.out.startswith("Error: "), r
    assert "refused" not in r.out
    assert 7.5 <= r.elapsed < 12, r.elapsed


def test_unreachable_renderer_reports_the_client_error(driver):
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    url = f"http://127.0.0.1:{s.getsockname()[1]}{CONTROL_PATH}"
    s.close()
    r = driver("stop", url)
    # The client's own error (nothing listens there), not a refusal of the action.
    assert r.returncode == 1 and r.out.startswith("Error: ") and "refused Stop" not in r.out, r
    assert "Caused by:" in r.out


@pytest.mark.parametrize("kwargs,out", [
    (dict(rel_time="0:00:42.120", track_duration="1:30:00", state="PLAYING"), "PLAYING 42 5400\n"),
    (dict(rel_time="NOT_IMPLEMENTED", track_duration="NOT_IMPLEMENTED", state="PAUSED_PLAYBACK"),
     "PAUSED_PLAYBACK 0 0\n"),
    (dict(rel_time=None, track_duration=None, state="STOPPED"), "STOPPED 0 0\n"),
    (dict(rel_time=" 1:00:00 ", track_duration="99:59:59", state=" TRANSITIONING "),
     "TRANSITIONING 3600 359999\n"),
    (dict(rel_time="0:00:01", track_duration="0:00:02", state=None, fixed_state=True), "UNKNOWN 1 2\n"),
    (dict(state="A&amp;B"), "A&amp;B 0 0\n"),  # taken as found, entities stay
])
def test_status(driver, kwargs, out):
    with FakeRenderer(**kwargs) as tv:
        r = driver("status", tv.control_url)
    assert (r.returncode, r.out) == (0, out), r


@pytest.mark.parametrize("failing", ["GetPositionInfo", "GetTransportInfo"])
def test_status_needs_both_answers(driver, failing):
    with FakeRenderer(faults={failing: (500, "Busy")}) as tv:
        r = driver("status", tv.control_url)
        expected = ["GetPositionInfo"] if failing == "GetPositionInfo" else ["GetPositionInfo", "GetTransportInfo"]
        assert tv.actions() == expected
    assert (r.returncode, r.out) == (1, f"Error: Bedroom TV refused {failing}: Busy\n"), r


def test_state_follows_the_actions(driver):
    with FakeRenderer(rel_time="0:00:05", track_duration="0:10:00") as tv:
        assert driver("status", tv.control_url).out == "NO_MEDIA_PRESENT 5 600\n"
        assert driver("play", tv.control_url, "http://h/a.mp4", "video/mp4", "A").returncode == 0
        assert driver("status", tv.control_url).out == "PLAYING 5 600\n"
        assert driver("pause", tv.control_url).returncode == 0
        assert driver("status", tv.control_url).out == "PAUSED_PLAYBACK 5 600\n"
        assert driver("resume", tv.control_url).returncode == 0
        assert driver("stop", tv.control_url).returncode == 0
        assert driver("status", tv.control_url).out == "STOPPED 5 600\n"


def test_renderer_as_a_separate_program(tmp_path):
    """The fake also runs on its own (for tests that drive the whole program)."""
    import json
    import urllib.request
    record = tmp_path / "requests.jsonl"
    fake = os.path.join(os.path.dirname(__file__), "fakes", "renderer.py")
    proc = subprocess.Popen(["/usr/bin/python3", fake, "--record", str(record), "--fault", "Pause=500:Nope"],
                            stdout=subprocess.PIPE, text=True)
    try:
        info = json.loads(proc.stdout.readline())
        desc = urllib.request.urlopen(info["description_url"], timeout=5).read().decode()
        assert f"<controlURL>{CONTROL_PATH}</controlURL>" in desc and "<friendlyName>Bedroom TV<" in desc
        req = urllib.request.Request(info["control_url"], data=envelope("Pause").encode(), method="POST",
                                     headers={"SOAPACTION": f'"{AVT}#Pause"'})
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(req, timeout=5)
        assert e.value.code == 500 and b"<errorDescription>Nope</errorDescription>" in e.value.read()
    finally:
        proc.terminate()
        proc.wait(5)
    lines = [json.loads(x) for x in record.read_text().splitlines()]
    assert [(x["method"], x["action"]) for x in lines] == [("GET", None), ("POST", "Pause")]


# ---- the whole program, the renderer named by its description address ------------------

LINK = "http://media.example.invalid/films/a.mp4"  # a media link: resolving makes no request
SENT_ONCE_CAUSES = {
    "close": "    the server closed the connection without answering\n",
    "reset": "    0: the connection failed before the answer came\n    1: Connection reset by peer\n",
}


@pytest.mark.parametrize("how", [
    "close",
    pytest.param("reset", marks=pytest.mark.not_under_wine(
        "Wine now and then reports a reset that follows the request at once as the peer's orderly close")),
])
@pytest.mark.parametrize("args,drop,sent,failing", [
    (["pause"], ["Pause"], ["Pause"], "Pause"),
    # Stop's outcome is ignored, so play goes on after it.
    (["play", LINK], ["Stop"], ["Stop", "SetAVTransportURI", "Play"], None),
    (["play", LINK], ["Stop", "SetAVTransportURI"], ["Stop", "SetAVTransportURI"], "SetAVTransportURI"),
    (["play", LINK], ["Play"], ["Stop", "SetAVTransportURI", "Play"], "Play"),
])
def test_an_action_the_renderer_drops_is_sent_once(run, in_netns, how, args, drop, sent, failing):
    """The renderer reads the action and drops the connection without an answer.
    The description read left a connection behind that must not carry the action."""
    with FakeRenderer(drop={a: how for a in drop}) as tv:
        r = run(args[0], *args[1:], "--to", tv.description_url)
        assert tv.actions() == sent
        control_url = tv.control_url
    if failing is None:
        assert (r.code, r.stdout, r.stderr) == (0, 'Playing "a.mp4" on Bedroom TV.\n', ""), r
    else:
        assert (r.code, r.stdout) == (1, ""), r
        assert r.stderr == (f"Error: error sending request for url ({control_url})\n\nCaused by:\n"
                            + SENT_ONCE_CAUSES[how]), r


@pytest.mark.parametrize("args,sent", [
    (["play", LINK], [None, "Stop", "SetAVTransportURI", "Play"]),
    (["status"], [None, "GetPositionInfo", "GetTransportInfo"]),
])
def test_every_client_has_its_own_connection(run, in_netns, args, sent):
    """The description read and each action come on connections of their own, and
    each is closed before the next one opens."""
    with FakeRenderer() as tv:
        r = run(args[0], *args[1:], "--to", tv.description_url)
        assert r.code == 0, r
        requests, connections = list(tv.requests), list(tv.connections)
    assert [q.action for q in requests] == sent
    ports = [q.port for q in requests]
    assert len(set(ports)) == len(ports), requests
    assert [c.port for c in connections] == ports
    assert [c.others_open for c in connections] == [[]] * len(ports), connections
