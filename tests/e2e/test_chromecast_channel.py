"""The Cast channel module against an independent fake screen (python3-protobuf + ssl).

The C++ side runs through tool_chromecast_driver, built next to korvo-cast.
"""
import json
import os
import socket
import subprocess
import threading

import pytest

from fakes import cast_channel
from fakes.cast_receiver import (APP_ID, NS_CONNECTION, NS_HEARTBEAT, NS_MEDIA, NS_RECEIVER,
                                 FakeCastReceiver, idle_screen, media_status, playing_screen,
                                 receiver_status, reply)

TIMEOUT_6S = "the device did not answer in 6s"


@pytest.fixture(scope="module")
def driver(request):
    path = os.path.join(os.path.dirname(request.config.getoption("--korvo")), "tool_chromecast_driver")
    if not os.path.exists(path):
        pytest.fail(f"tool_chromecast_driver not found at {path}")
    return path


class Drive:
    def __init__(self, proc):
        self.code = proc.returncode
        self.steps = [json.loads(line) for line in proc.stdout.splitlines() if line.strip()]
        self.stderr = proc.stderr

    @property
    def last(self):
        return self.steps[-1]

    def __repr__(self):
        return f"Drive(code={self.code}, steps={self.steps}, stderr={self.stderr!r})"


def drive(driver, port, *steps, host="127.0.0.1", timeout=60):
    proc = subprocess.run([driver, host, str(port), *steps], capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)
    return Drive(proc)


def sent(screen, closed=True):
    """Frames the screen got, once the driver's connection has closed."""
    if closed:
        assert screen.wait_for(lambda r: r["event"] == "close"), screen.records()
    return [(f["destination"], f["namespace"], f["payload_utf8"]) for f in screen.frames()]


CONNECT = ("receiver-0", NS_CONNECTION, '{"type":"CONNECT"}')


def rules(*rs):
    return {"rules": list(rs)}


def on(ns, kind, *actions, times=None):
    r = {"namespace": ns, "type": kind, "actions": list(actions)}
    if times is not None:
        r["times"] = times
    return r


# ---- receiver application ---------------------------------------------------------------

def test_running_receiver_is_reused(driver):
    with FakeCastReceiver(playing_screen("web-31")) as screen:
        d = drive(driver, screen.port, "ensure")
        assert d.code == 0, d
        assert d.last["value"] == "web-31"
        assert sent(screen) == [
            CONNECT,
            ("receiver-0", NS_RECEIVER, '{"requestId":1,"type":"GET_STATUS"}'),
            ("web-31", NS_CONNECTION, '{"type":"CONNECT"}'),
        ]


LAUNCH_CASES = {
    "other apps only": receiver_status([("E8C28D3C", "web-1")]),
    "no applications member": {"type": "RECEIVER_STATUS", "status": {"volume": {}}},
    "applications not an array": {"type": "RECEIVER_STATUS",
                                  "status": {"applications": {"appId": APP_ID, "transportId": "x"}}},
    "numeric transportId on the first match": receiver_status([
        {"appId": APP_ID, "transportId": 5}, {"appId": APP_ID, "transportId": "web-0"}]),
}


@pytest.mark.parametrize("case", sorted(LAUNCH_CASES))
def test_status_without_usable_app_leads_to_launch(driver, case):
    script = rules(on(NS_RECEIVER, "GET_STATUS", reply(LAUNCH_CASES[case], NS_RECEIVER)),
                   on(NS_RECEIVER, "LAUNCH", reply(receiver_status([(APP_ID, "web-9")]), NS_RECEIVER)))
    with FakeCastReceiver(script) as screen:
        d = drive(driver, screen.port, "ensure")
        assert d.code == 0, d
        assert d.last["value"] == "web-9"
        assert sent(screen) == [
            CONNECT,
            ("receiver-0", NS_RECEIVER, '{"requestId":1,"type":"GET_STATUS"}'),
            ("receiver-0", NS_RECEIVER, '{"appId":"CC1AD845","requestId":2,"type":"LAUNCH"}'),
            ("web-9", NS_CONNECTION, '{"type":"CONNECT"}'),
        ]


def test_launch_waits_past_statuses_without_the_app(driver):
    script = rules(
        on(NS_RECEIVER, "GET_STATUS", reply(receiver_status(), NS_RECEIVER)),
        on(NS_RECEIVER, "LAUNCH",
           reply(receiver_status(), NS_RECEIVER),
           {"text": "not json at all", "namespace": NS_RECEIVER},
           reply(receiver_status([(APP_ID, "web-x")]), "urn:x-cast:com.example.other"),
           {"sleep": 0.3},
           reply(receiver_status([("E8C28D3C", "web-1"), (APP_ID, "web-launched")]), NS_RECEIVER)))
    with FakeCastReceiver(script) as screen:
        d = drive(driver, screen.port, "ensure")
        assert d.code == 0, d
        assert d.last["value"] == "web-launched"
        assert d.last["ms"] >= 250
        assert sent(screen)[-1] == ("web-launched", NS_CONNECTION, '{"type":"CONNECT"}')


