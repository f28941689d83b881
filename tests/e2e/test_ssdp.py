"""devices: the SSDP half (media renderers answering an M-SEARCH)."""
import json
import socket
import subprocess
import time

import pytest

from conftest import SCREEN_HOST, THIS_HOST, slack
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
