"""devices on a computer with a second interface that carries the multicast
route (a VPN, a container bridge, a second network card) while the TV sits
behind the first: the SSDP search goes out of every interface, so the DLNA
screens behind the first one are still found."""
import json
import os
import select
import subprocess
import time

import pytest

from conftest import SCREEN_HOST, THIS_HOST, slack
from fakes.hosts import ip, start_hosts
from fakes.renderer import FakeRenderer
from fakes.ssdp_responder import M_SEARCH, SsdpResponder, ssdp_answer

DECOY_HOST = "203.0.113.1"




@pytest.fixture
def decoy(in_netns):
    """The test network with a decoy interface d0 that takes the multicast
    route away from v0, as in a VPN; put back as it was afterwards."""
    ip("link", "add", "d0", "type", "veth", "peer", "name", "d1")
    try:
        ip("addr", "add", f"{DECOY_HOST}/24", "dev", "d0")
        ip("addr", "add", "203.0.113.2/24", "dev", "d1")
        ip("link", "set", "d0", "up")
        ip("link", "set", "d1", "up")
        ip("route", "del", "224.0.0.0/4", "dev", "v0")
        ip("route", "add", "224.0.0.0/4", "dev", "d0")
        yield
    finally:
        subprocess.run(["ip", "link", "del", "d0"], capture_output=True)  # takes d1 and its route along
        subprocess.run(["ip", "route", "replace", "224.0.0.0/4", "dev", "v0"], capture_output=True)


def test_fake_renderer_behind_the_interface_without_the_route(run, decoy):
    with FakeRenderer(name="Bedroom TV", host=SCREEN_HOST) as tv, \
            SsdpResponder(answers=[ssdp_answer(tv.description_url)]) as lan, \
            SsdpResponder(join_on=DECOY_HOST) as vpn:
        r = run("devices", "--json", "--secs", "1")
        on_lan = lan.wait_requests(2, timeout=1)
        on_vpn = vpn.wait_requests(2, timeout=1)
    assert (r.code, r.stderr) == (0, ""), r
    assert [(d["name"], d["host"]) for d in json.loads(r.stdout)] == [("Bedroom TV", SCREEN_HOST)]
    # The same two datagrams out of each interface, all from the one port the
    # answers come back to.
    assert [data for data, _ in on_lan] == [M_SEARCH, M_SEARCH]
    assert [data for data, _ in on_vpn] == [M_SEARCH, M_SEARCH]
    assert {host for _, (host, _) in on_lan} == {THIS_HOST}
    assert {host for _, (host, _) in on_vpn} == {DECOY_HOST}
    assert len({port for _, (_, port) in on_lan + on_vpn}) == 1


@pytest.fixture
def firewall(in_netns):
    """firewall(rule): a rule on what this computer sends, in nft's words;
    a datagram it drops fails its send. All gone afterwards."""
    subprocess.run(["nft", "add table ip korvo_test"], check=True)
    subprocess.run(["nft", "add chain ip korvo_test out { type filter hook output priority 0 ; }"], check=True)
    yield lambda rule: subprocess.run(["nft", f"add rule ip korvo_test out {rule}"], check=True)
    subprocess.run(["nft", "delete table ip korvo_test"], check=True)


def test_an_interface_that_cannot_send_leaves_the_others(run, decoy, firewall):
    firewall('oifname "d0" drop')
    with FakeRenderer(name="Bedroom TV", host=SCREEN_HOST) as tv, \
            SsdpResponder(answers=[ssdp_answer(tv.description_url)]) as lan:
        r = run("devices", "--json", "--secs", "1")
        assert [data for data, _ in lan.wait_requests(2, timeout=1)] == [M_SEARCH, M_SEARCH]
    assert (r.code, r.stderr) == (0, ""), r
    assert [d["name"] for d in json.loads(r.stdout)] == ["Bedroom TV"]