# ---- the waiting loop -------------------------------------------------------------------

def test_ping_is_answered_to_its_source(driver):
    odd_source = "Tr@nsport ü-9"
    script = rules(on(NS_RECEIVER, "GET_STATUS",
                      reply({"type": "PING"}, NS_HEARTBEAT, source=odd_source),
                      {"sleep": 0.2},
                      reply({"type": "PING"}, NS_HEARTBEAT, source="receiver-0"),
                      {"sleep": 0.2},
                      reply(receiver_status([(APP_ID, "web-2")]), NS_RECEIVER)))
    with FakeCastReceiver(script) as screen:
        d = drive(driver, screen.port, "ensure")
        assert d.code == 0, d
        frames = sent(screen)
        assert frames == [
            CONNECT,
            ("receiver-0", NS_RECEIVER, '{"requestId":1,"type":"GET_STATUS"}'),
            (odd_source, NS_HEARTBEAT, '{"type":"PONG"}'),
            ("receiver-0", NS_HEARTBEAT, '{"type":"PONG"}'),
            ("web-2", NS_CONNECTION, '{"type":"CONNECT"}'),
        ]
        assert all(f["source"] == "sender-0" for f in screen.frames())


def test_pings_do_not_extend_the_deadline(driver):
    pings = []
    for _ in range(9):
        pings += [reply({"type": "PING"}, NS_HEARTBEAT), {"sleep": 1}]
    with FakeCastReceiver(rules(on(NS_RECEIVER, "GET_STATUS", *pings))) as screen:
        d = drive(driver, screen.port, "ensure")
        assert d.code == 1, d
        assert d.last == {"step": "ensure", "ok": False, "error": TIMEOUT_6S, "ms": d.last["ms"]}
        assert 5900 <= d.last["ms"] < 6900
        pongs = [f for f in sent(screen) if f[2] == '{"type":"PONG"}']
        assert len(pongs) >= 5


REFUSALS = {
    "LOAD_FAILED on the media namespace": (
        NS_MEDIA, '{"type":"LOAD_FAILED","requestId":1,"detail":"nö/pe \\"x\\""}',
        '{"detail":"nö/pe \\"x\\"","requestId":1,"type":"LOAD_FAILED"}'),
    "LAUNCH_ERROR with another request id": (
        NS_RECEIVER, '{"type":"LAUNCH_ERROR","requestId":77}',
        '{"requestId":77,"type":"LAUNCH_ERROR"}'),
    "INVALID_REQUEST on any namespace": (
        "urn:x-cast:com.example.other", '{"reason":"INVALID_COMMAND","type":"INVALID_REQUEST"}',
        '{"reason":"INVALID_COMMAND","type":"INVALID_REQUEST"}'),
}


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_refusal_ends_the_receiver_status_wait(driver, case):
    ns, text, compact = REFUSALS[case]
    script = rules(on(NS_RECEIVER, "GET_STATUS", {"text": text, "namespace": ns},
                      reply(receiver_status([(APP_ID, "web-1")]), NS_RECEIVER)))
    with FakeCastReceiver(script) as screen:
        d = drive(driver, screen.port, "ensure")
        assert d.code == 1, d
        assert d.last["error"] == "the device refused it: " + compact


# ---- media -------------------------------------------------------------------------------

def test_load_waits_for_a_usable_media_session(driver):
    title = 'Say "hi"\nZoë Жан 日本'
    script = idle_screen("web-5")
    script["rules"][2] = on(
        NS_MEDIA, "LOAD",
        reply(media_status(None), NS_MEDIA),
        reply({"type": "MEDIA_STATUS", "status": [{"mediaSessionId": 1.5}]}, NS_MEDIA),
        reply({"type": "MEDIA_STATUS", "status": [{"mediaSessionId": 9223372036854775808}]}, NS_MEDIA),
        reply({"type": "MEDIA_STATUS"}, NS_MEDIA),
        reply({"type": "MEDIA_STATUS", "requestId": 0, "status": [{"mediaSessionId": 42}]}, NS_MEDIA))
    with FakeCastReceiver(script) as screen:
        d = drive(driver, screen.port, "ensure", "load", "http://198.51.100.1:8000/a/b.m3u8",
                  "application/x-mpegURL", title, "command", "PAUSE", "{}")
        assert d.code == 0, d
        assert d.steps[2]["value"] == 42
        frames = sent(screen)
        load_text = ('{"autoplay":true,"currentTime":0,"media":{"contentId":'
                     '"http://198.51.100.1:8000/a/b.m3u8","contentType":"application/x-mpegURL",'
                     '"metadata":{"metadataType":0,"title":"Say \\"hi\\"\\nZoë Жан 日本"},'
                     '"streamType":"LIVE"},"requestId":3,"type":"LOAD"}')
        # Right after a load the session is known: the pause goes out alone.
        assert frames[-2:] == [
            ("web-5", NS_MEDIA, load_text),
            ("web-5", NS_MEDIA, '{"mediaSessionId":42,"requestId":4,"type":"PAUSE"}'),
        ]


