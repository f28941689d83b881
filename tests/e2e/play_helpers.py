"""What the black-box tests of play share: the screen's side of fetching, and
what a fake screen was sent."""
import html
import http.client
import os
import re
import select
import time
import urllib.parse

from conftest import SCREEN_HOST
from fakes.cast_receiver import NS_MEDIA

SHARING = "Sharing the file from this machine. Leave this running until it finishes (Ctrl-C to stop).\n"


def fetch(url, method="GET", headers=None):
    """As the screen: from the screen's address."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10, source_address=(SCREEN_HOST, 0))
    try:
        conn.request(method, parts.path + (f"?{parts.query}" if parts.query else ""), headers=headers or {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def load_of(screen):
    frames = [f for f in screen.frames() if f["namespace"] == NS_MEDIA and (f["payload"] or {}).get("type") == "LOAD"]
    assert len(frames) == 1, screen.frames()
    return frames[0]


def set_uri_of(tv):
    """CurrentURI and CurrentURIMetaData of the latest SetAVTransportURI, unescaped."""
    req = [q for q in tv.soap_requests() if q.action == "SetAVTransportURI"][-1]
    return tuple(html.unescape(re.search(rf"<{tag}>(.*?)</{tag}>", req.body, re.S).group(1))
                 for tag in ("CurrentURI", "CurrentURIMetaData"))


def read_pty_line(fd, timeout):
    """What the terminal shows within `timeout` seconds, up to a line end."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data
