"""The bridge against fake screens on the private network: the device list,
then play and control for every kind of screen, and many slow plays at once."""
import json
import threading
import time

import pytest

from bridge_client import BridgeProcess, cors_headers, expected_cors, header
from conftest import SCREEN_HOST, THIS_HOST
from fakes.cast_receiver import (APP_ID, NS_MEDIA, NS_RECEIVER, FakeCastReceiver, idle_screen,
                                 media_status, playing_screen, receiver_status, reply)
from fakes.mdns_services import MdnsServices
from fakes.renderer import FakeRenderer
from fakes.ssdp_responder import SsdpResponder, ssdp_answer

CAST = "_googlecast._tcp.local."
AIRPLAY = "_airplay._tcp.local."
NOT_IN_LIST = {"error": "that screen is not in the list; find screens again"}
LINK = f"http://{THIS_HOST}:9/media/clip.mp4"  # a media link: resolved without any fetch
PAGE = "http://localhost:5173"


def answer(resp):
    status, headers, body = resp
    return status, json.loads(body)


def test_empty_network_then_nothing_to_play(korvo, in_netns):
    with BridgeProcess(korvo) as bridge:
        start = time.monotonic()
        status, headers, body = bridge.request("GET", "/devices", {"Origin": PAGE})
        assert time.monotonic() - start >= 2.9
        assert (status, body) == (200, b"[]")
        assert cors_headers(headers) == expected_cors(PAGE)
        got = answer(bridge.post_json("/play", {"device_id": "dlna:198.51.100.2:1", "link": LINK}))
        assert got == (400, NOT_IN_LIST)


class Network:
    def __init__(self, korvo):
        self.tv = FakeRenderer(name="Bedroom TV", host=SCREEN_HOST, rel_time="0:01:30",
                               track_duration="0:45:00.500")
        self.hall = FakeRenderer(name="Hall Speaker", host=SCREEN_HOST, avtransport=False)
        self.living = FakeCastReceiver(idle_screen(), host=SCREEN_HOST)      # nothing plays yet
        self.den = FakeCastReceiver(playing_screen("web-9", 42), host=SCREEN_HOST)  # media session 42
        # The receiver application runs but plays nothing.
        self.attic = FakeCastReceiver({"rules": [
            {"namespace": NS_RECEIVER, "type": "GET_STATUS",
             "actions": [reply(receiver_status([(APP_ID, "web-3")]), NS_RECEIVER)]},
            {"namespace": NS_MEDIA, "type": "GET_STATUS", "actions": [reply(media_status(None), NS_MEDIA)]},
        ]}, host=SCREEN_HOST)
        self.korvo = korvo

    def __enter__(self):
        self.tv.start()
        self.hall.start()
        self.living.__enter__()
        self.den.__enter__()
        self.attic.__enter__()
        self.mdns = MdnsServices().__enter__()
        self.mdns.add(CAST, "living-1", self.living.port, {"fn": "Living Room", "md": "Chromecast"})
        self.mdns.add(CAST, "den-1", self.den.port, {"fn": "Den", "md": "Chromecast Ultra"})
        self.mdns.add(CAST, "attic-1", self.attic.port, {"fn": "Attic", "md": "Chromecast"})
        self.mdns.add(AIRPLAY, "Bedroom", 7000, {"model": "AppleTV6,2"})
        self.mdns.register()
        self.ssdp = SsdpResponder(answers=[ssdp_answer(self.tv.description_url),
                                           ssdp_answer(self.hall.description_url)]).__enter__()
        self.bridge = BridgeProcess(self.korvo).__enter__()
        return self

    def __exit__(self, *exc):
        for part in (self.bridge, self.ssdp, self.mdns, self.attic, self.den, self.living):
            part.__exit__(None, None, None)
        self.hall.stop()
        self.tv.stop()

    def ids(self):
        return {"tv": f"dlna:{SCREEN_HOST}:{self.tv.port}", "hall": f"dlna:{SCREEN_HOST}:{self.hall.port}",
                "living": f"chromecast:{SCREEN_HOST}:{self.living.port}",
                "den": f"chromecast:{SCREEN_HOST}:{self.den.port}",
                "attic": f"chromecast:{SCREEN_HOST}:{self.attic.port}", "airplay": f"airplay:{SCREEN_HOST}:7000"}


@pytest.fixture(scope="module")
def net(korvo, in_netns):
    with Network(korvo) as n:
        status, _, body = n.bridge.request("GET", "/devices")
        assert status == 200, body
        n.listed = body
        yield n


@pytest.fixture
def ids(net):
    return net.ids()


def play(net, device, link=LINK, **extra):
    return answer(net.bridge.post_json("/play", {"device_id": device, "link": link, **extra}, origin=PAGE))


