"""A fake SSDP media renderer population for the private test network.

It listens for M-SEARCH datagrams on 239.255.255.250:1900, joined on this
computer's address (198.51.100.1, where the looped-back copy of the search
arrives), records every datagram with its sender, and answers each one by
unicast from the screens' address (198.51.100.2):

    with SsdpResponder(answers=[ssdp_answer("http://198.51.100.2:8080/dd.xml")]) as ssdp:
        ...
        ssdp.requests   # [(bytes, (host, port)), ...]

`answers` is a list of datagrams (bytes or str) sent for every search, or a
callable (index, data, sender) -> list of datagrams; `pace` seconds pass
between two of them.
"""
import socket
import struct
import threading
import time

THIS_HOST = "198.51.100.1"
SCREEN_HOST = "198.51.100.2"
SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
IP_MULTICAST_ALL = 49  # Linux; not exported by the socket module

M_SEARCH = (b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
            b"MAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            b"ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n")


def ssdp_answer(location, header="LOCATION", extra=""):
    """An M-SEARCH answer naming `location` (header line written as given)."""
    return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
            f"{header}: {location}\r\n{extra}"
            "SERVER: Fake/1.0 UPnP/1.0\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
            "USN: uuid:fake::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n")


class SsdpResponder:
    def __init__(self, answers=(), join_on=THIS_HOST, answer_from=SCREEN_HOST, pace=0):
        self.answers = answers
        self.pace = pace
        self.requests = []
        self._lock = threading.Lock()
        self._listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listen.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        self._listen.bind(("", SSDP_PORT))
        mreq = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(join_on))
        self._listen.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self._listen.settimeout(0.1)
        self._reply = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._reply.bind((answer_from, 0))
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        while not self._stop.is_set():
            try:
                data, sender = self._listen.recvfrom(65536)
            except socket.timeout:
                continue
            with self._lock:
                index = len(self.requests)
                self.requests.append((data, sender))
            answers = self.answers(index, data, sender) if callable(self.answers) else self.answers
            for a in answers:
                self._reply.sendto(a.encode() if isinstance(a, str) else a, sender)
                if self.pace:
                    time.sleep(self.pace)

    def wait_requests(self, count, timeout=3.0):
        """Waits until `count` datagrams arrived; returns the list."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self._lock:
                if len(self.requests) >= count:
                    break
            time.sleep(0.02)
        with self._lock:
            return list(self.requests)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._listen.close()
        self._reply.close()