COMMANDS = [
    ("PAUSE", "{}", '{"mediaSessionId":8,"requestId":3,"type":"PAUSE"}'),
    ("PLAY", "{}", '{"mediaSessionId":8,"requestId":3,"type":"PLAY"}'),
    ("STOP", "{}", '{"mediaSessionId":8,"requestId":3,"type":"STOP"}'),
    ("SEEK", '{"currentTime":90}', '{"currentTime":90,"mediaSessionId":8,"requestId":3,"type":"SEEK"}'),
    ("SEEK", '{"requestId":0,"type":"X"}', '{"mediaSessionId":8,"requestId":0,"type":"X"}'),
]


@pytest.mark.parametrize("kind,extra,text", COMMANDS)
def test_command_on_a_fresh_connection(driver, kind, extra, text):
    with FakeCastReceiver(playing_screen("web-4", session_id=8)) as screen:
        d = drive(driver, screen.port, "command", kind, extra)
        assert d.code == 0, d
        assert sent(screen) == [
            CONNECT,
            ("receiver-0", NS_RECEIVER, '{"requestId":1,"type":"GET_STATUS"}'),
            ("web-4", NS_CONNECTION, '{"type":"CONNECT"}'),
            ("web-4", NS_MEDIA, '{"requestId":2,"type":"GET_STATUS"}'),
            ("web-4", NS_MEDIA, text),
        ]


def test_media_status_without_a_session_times_out(driver):
    script = playing_screen("web-4")
    script["rules"][1] = on(NS_MEDIA, "GET_STATUS", reply(media_status(None), NS_MEDIA))
    with FakeCastReceiver(script) as screen:
        d = drive(driver, screen.port, "command", "PAUSE", "{}")
        assert d.code == 1, d
        assert d.last["error"] == TIMEOUT_6S
        assert [f for f in sent(screen) if '"PAUSE"' in f[2]] == []


# ---- frames ------------------------------------------------------------------------------

def frame_hex(payload, ns=NS_RECEIVER):
    return cast_channel.encode("receiver-0", "sender-0", ns, json.dumps(payload)).hex()


STATUS_HEX = frame_hex(receiver_status([(APP_ID, "web-1")], request_id=1))
FRAME_CASES = {
    "length 0x100000": ([{"raw": "00100000"}], "message too large"),
    "close inside a frame": ([{"raw": STATUS_HEX[:40]}, {"close": True}], "early eof"),
    "close inside the length": ([{"raw": "0000"}, {"close": True}], "early eof"),
    "close between frames": ([{"close": True}], "early eof"),
    "fixed-width field": ([{"raw": "00000005" + "0d00000000"}], "bad cast message"),
    "largest frame, then the status": (
        [{"raw": "000fffff3a" + "fbff3f" + "7a" * 0xFFFFB}, {"raw": STATUS_HEX}], None),
    "empty frame, then the status": ([{"raw": "00000000"}, {"raw": STATUS_HEX}], None),
}


@pytest.mark.parametrize("case", sorted(FRAME_CASES))
def test_frames_from_the_screen(driver, case):
    actions, error = FRAME_CASES[case]
    with FakeCastReceiver(rules(on(NS_RECEIVER, "GET_STATUS", *actions))) as screen:
        d = drive(driver, screen.port, "ensure")
        if error is None:
            assert d.code == 0, d
            assert d.last["value"] == "web-1"
        else:
            assert d.code == 1, d
            assert d.last == {"step": "ensure", "ok": False, "error": error, "ms": d.last["ms"]}


# ---- connecting --------------------------------------------------------------------------

@pytest.mark.parametrize("tls", ["1.2", pytest.param("1.3", marks=pytest.mark.not_under_wine(
    "Wine 8's Schannel has no TLS 1.3"))])
@pytest.mark.parametrize("expired", [False, True])
def test_tls_versions_and_any_certificate(driver, tls, expired):
    with FakeCastReceiver(dict(playing_screen(), tls=tls), expired_cert=expired) as screen:
        d = drive(driver, screen.port, "ensure")
        assert d.code == 0, d
        conn = screen.wait_for(lambda r: r["event"] == "connect")
        assert conn["tls"] == "TLSv" + tls