def control(net, device, action, secs=None):
    body = {"device_id": device, "action": action}
    if secs is not None:
        body["secs"] = secs
    return answer(net.bridge.post_json("/control", body, origin=PAGE))


def forget(renderer):
    with renderer._lock:
        renderer.requests.clear()


def test_device_list(net, ids, run):
    listed = json.loads(net.listed)
    assert [(d["kind"], d["name"]) for d in listed] == [
        ("airplay", "Bedroom"), ("chromecast", "Attic"), ("chromecast", "Den"), ("chromecast", "Living Room"),
        ("dlna", "Bedroom TV"), ("dlna", "Hall Speaker")]
    assert [d["id"] for d in listed] == [ids[k] for k in ("airplay", "attic", "den", "living", "tv", "hall")]
    # Keys in byte order, "control_url" only where the renderer has AVTransport.
    described = json.loads(run("device-at", net.tv.description_url).stdout)
    tv = ('{"can_cast":true,"control_url":"%s","host":"%s","id":"%s","kind":"dlna","model":%s,'
          '"name":"Bedroom TV","port":%d}' % (net.tv.control_url, SCREEN_HOST, ids["tv"],
                                              json.dumps(described["model"]), net.tv.port))
    assert tv.encode() in net.listed
    hall = next(d for d in listed if d["name"] == "Hall Speaker")
    assert hall["can_cast"] is False and "control_url" not in hall
    assert listed[0] == {"can_cast": False, "host": SCREEN_HOST, "id": ids["airplay"], "kind": "airplay",
                         "model": "AppleTV6,2", "name": "Bedroom", "port": 7000}


@pytest.mark.parametrize("headers", [{"Origin": "https://evil.example"}, {"Host": "evil.example:51711"}])
def test_refused_page_runs_no_discovery(net, headers):
    before = len(net.ssdp.requests)
    status, _, body = net.bridge.request("GET", "/devices", headers)
    assert (status, body) == (403, b"this page is not allowed to use the Korvo Cast Bridge")
    time.sleep(0.5)
    assert len(net.ssdp.requests) == before


class TestDlna:
    def test_play_with_the_resolved_title(self, net, ids, run):
        forget(net.tv)
        resolved = json.loads(run("resolve", LINK, "--json").stdout)
        status, headers, body = net.bridge.post_json("/play", {"device_id": ids["tv"], "link": LINK}, origin=PAGE)
        assert (status, json.loads(body)) == (200, {"device": "Bedroom TV", "ok": True, "title": resolved["title"]})
        assert body == b'{"device":"Bedroom TV","ok":true,"title":"%s"}' % resolved["title"].encode()
        assert cors_headers(headers) == expected_cors(PAGE)
        soap = net.tv.soap_requests()
        assert [r.action for r in soap] == ["Stop", "SetAVTransportURI", "Play"]
        assert soap[2].time - soap[1].time >= 0.39
        assert LINK in soap[1].body

    @pytest.mark.parametrize("title,shown", [(None, "clip.mp4"), ("", ""), ("Film & <Friends>", "Film & <Friends>")])
    def test_play_title(self, net, ids, title, shown):
        forget(net.tv)
        assert play(net, ids["tv"], title=title) == (200, {"device": "Bedroom TV", "ok": True, "title": shown})
        if title:  # DIDL-Lite inside the SOAP envelope: escaped twice
            twice = title.replace("&", "&amp;amp;").replace("<", "&amp;lt;").replace(">", "&amp;gt;")
            assert twice in net.tv.soap_requests()[1].body

    @pytest.mark.parametrize("action,secs,sent,reply", [
        ("pause", None, ["Pause"], {"ok": True}),
        ("resume", 30, ["Play"], {"ok": True}),
        ("seek", 3725, ["Seek"], {"ok": True}),
        ("seek", None, ["Seek"], {"ok": True}),
        ("stop", None, ["Stop"], {"ok": True}),
        ("status", None, ["GetPositionInfo", "GetTransportInfo"], None),
    ])
    def test_control(self, net, ids, action, secs, sent, reply):
        forget(net.tv)
        status, got = control(net, ids["tv"], action, secs)
        assert status == 200
        assert net.tv.actions() == sent
        if reply is not None:
            assert got == reply
        else:
            assert got == {"duration": 2700, "position": 90, "state": net.tv.state}
            assert list(got) == ["duration", "position", "state"]
        if action == "seek":
            target = "01:02:05" if secs else "00:00:00"
            assert f"<Target>{target}</Target>" in net.tv.soap_requests()[0].body

    def test_status_follows_pause(self, net, ids):
        assert play(net, ids["tv"])[0] == 200
        assert control(net, ids["tv"], "pause") == (200, {"ok": True})
        assert control(net, ids["tv"], "status")[1]["state"] == "PAUSED_PLAYBACK"

    @pytest.mark.parametrize("action", ["Pause", "play", "", "volume"])
    def test_unknown_words_send_nothing(self, net, ids, action):
        forget(net.tv)
        assert control(net, ids["tv"], action) == (400, {"error": f"{action} is not available for dlna"})
        assert net.tv.requests == []

    def test_renderer_without_avtransport(self, net, ids, run):
        forget(net.hall)
        status, got = play(net, ids["hall"])
        # The same message as the command line gives for that renderer.
        cli = run("pause", "--to", net.hall.description_url)
        assert status == 400 and got["error"]
        assert cli.stderr == f"Error: {got['error']}\n"
        assert control(net, ids["hall"], "pause") == (400, got)
        assert net.hall.soap_requests() == []

    def test_refusal_is_passed_on(self, net, ids):
        net.tv.faults["Pause"] = (500, "Transition not available")
        try:
            status, got = control(net, ids["tv"], "pause")
        finally:
            del net.tv.faults["Pause"]
        assert status == 400 and "Transition not available" in got["error"]


