"""devices: the SSDP half (media renderers answering an M-SEARCH)."""
import contextlib
import json
import socket
import subprocess
import time

import pytest

from bridge_client import BridgeProcess
from conftest import SCREEN_HOST, THIS_HOST, slack
from fakes.bad_description import BadDescriptionServer
from fakes.ssdp_responder import M_SEARCH, SsdpResponder
from fakes.web import WebServer

NO_SCREENS = "No screens answered on this network.\n"


def describe(name):
    return (f'<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
            f"<friendlyName>{name}</friendlyName></device></root>")


def answer(*header_lines):
    head = "".join(line + "\r\n" for line in header_lines)
    return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n" + head +
            "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n")


def renderer(name, paths=("/dd.xml",)):
    """A description server of its own (its own port, so its own id)."""
    return WebServer({p: (200, {"Content-Type": "text/xml"}, describe(name)) for p in paths},
                     host=SCREEN_HOST)


def fetched(server):
    return [path for _, path, _, _ in server.requests]


def timed(run, *args, **kw):
    start = time.monotonic()
    r = run(*args, **kw)
    return r, time.monotonic() - start


def test_search_goes_out_twice_from_one_port(run, in_netns):
    with SsdpResponder() as ssdp:
        r = run("devices", "--secs", "1")
        requests = ssdp.wait_requests(2, timeout=1)
    assert (r.code, r.stdout) == (0, NO_SCREENS), r
    assert len(M_SEARCH) == 129
    assert [data for data, _ in requests] == [M_SEARCH, M_SEARCH]
    senders = {sender for _, sender in requests}
    assert len(senders) == 1, senders
    host, port = senders.pop()
    assert host == THIS_HOST and port not in (0, 1900)


def test_location_header_variants(run, in_netns):
    names = ["Usual", "Upper", "Lower", "Spaced", "Extra", "First", "Second", "Case"]
    servers = {n: renderer(n) for n in names}
    servers["Case"] = renderer("Case", paths=("/dd.xml", "/DD.xml"))
    for s in servers.values():
        s.__enter__()
    try:
        url = {n: s.url("/dd.xml") for n, s in servers.items()}
        answers = [
            answer(f"Location: {url['Usual']}"),
            answer(f"LOCATION: {url['Upper']}"),
            answer(f"location:{url['Lower']}"),
            answer(f"  Location \t:   {url['Spaced']}   "),
            answer(f"Location-Extra: {url['Extra']}"),
            answer(f"LOCATION: {url['First']}", f"LOCATION: {url['Second']}"),
            answer(f"LOCATION: {url['Case']}"),
            answer(f"LOCATION: {servers['Case'].url('/DD.xml')}"),
        ]
        # Every renderer answers both searches.
        with SsdpResponder(answers=answers) as ssdp:
            r = run("devices", "--json", "--secs", "1")
            assert len(ssdp.wait_requests(2)) == 2
    finally:
        for s in servers.values():
            s.__exit__()
    assert r.code == 0, r
    got = json.loads(r.stdout)
    # The two "Case" records share an id and sort next to each other: one is kept.
    assert [d["name"] for d in got] == ["Case", "First", "Lower", "Spaced", "Upper", "Usual"]
    for d in got:
        s = servers[d["name"]]
        assert d == {"id": f"dlna:{SCREEN_HOST}:{s.port}", "name": d["name"], "kind": "dlna",
                     "host": SCREEN_HOST, "port": s.port, "model": "", "can_cast": False}
    # Each distinct location is read once, though it came twice.
    for n in ["Usual", "Upper", "Lower", "Spaced", "First"]:
        assert fetched(servers[n]) == ["/dd.xml"], n
    assert sorted(fetched(servers["Case"])) == ["/DD.xml", "/dd.xml"]
    assert fetched(servers["Extra"]) == [] and fetched(servers["Second"]) == []


def test_silent_description_server_costs_at_most_four_seconds(run, in_netns):
    silent = socket.socket()
    silent.bind((SCREEN_HOST, 0))
    silent.listen(8)  # connections complete, but nothing is ever answered
    silent_url = f"http://{SCREEN_HOST}:{silent.getsockname()[1]}/dd.xml"
    try:
        with renderer("Good") as good:
            answers = [answer(f"LOCATION: {silent_url}"), answer(f"LOCATION: {good.url('/dd.xml')}")]
            with SsdpResponder(answers=answers):
                r, took = timed(run, "devices", "--secs", "1")
    finally:
        silent.close()
    assert r.code == 0, r
    assert r.stdout.startswith("dlna        Good ") and r.stdout.count("\n") == 1, r
    assert 1 + 4 - 0.3 < took < 1 + 4 + slack(0.6), took