@pytest.mark.parametrize("host,sni", [("127.0.0.1", None), ("localhost", "localhost"),
                                      pytest.param("127.1", "chromecast", marks=pytest.mark.not_under_wine(
                                          "Wine's Schannel sends no server name \"chromecast\"; not yet explained"))])
def test_server_name(driver, host, sni):
    with FakeCastReceiver(playing_screen()) as screen:
        d = drive(driver, screen.port, host=host)
        assert d.code == 0, d
        assert screen.wait_for(lambda r: r["event"] == "connect")["sni"] == sni
        assert sent(screen) == [CONNECT]


def test_next_request_id_starts_at_one(driver):
    with FakeCastReceiver(playing_screen()) as screen:
        d = drive(driver, screen.port, "next-id", "next-id")
        assert [s.get("value") for s in d.steps] == [None, 1, 2]


def test_refused_tcp(driver):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    d = drive(driver, port)
    assert d.code == 1
    assert d.last["step"] == "connect" and d.last["error"] == "Connection refused"


def test_peer_closing_during_handshake(driver):
    with socket.socket() as srv:
        srv.bind(("127.0.0.1", 0))
        srv.listen()

        def accept_and_close():
            c, _ = srv.accept()
            c.recv(1)
            c.close()
        t = threading.Thread(target=accept_and_close)
        t.start()
        d = drive(driver, srv.getsockname()[1])
        t.join()
    assert d.code == 1
    assert d.last["step"] == "connect" and d.last["error"]


def test_unresolvable_host(driver, in_netns):
    d = drive(driver, 8009, host="no-such-screen.invalid")
    assert d.last["error"] == "could not resolve to any address"


def test_connect_that_never_completes(driver, in_netns):
    # A neighbour entry with a MAC nobody has: SYNs leave and are never answered.
    subprocess.run(["ip", "neigh", "replace", "198.51.100.3", "lladdr", "02:00:5e:00:00:99",
                    "dev", "v0", "nud", "permanent"], check=True)
    d = drive(driver, 8009, host="198.51.100.3")
    assert d.last["error"] == "deadline has elapsed"
    assert 4900 <= d.last["ms"] < 5900


# ---- the codec against python3-protobuf --------------------------------------------------

ENCODE_CASES = [
    ("sender-0", "receiver-0", NS_CONNECTION, '{"type":"CONNECT"}'),
    ("sender-0", "", NS_MEDIA, '{"title":"Zoë 日本 \\"q\\"\\n"}'),
    ("sender-0", "web-12", NS_MEDIA, "x" * 300),
    ("sender-0", "web-12", NS_MEDIA, '"' + "y" * 20000 + '"'),
    ("", "", "", ""),
]


@pytest.mark.parametrize("case", range(len(ENCODE_CASES)))
def test_protobuf_reads_what_we_write(driver, case):
    src, dst, ns, payload = ENCODE_CASES[case]
    ours = subprocess.run([driver, "encode", src, dst, ns, payload], capture_output=True,
                          check=True).stdout
    assert ours == cast_channel.encode(src, dst, ns, payload)
    m = cast_channel.decode(ours[4:])
    assert (m.protocol_version, m.source_id, m.destination_id, m.namespace, m.payload_type,
            m.payload_utf8) == (0, src, dst, ns, 0, payload)
    assert not m.HasField("payload_binary")


def _ours_decode(driver, body):
    out = subprocess.run([driver, "decode"], input=body, capture_output=True, check=True).stdout
    return json.loads(out)


def test_we_read_what_protobuf_writes(driver):
    M = cast_channel.CastMessage
    full = M(protocol_version=0, source_id="web-3", destination_id="sender-0", namespace=NS_MEDIA,
             payload_type=0, payload_utf8='{"b":[1,2.5,null],"a":"ü"}',
             payload_binary=b"\x00\xff" * 200).SerializeToString()
    assert _ours_decode(driver, full) == {"namespace": NS_MEDIA, "source_id": "web-3",
                                          "payload": {"a": "ü", "b": [1, 2.5, None]}}
    partial = M(namespace=NS_HEARTBEAT, payload_type=1).SerializePartialToString()
    assert _ours_decode(driver, partial) == {"namespace": NS_HEARTBEAT, "source_id": "",
                                             "payload": None}
    # Concatenated messages merge; the later occurrence of a field wins.
    later = M(source_id="second", payload_utf8='{"type":"PING"}').SerializePartialToString()
    assert _ours_decode(driver, full + later) == {"namespace": NS_MEDIA, "source_id": "second",
                                                  "payload": {"type": "PING"}}
    merged = M()
    merged.MergeFromString(full + later)
    assert merged.source_id == "second"
    assert _ours_decode(driver, b"\x0d\x00\x00\x00\x00") == {"error": "bad cast message"}
