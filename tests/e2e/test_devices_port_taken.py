"""devices on a computer where another program holds the mDNS port and does
not share it: every query is asked from a port of korvo-cast's own, and the
answers sent straight back to that port are enough.

A separate file from test_devices.py: the python3-zeroconf responder there
binds the mDNS port too, which a holder that does not share it rules out."""
import json
import socket
import threading

import pytest
from zeroconf import DNSAddress, DNSIncoming, DNSOutgoing, DNSPointer, DNSQuestion, DNSService, DNSText
from zeroconf.const import _CLASS_IN, _FLAGS_AA, _FLAGS_QR_RESPONSE, _TYPE_A, _TYPE_PTR, _TYPE_SRV, _TYPE_TXT

from conftest import SCREEN_HOST, THIS_HOST

CAST = "_googlecast._tcp.local."
INSTANCE = "tv-1." + CAST
HOST = "tv-1-host.local."


class UnsharedResponder:
    """Binds the mDNS port without SO_REUSEADDR or SO_REUSEPORT, joins the
    group, and answers a query for the Cast type that comes from another port
    the way a responder answers such a one-shot query: straight back to its
    source, with the query's id and question and a TTL of at most ten
    seconds. Records the source port of every query it hears."""

    def __init__(self):
        self.query_ports = []
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind(("", 5353))
        self._sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                              socket.inet_aton("224.0.0.251") + socket.inet_aton(THIS_HOST))
        self._sock.settimeout(0.1)
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()
        self._sock.close()

    def _answer(self, query):
        out = DNSOutgoing(_FLAGS_QR_RESPONSE | _FLAGS_AA, multicast=False, id_=query.id)
        out.add_question(DNSQuestion(CAST, _TYPE_PTR, _CLASS_IN))
        out.add_answer_at_time(DNSPointer(CAST, _TYPE_PTR, _CLASS_IN, 10, INSTANCE), 0)
        out.add_additional_answer(DNSService(INSTANCE, _TYPE_SRV, _CLASS_IN, 10, 0, 0, 8009, HOST))
        out.add_additional_answer(DNSText(INSTANCE, _TYPE_TXT, _CLASS_IN, 10, b"\x05fn=TV\x0dmd=Chromecast"))
        out.add_additional_answer(DNSAddress(HOST, _TYPE_A, _CLASS_IN, 10, socket.inet_aton(SCREEN_HOST)))
        return out.packets()

    def _serve(self):
        while not self._done.is_set():
            try:
                data, source = self._sock.recvfrom(9000)
            except socket.timeout:
                continue
            query = DNSIncoming(data)
            if not query.is_query():
                continue
            self.query_ports.append(source[1])
            if source[1] != 5353 and any(q.name.lower() == CAST for q in query.questions):
                for packet in self._answer(query):
                    self._sock.sendto(packet, source)


def test_screens_are_found_when_the_mdns_port_is_held_by_another_program(run, in_netns):
    with UnsharedResponder() as holder:
        r = run("devices", "--json", "--secs", "2")
    assert (r.code, r.stderr) == (0, ""), r
    assert json.loads(r.stdout) == [
        {"id": f"chromecast:{SCREEN_HOST}:8009", "name": "TV", "kind": "chromecast", "host": SCREEN_HOST,
         "port": 8009, "model": "Chromecast", "can_cast": True}]
    # The browse queries of both types, repeated within their windows, and
    # none from the mDNS port.
    assert len(holder.query_ports) >= 4, holder.query_ports
    assert 5353 not in holder.query_ports, holder.query_ports