@contextlib.contextmanager
def bad_network(hung=20, late=3, trickle=4, endless=2, good=21, many=100):
    """Fifty renderers: good ones, some answering late, among some that hang,
    trickle or never end, and one device whose answers name `many` addresses
    on its own server, all of which hang. The device with many addresses
    answers first, the others mixed. Yields (good names, answers, the device
    with many addresses)."""
    with contextlib.ExitStack() as stack:
        def server(cm):
            return stack.enter_context(cm)
        goods = [server(BadDescriptionServer("answer", host=SCREEN_HOST, name=f"Good {i:02}")) for i in range(good)]
        lates = [server(BadDescriptionServer("answer", host=SCREEN_HOST, name=f"Late {i}", delay=1.5))
                 for i in range(late)]
        bad = [server(BadDescriptionServer(mode, host=SCREEN_HOST))
               for mode, count in (("hang", hung), ("trickle", trickle), ("endless", endless)) for _ in range(count)]
        hostile = server(BadDescriptionServer("hang", host=SCREEN_HOST))
        mixed = []
        good_urls = [g.url() for g in goods + lates]
        bad_urls = [b.url() for b in bad]
        while good_urls or bad_urls:
            mixed += [u.pop(0) for u in (bad_urls, good_urls) if u]
        answers = [answer(f"LOCATION: {hostile.url(f'/dd-{i}.xml')}") for i in range(many)]
        answers += [answer(f"LOCATION: {u}") for u in mixed]
        names = sorted([f"Good {i:02}" for i in range(good)] + [f"Late {i}" for i in range(late)])
        yield names, answers, hostile


def test_hung_slow_and_endless_renderers_cost_four_seconds_together(run, in_netns):
    with bad_network() as (names, answers, hostile):
        with SsdpResponder(answers=answers):
            r, took = timed(run, "devices", "--json", "--secs", "2")
    assert (r.code, r.stderr) == (0, ""), r
    assert [d["name"] for d in json.loads(r.stdout)] == names
    # Read side by side and cut 4 s after the window; one after another, the
    # hung ones alone would take 20 x 4 s, the many addresses 100 x 4 s.
    assert took < 2 + 4 + slack(1.0), took
    assert hostile.connections > 0


def test_bridge_device_list_has_the_same_bound(korvo, in_netns):
    with bad_network() as (names, answers, _), SsdpResponder(answers=answers), BridgeProcess(korvo) as bridge:
        start = time.monotonic()
        status, _, body = bridge.request("GET", "/devices", {"Origin": "http://localhost:5173"})
        took = time.monotonic() - start
    assert status == 200, body
    assert [d["name"] for d in json.loads(body)] == names
    assert took < 3 + 4 + slack(1.0), took


def test_one_search_reads_at_most_256_addresses(run, in_netns):
    paths = [f"/dd-{i}.xml" for i in range(300)]
    with WebServer({p: (200, {"Content-Type": "text/xml"}, describe(p)) for p in paths}, host=SCREEN_HOST) as srv:
        answers = [answer(f"LOCATION: {srv.url(p)}") for p in paths]
        # Paced, so that no answer is lost in the socket's queue.
        with SsdpResponder(answers=lambda i, data, sender: answers if i == 0 else [], pace=0.001):
            r = run("devices", "--json", "--secs", "2")
        read = fetched(srv)
    assert r.code == 0, r
    # Every record has the server's id: one is listed.
    assert len(json.loads(r.stdout)) == 1
    assert sorted(read) == sorted(paths[:256])


def test_zero_seconds_sends_but_awaits_nothing(run, in_netns):
    with renderer("Late") as late:
        with SsdpResponder(answers=[answer(f"LOCATION: {late.url('/dd.xml')}")]) as ssdp:
            r, took = timed(run, "devices", "--secs", "0")
            requests = ssdp.wait_requests(2)
            time.sleep(0.2)
        assert fetched(late) == []
    assert (r.code, r.stdout, r.stderr) == (0, NO_SCREENS, ""), r
    assert [data for data, _ in requests] == [M_SEARCH, M_SEARCH]
    assert took < slack(0.6), took


@pytest.mark.parametrize("args, out", [((), NO_SCREENS), (("--json",), "[]\n")])
def test_no_network_at_all(korvo, in_netns, args, out):
    # A namespace of its own with nothing configured: both searches fail at once.
    start = time.monotonic()
    proc = subprocess.run(["unshare", "-n", korvo, "devices", "--secs", "1", *args],
                          capture_output=True, text=True, timeout=30)
    took = time.monotonic() - start
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, out, ""), proc
    assert took < slack(1.0), took
