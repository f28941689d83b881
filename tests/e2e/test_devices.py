"""devices on a mixed network: DLNA renderers over SSDP, Google Cast and
AirPlay services over mDNS, merged, sorted and stripped of repeated ids."""
import json
import os
import socket
import struct
import subprocess
import time

import pytest

from conftest import SCREEN_HOST, THIS_HOST, slack
from fakes.mdns_services import MdnsServices
from fakes.ssdp_responder import SsdpResponder
from fakes.web import WebServer

CAST = "_googlecast._tcp.local."
AIRPLAY = "_airplay._tcp.local."
SUFFIX = "  (listed; cast from the system picker)"
AVT = "urn:schemas-upnp-org:service:AVTransport:1"


def description(name, model_name=None, control=None):
    parts = [f"<friendlyName>{name}</friendlyName>"]
    if model_name:
        parts.append(f"<manufacturer>Acme</manufacturer><modelName>{model_name}</modelName>")
    if control:
        parts.append(f"<serviceList><service><serviceType>{AVT}</serviceType>"
                     f"<controlURL>{control}</controlURL></service></serviceList>")
    return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
            + "".join(parts) + "</device></root>")


def ssdp_answer(location):
    return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
            f"LOCATION: {location}\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n")


def cast(name, host, port, model=""):
    return {"id": f"chromecast:{host}:{port}", "name": name, "kind": "chromecast", "host": host,
            "port": port, "model": model, "can_cast": True}


def airplay(name, port, model):
    return {"id": f"airplay:{SCREEN_HOST}:{port}", "name": name, "kind": "airplay",
            "host": SCREEN_HOST, "port": port, "model": model, "can_cast": False}


@pytest.fixture(scope="module")
def network(in_netns):
    """Two renderers, nine Cast services and two AirPlay receivers; yields the
    list `devices` must print."""
    aardvark = WebServer({"/dd.xml": (200, {}, description("Aardvark", "R1", "/ctl"))}, host=SCREEN_HOST)
    zebra = WebServer({"/dd.xml": (200, {}, description("Zebra"))}, host=SCREEN_HOST)
    with aardvark, zebra, MdnsServices() as mdns:
        m = mdns
        m.add(CAST, "tv-1", 8009, {"fn": "TV", "md": "Chromecast Ultra"})
        m.add(CAST, "kitchen-1", 8010, {"FN": "kitchen", "Md": "Chromecast"})
        m.add(CAST, "Den", 8011, {"md": "Google Nest Hub"}, addresses=["fd00::5"])
        m.add(CAST, "dual", 8012, {"fn": "Bedroom"}, addresses=["fd00::6", SCREEN_HOST])
        # Alpha and Gamma share an id; Beta sorts between them.
        m.add(CAST, "twin-a", 8020, {"fn": "Alpha"})
        m.add(CAST, "twin-b", 8020, {"fn": "Gamma"})
        m.add(CAST, "mid", 8021, {"fn": "Beta"})
        # One screen found twice (same id and name): listed once.
        m.add(CAST, "hall-a", 8030, {"fn": "Hall", "md": "Chromecast Audio"})
        m.add(CAST, "hall-b", 8030, {"fn": "Hall", "md": "Chromecast Audio"})
        m.add(AIRPLAY, "Kitchen", 7000, {"model": "AppleTV6,2"})
        m.add(AIRPLAY, "Lounge", 7001, {"fn": "Lounge", "model": "AppleTV3,1"})
        m.register()
        answers = [ssdp_answer(aardvark.url("/dd.xml")), ssdp_answer(zebra.url("/dd.xml"))]
        with SsdpResponder(answers=answers):
            yield [
                airplay("Kitchen", 7000, "AppleTV6,2"),
                airplay("Lounge", 7001, "AppleTV3,1"),
                cast("Alpha", SCREEN_HOST, 8020),
                cast("Bedroom", SCREEN_HOST, 8012),
                cast("Beta", SCREEN_HOST, 8021),
                cast("Den", "fd00::5", 8011, "Google Nest Hub"),
                cast("Gamma", SCREEN_HOST, 8020),
                cast("Hall", SCREEN_HOST, 8030, "Chromecast Audio"),
                cast("TV", SCREEN_HOST, 8009, "Chromecast Ultra"),
                cast("kitchen", SCREEN_HOST, 8010, "Chromecast"),
                {"id": f"dlna:{SCREEN_HOST}:{aardvark.port}", "name": "Aardvark", "kind": "dlna",
                 "host": SCREEN_HOST, "port": aardvark.port, "model": "Acme R1",
                 "control_url": f"http://{SCREEN_HOST}:{aardvark.port}/ctl", "can_cast": True},
                {"id": f"dlna:{SCREEN_HOST}:{zebra.port}", "name": "Zebra", "kind": "dlna",
                 "host": SCREEN_HOST, "port": zebra.port, "model": "", "can_cast": False},
            ]