class TestCast:
    def frames_since(self, screen, start):
        return screen.frames()[start:]

    def test_play_launches_and_loads(self, net, ids):
        start = len(net.living.frames())
        assert play(net, ids["living"], title="Holiday") == (200, {"device": "Living Room", "ok": True,
                                                                     "title": "Holiday"})
        frames = self.frames_since(net.living, start)
        kinds = [(f["namespace"], (f["payload"] or {}).get("type")) for f in frames]
        assert (NS_RECEIVER, "LAUNCH") in kinds and (NS_MEDIA, "LOAD") in kinds
        launch = next(f["payload"] for f in frames if (f["payload"] or {}).get("type") == "LAUNCH")
        assert launch["appId"] == APP_ID
        load = next(f["payload"] for f in frames if (f["payload"] or {}).get("type") == "LOAD")
        assert load["media"]["contentId"] == LINK
        assert load["media"]["metadata"]["title"] == "Holiday"

    @pytest.mark.parametrize("action,secs,sent", [
        ("pause", None, {"type": "PAUSE"}),
        ("resume", None, {"type": "PLAY"}),
        ("stop", 5, {"type": "STOP"}),
        ("seek", None, {"type": "SEEK", "currentTime": 0}),
        ("seek", 3725, {"type": "SEEK", "currentTime": 3725}),
    ])
    def test_media_commands(self, net, ids, action, secs, sent):
        start = len(net.den.frames())
        assert control(net, ids["den"], action, secs) == (200, {"ok": True})
        wanted = sent["type"]
        frame = net.den.wait_for(lambda r: r["event"] == "frame" and (r.get("payload") or {}).get("type") == wanted
                                 and r not in net.den.frames()[:start])
        assert frame is not None
        payload = frame["payload"]
        assert payload["mediaSessionId"] == 42
        assert {k: payload[k] for k in sent} == sent
        if wanted != "SEEK":
            assert "currentTime" not in payload

    @pytest.mark.parametrize("action", ["status", "Pause", "volume"])
    def test_other_words_after_connecting(self, net, ids, action):
        connects = sum(1 for r in net.den.records() if r["event"] == "connect")
        assert control(net, ids["den"], action) == (400, {"error": f"{action} is not available for Chromecast yet"})
        end = time.monotonic() + 3
        while sum(1 for r in net.den.records() if r["event"] == "connect") < connects + 1:
            assert time.monotonic() < end, "the bridge did not connect to the screen"
            time.sleep(0.02)

    def test_resume_when_nothing_plays(self, net, ids):
        start = time.monotonic()
        assert control(net, ids["attic"], "resume") == (400, {"error": "the device did not answer in 6s"})
        assert 5.5 <= time.monotonic() - start < 12


class TestAirPlay:
    def test_play_is_refused_after_resolving(self, net, ids):
        assert play(net, ids["airplay"]) == (400, {"error": "Bedroom is AirPlay; use Safari's AirPlay button for it"})
        # A link that cannot be resolved fails with the resolver's message instead.
        status, got = play(net, ids["airplay"], link=f"http://{THIS_HOST}:1/page")
        assert status == 400 and "AirPlay" not in got["error"]

    @pytest.mark.parametrize("action", ["stop", "pause", "status"])
    def test_control_is_refused(self, net, ids, action):
        assert control(net, ids["airplay"], action) == (400, {"error": f"{action} is not available for airplay"})


@pytest.mark.parametrize("link", ["ftp://x/v.mp4", "HTTP://x/v.mp4", "/home/me/v.mp4", ""])
def test_only_web_links(net, ids, link):
    forget(net.tv)
    assert play(net, ids["tv"], link=link) == (400, {"error": "only web links can be sent from a page"})
    assert net.tv.requests == []


def test_unknown_id_is_not_resolved(net):
    assert play(net, "dlna:198.51.100.2:1", link=f"http://{THIS_HOST}:1/page") == (400, NOT_IN_LIST)