@pytest.mark.posix_only("the text of EPERM for a send the firewall drops")
def test_the_search_fails_only_when_no_interface_can_send(korvo, decoy, firewall):
    driver = os.path.join(os.path.dirname(korvo), "tool_discover_driver")
    if not os.path.exists(driver):
        pytest.skip("tool_discover_driver not built")
    firewall('oifname != "lo" drop')
    start = time.monotonic()
    r = subprocess.run([driver, "ssdp", "5"], capture_output=True, text=True, timeout=30)
    took = time.monotonic() - start
    # The system's own word for the first failed send, at once: nothing to listen for.
    assert (r.returncode, r.stdout) == (1, "error: Operation not permitted\n"), r
    assert took < slack(1.0), took


def wait_for_output(proc, text, timeout):
    """Reads the process's output until it holds `text`."""
    seen = b""
    end = time.monotonic() + timeout
    while text.encode() not in seen:
        left = end - time.monotonic()
        ready, _, _ = select.select([proc.stdout], [], [], max(left, 0))
        chunk = os.read(proc.stdout.fileno(), 4096) if ready else b""
        if not chunk:
            pytest.fail(f"no {text!r} in {seen!r}")
        seen += chunk


@pytest.fixture
def two_hosts(in_netns):
    """Two machines of their own, each a network namespace with its own stack:
    "this computer" (v0 198.51.100.1, and the decoy d0 203.0.113.1 holding the
    multicast route) and "the TV" (v1 198.51.100.2), joined by the veth pair
    v0-v1. Yields the process ids whose namespaces they are."""
    holders = start_hosts(2, 300)
    computer, tv = (h.pid for h in holders)
    try:
        ip("link", "add", "v0", "netns", str(computer), "type", "veth", "peer", "name", "v1", "netns", str(tv))
        for pid in (computer, tv):
            ip("link", "set", "lo", "up", pid=pid)
        ip("addr", "add", "198.51.100.1/24", "dev", "v0", pid=computer)
        ip("link", "set", "v0", "up", pid=computer)
        ip("link", "add", "d0", "type", "veth", "peer", "name", "d1", pid=computer)
        ip("addr", "add", f"{DECOY_HOST}/24", "dev", "d0", pid=computer)
        ip("link", "set", "d0", "up", pid=computer)
        ip("link", "set", "d1", "up", pid=computer)
        ip("route", "add", "224.0.0.0/4", "dev", "d0", pid=computer)
        ip("addr", "add", "198.51.100.2/24", "dev", "v1", pid=tv)
        ip("link", "set", "v1", "up", pid=tv)
        ip("route", "add", "224.0.0.0/4", "dev", "v1", pid=tv)
        yield computer, tv
    finally:
        for h in holders:
            h.kill()
            h.wait()


@pytest.mark.not_under_wine("no answer from the renderer in the other namespace reaches the Windows build; "
                             "not yet explained")
def test_real_renderer_on_another_host_behind_the_interface_without_the_route(korvo, two_hosts):
    computer, tv = two_hosts
    renderer = subprocess.Popen(
        ["nsenter", "-t", str(tv), "-n", "gmediarender", "--interface-name", "v1", "--port", "49494",
         "--friendly-name", "Real TV", "--uuid", "5c1e0a9e-0000-4000-8000-000000000001", "--logfile", "stdout"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        wait_for_output(renderer, "Ready for rendering", timeout=20)
        # A real renderer waits up to the search's MX (2 s) before it answers.
        r = subprocess.run(["nsenter", "-t", str(computer), "-n", korvo, "devices", "--json", "--secs", "3"],
                           capture_output=True, text=True, timeout=60)
    finally:
        renderer.terminate()
        renderer.wait(10)
    assert (r.returncode, r.stderr) == (0, ""), r
    control = f"http://{SCREEN_HOST}:49494/upnp/control/rendertransport1"
    assert json.loads(r.stdout) == [{
        "id": f"dlna:{SCREEN_HOST}:49494", "name": "Real TV", "kind": "dlna", "host": SCREEN_HOST,
        "port": 49494, "model": "Ivo Clarysse, Henner Zeller gmediarender", "control_url": control,
        "can_cast": True}]