def text_line(d):
    line = f"{d['kind']:<11} {d['name']:<32} {d['model']:<28} {d['id']}"
    return line + ("" if d["can_cast"] else SUFFIX) + "\n"


def test_text_list(run, network):
    r = run("devices", "--secs", "2")
    assert (r.code, r.stderr) == (0, ""), r
    assert r.stdout == "".join(text_line(d) for d in network)
    # Spot-check the columns on one line byte for byte.
    assert ("chromecast  TV                               Chromecast Ultra             "
            f"chromecast:{SCREEN_HOST}:8009\n") in r.stdout


def test_json_list(run, network):
    r = run("devices", "--json", "--secs", "2")
    assert (r.code, r.stderr) == (0, ""), r
    assert r.stdout == json.dumps(network, indent=2, ensure_ascii=False) + "\n"
    assert json.loads(r.stdout) == network


def test_one_second_window_timing(run, network):
    start = time.monotonic()
    r = run("devices", "--secs", "1")
    took = time.monotonic() - start
    assert r.code == 0 and r.stdout.count("\n") == len(network), r
    # Two mDNS windows; the SSDP window and the local description reads run
    # beside them.
    assert took < 2 * 1 + slack(0.1 + 0.3), took


def another_querier_asks(service_type):
    """Asks for a service type on the group from the mDNS port, as a phone on
    the network does, and returns once the responder's multicast answer is
    heard: from then on the responder stays silent on the group for a second."""
    labels = service_type.rstrip(".").split(".")
    query = (struct.pack("!6H", 0, 0, 1, 0, 0, 0)
             + b"".join(bytes([len(label)]) + label.encode() for label in labels)
             + b"\0" + struct.pack("!HH", 12, 1))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("", 5353))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton("224.0.0.251") + socket.inet_aton(THIS_HOST))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(THIS_HOST))
        s.sendto(query, ("224.0.0.251", 5353))
        s.settimeout(3)
        while True:
            data, _ = s.recvfrom(9000)
            if data[2] & 0x80 and labels[0].encode() in data:  # a response naming the type
                return


@pytest.mark.parametrize("gap", [0.2, 0.5, 0.8])
def test_discovery_right_after_another_query_finds_every_screen(run, network, gap):
    another_querier_asks(CAST)
    time.sleep(gap)
    r = run("devices", "--json", "--secs", "1")
    assert r.code == 0, r
    assert json.loads(r.stdout) == network, gap


def test_back_to_back_discoveries_all_find_every_screen(run, network):
    for gap in (None, 0.2, 0.5, 0.8):
        if gap:
            time.sleep(gap)
        r = run("devices", "--json", "--secs", "1")
        assert r.code == 0, r
        assert json.loads(r.stdout) == network, gap


def test_a_service_resolved_again_is_listed_once(korvo, network):
    driver = os.path.join(os.path.dirname(korvo), "tool_discover_driver")
    if not os.path.exists(driver):
        pytest.skip("tool_discover_driver not built")
    # A second responder on the same address announces a service whose TXT
    # record then changes mid-window. The bare mDNS half reports it at least
    # twice (more when the responder's answer to a query of the first second,
    # held back by its rate limit, still carries the old record); devices,
    # running at the same time, lists it once.
    with MdnsServices() as extra:
        extra.add(CAST, "porch", 8040, {"fn": "Porch", "md": "Chromecast"})
        extra.register()
        raw = subprocess.Popen([driver, "mdns", "3"], stdout=subprocess.PIPE, text=True)
        listed = subprocess.Popen([korvo, "devices", "--json", "--secs", "3"],
                                  stdout=subprocess.PIPE, text=True)
        time.sleep(1.0)
        extra.update("porch", {"fn": "Porch", "md": "Chromecast", "rs": "Playing"})
        raw_out, _ = raw.communicate(timeout=30)
        listed_out, _ = listed.communicate(timeout=30)
    porch = cast("Porch", SCREEN_HOST, 8040, "Chromecast")
    reports = [json.loads(line) for line in raw_out.splitlines() if '"Porch"' in line]
    assert len(reports) >= 2 and all(r == porch for r in reports), reports
    assert [d for d in json.loads(listed_out) if d["name"] == "Porch"] == [porch]
