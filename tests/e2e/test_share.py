"""The local file share, served by tool_serve_share inside the private network
namespace (so that its address is this computer's veth address)."""
import email.utils
import hashlib
import http.client
import os
import re
import socket
import subprocess
import threading
import urllib.parse

import pytest

from conftest import THIS_HOST
from fakes.web import raw_exchange

URL_RE = re.compile(r"^http://198\.51\.100\.1:(\d+)/([0-9a-f]{16})/(.+)$")


class Share:
    def __init__(self, proc, url):
        self.proc, self.url = proc, url
        m = URL_RE.match(url)
        assert m, url
        self.port, self.token, self.name = int(m.group(1)), m.group(2), m.group(3)
        self.path = urllib.parse.urlsplit(url).path

    def request(self, method="GET", path=None, headers=None, body=None):
        conn = http.client.HTTPConnection(THIS_HOST, self.port, timeout=10)
        try:
            conn.request(method, self.path if path is None else path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def raw(self, data, shut=True):
        """Sends raw bytes; returns everything the server sends until it closes."""
        return raw_exchange(THIS_HOST, self.port, data, shut)


@pytest.fixture
def share_tool(korvo, in_netns):
    path = os.path.join(os.path.dirname(korvo), "tool_serve_share")
    if not os.path.exists(path):
        pytest.fail(f"driver program not found at {path}")
    procs = []

    def start(file_path, port=0, expect_error=False):
        proc = subprocess.Popen([path, str(file_path), str(port)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        procs.append(proc)
        line = proc.stdout.readline().decode("utf-8", "replace").rstrip("\n")
        if expect_error:
            proc.wait(10)
            return proc.returncode, line
        assert line.startswith("http://"), line
        return Share(proc, line)

    yield start
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait(10)


@pytest.fixture
def thousand(tmp_path):
    f = tmp_path / "clip.mp4"
    f.write_bytes(bytes((i * 7 + 3) % 256 for i in range(1000)))
    os.utime(f, (784111777, 784111777))  # Sun, 06 Nov 1994 08:49:37 GMT
    return f


def test_address_and_whole_file(share_tool, thousand):
    s = share_tool(thousand)
    assert s.name == "clip.mp4" and s.port != 0
    status, headers, body = s.request()
    assert status == 200 and body == thousand.read_bytes()
    assert headers["content-length"] == "1000"
    assert headers["accept-ranges"] == "bytes"
    assert headers["content-type"] == "video/mp4"
    assert headers["last-modified"] == "Sun, 06 Nov 1994 08:49:37 GMT"
    assert email.utils.parsedate_to_datetime(headers["date"]) is not None
    assert "content-encoding" not in headers


def test_head_is_get_without_body(share_tool, thousand):
    s = share_tool(thousand)
    _, get_headers, _ = s.request()
    status, headers, body = s.request("HEAD")
    assert (status, body) == (200, b"")
    get_headers.pop("date"), headers.pop("date")
    assert headers == get_headers


@pytest.mark.parametrize("range_,status,content_range,part", [
    ("bytes=900-999", 206, "bytes 900-999/1000", (900, 1000)),
    ("bytes=-100", 206, "bytes 900-999/1000", (900, 1000)),
    ("bytes=990-", 206, "bytes 990-999/1000", (990, 1000)),
    ("bytes=0-0", 206, "bytes 0-0/1000", (0, 1)),
    ("bytes=900-5000", 206, "bytes 900-999/1000", (900, 1000)),
    ("bytes=1000-", 416, "bytes */1000", None),
    ("bytes=1000-1100", 416, "bytes */1000", None),
])
def test_single_ranges(share_tool, thousand, range_, status, content_range, part):
    s = share_tool(thousand)
    got_status, headers, body = s.request(headers={"Range": range_})
    assert got_status == status
    assert headers["content-range"] == content_range
    data = thousand.read_bytes()
    want = data[part[0]:part[1]] if part else b""
    assert body == want and headers["content-length"] == str(len(want))


def test_several_ranges_are_refused(share_tool, thousand):
    s = share_tool(thousand)
    status, headers, body = s.request(headers={"Range": "bytes=0-9,20-29"})
    assert (status, body) == (416, b"Cannot serve multipart range requests")


@pytest.mark.parametrize("header,value,status", [
    ("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", 304),
    ("If-Modified-Since", "Mon, 07 Nov 1994 08:49:37 GMT", 304),
    ("If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT", 200),
    ("If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT", 412),
    ("If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", 200),
])
@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_conditional_requests(share_tool, thousand, header, value, status, method):
    s = share_tool(thousand)
    got, _, body = s.request(method, headers={header: value})
    assert got == status
    if status != 200 or method == "HEAD":
        assert body == b""


@pytest.mark.parametrize("if_range,status", [
    ("Sun, 06 Nov 1994 08:49:37 GMT", 206),  # the file's Last-Modified: the range stands
    ("Sun, 06 Nov 1994 08:49:38 GMT", 200),  # another date: the file changed, all of it
    ("Sun, 06 Nov 1994 08:49:36 GMT", 200),
    ('"1000-784111777"', 200),               # an entity tag: the share sends none
    ('W/"x"', 200),
])
def test_if_range(share_tool, thousand, if_range, status):
    s = share_tool(thousand)
    got, headers, body = s.request(headers={"Range": "bytes=900-999", "If-Range": if_range})
    data = thousand.read_bytes()
    if status == 206:
        assert (got, headers["content-range"], body) == (206, "bytes 900-999/1000", data[900:])
    else:
        assert (got, "content-range" in headers, headers["content-length"], body) == (200, False, "1000", data)


def test_other_methods_and_paths(share_tool, thousand):
    s = share_tool(thousand)
    status, headers, body = s.request("POST", body=b"x" * 100000)
    assert (status, headers["allow"], body) == (405, "GET,HEAD", b"")
    for method in ("PUT", "DELETE", "OPTIONS"):
        assert s.request(method)[0] == 405
    for path in ("/", f"/{s.token}", f"/{s.token}/", f"/{s.token}/other.mp4", f"/{'0' * 16}/clip.mp4",
                 s.path + "/x"):
        status, _, body = s.request(path=path)
        assert (status, body) == (404, b""), path
    # A query string does not change the path.
    assert s.request(path=s.path + "?start=10")[0] == 200


def test_name_with_spaces(share_tool, tmp_path):
    f = tmp_path / "my movie.mkv"
    f.write_bytes(b"m" * 10)
    s = share_tool(f)
    assert s.name == "my_movie.mkv"
    status, headers, body = s.request()
    assert (status, body, headers["content-type"]) == (200, b"m" * 10, "video/x-matroska")
    assert s.request(path=f"/{s.token}/my%20movie.mkv")[0] == 404
    # Sent raw, the space breaks the request line itself.
    answer = s.raw(f"GET /{s.token}/my movie.mkv HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert not answer.startswith(b"HTTP/1.1 200")


@pytest.mark.posix_only("a file name with '?', which Windows forbids")
def test_name_that_a_url_cannot_carry_raw(share_tool, tmp_path):
    f = tmp_path / "part #2?.webm"
    f.write_bytes(b"w" * 10)
    s = share_tool(f)
    assert s.name == "part_%232%3F.webm"
    status, headers, body = s.request()
    assert (status, body, headers["content-type"]) == (200, b"w" * 10, "video/webm")


def test_unknown_extension_and_compression_refused(share_tool, tmp_path):
    f = tmp_path / "data.zzz"
    f.write_bytes(b"a" * 5000)
    s = share_tool(f)
    status, headers, body = s.request(headers={"Accept-Encoding": "gzip, br"})
    assert (status, body) == (200, b"a" * 5000)
    assert headers["content-type"] == "application/octet-stream"
    assert "content-encoding" not in headers


def test_deleted_file_answers_404_and_server_goes_on(share_tool, thousand):
    s = share_tool(thousand)
    data = thousand.read_bytes()
    thousand.unlink()
    assert s.request()[0] == 404
    assert s.request("HEAD")[0] == 404
    # The file is opened anew for each request: put back, it is served again.
    thousand.write_bytes(data[:10])
    status, _, body = s.request()
    assert (status, body) == (200, data[:10])


def test_keep_alive_and_http10(share_tool, thousand):
    s = share_tool(thousand)
    conn = http.client.HTTPConnection(THIS_HOST, s.port, timeout=10)
    for range_ in ("bytes=0-9", None, "bytes=-1"):
        conn.request("GET", s.path, headers={"Range": range_} if range_ else {})
        r = conn.getresponse()
        r.read()
        assert r.status in (200, 206)
    conn.close()
    # Two pipelined requests on one connection.
    answer = s.raw(f"HEAD {s.path} HTTP/1.1\r\nHost: x\r\n\r\n"
                   f"GET {s.path} HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\nConnection: close\r\n\r\n".encode())
    assert answer.count(b"HTTP/1.1 ") == 2 and answer.endswith(thousand.read_bytes()[:2])
    # HTTP/1.0 without keep-alive: answered, then closed.
    answer = s.raw(f"GET {s.path} HTTP/1.0\r\n\r\n".encode(), shut=False)
    assert answer.startswith(b"HTTP/1.0 200 OK\r\n") and answer.endswith(thousand.read_bytes())


def test_broken_connections_do_not_stop_the_server(share_tool, tmp_path):
    f = tmp_path / "big.bin"
    f.write_bytes(os.urandom(8 << 20))
    s = share_tool(f)
    # A reader that goes away in the middle of the body.
    with socket.create_connection((THIS_HOST, s.port), timeout=10) as c:
        c.sendall(f"GET {s.path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        c.recv(1000)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    # Garbage, and the HTTP/2 preface: dropped without an answer worth reading.
    assert not s.raw(b"\x00\x01garbage\r\n\r\n").startswith(b"HTTP/1.1 200")
    assert s.raw(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") == b""
    status, _, body = s.request()
    assert status == 200 and body == f.read_bytes()
    assert s.proc.poll() is None


def test_fifty_clients_at_once(share_tool, tmp_path):
    f = tmp_path / "movie.mp4"
    data = os.urandom(3 << 20)
    f.write_bytes(data)
    want = hashlib.sha256(data).hexdigest()
    s = share_tool(f)
    results = [None] * 50
    barrier = threading.Barrier(50)

    def fetch(i):
        conn = http.client.HTTPConnection(THIS_HOST, s.port, timeout=60)
        conn.connect()
        barrier.wait()
        conn.request("GET", s.path)
        r = conn.getresponse()
        results[i] = (r.status, hashlib.sha256(r.read()).hexdigest())
        conn.close()

    threads = [threading.Thread(target=fetch, args=(i,)) for i in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert results == [(200, want)] * 50


def test_port_zero_and_fixed_port(share_tool, thousand):
    s = share_tool(thousand, 0)
    assert s.port != 0
    fixed = share_tool(thousand, 8765)
    assert fixed.port == 8765 and fixed.request()[0] == 200
    code, line = share_tool(thousand, 8765, expect_error=True)
    assert (code, line) == (1, "Error: Address already in use")


def test_two_shares_get_different_tokens(share_tool, thousand):
    a, b = share_tool(thousand), share_tool(thousand)
    assert a.token != b.token
    assert a.request(path=f"/{b.token}/clip.mp4")[0] == 404


@pytest.mark.parametrize("make", ["directory", "missing"])
def test_not_a_file(share_tool, tmp_path, make):
    target = tmp_path / "thing"
    if make == "directory":
        target.mkdir()
    code, line = share_tool(target, expect_error=True)
    assert (code, line) == (1, f"Error: {target} is not a file")


def test_link_to_a_file_is_shared_under_its_own_name(share_tool, thousand, tmp_path):
    link = tmp_path / "link name.mp4"
    link.symlink_to(thousand)
    s = share_tool(link)
    assert s.name == "link_name.mp4"
    assert s.request()[2] == thousand.read_bytes()


DLNA_FEATURES = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"


@pytest.mark.parametrize("method,range_,status", [("GET", None, 200), ("GET", "bytes=0-9", 206), ("HEAD", None, 200)])
def test_dlna_headers_when_asked(share_tool, thousand, method, range_, status):
    s = share_tool(thousand)
    plain = {"Range": range_} if range_ else {}
    got, headers, body = s.request(method, headers=plain)
    asked, asked_headers, asked_body = s.request(method, headers=dict(
        plain, **{"getcontentFeatures.dlna.org": "1", "transferMode.dlna.org": "Streaming"}))
    assert (got, asked, asked_body) == (status, status, body)
    assert asked_headers.pop("contentfeatures.dlna.org") == DLNA_FEATURES
    assert asked_headers.pop("transfermode.dlna.org") == "Streaming"
    headers.pop("date"), asked_headers.pop("date")
    assert asked_headers == headers  # and nothing else changes


@pytest.mark.parametrize("mode,echo", [("Interactive", "Interactive"), ("Background", "Background"), ("Bulk", None)])
def test_dlna_transfer_mode_echo(share_tool, thousand, mode, echo):
    s = share_tool(thousand)
    _, headers, _ = s.request(headers={"transferMode.dlna.org": mode, "getcontentFeatures.dlna.org": "0"})
    assert headers.get("transfermode.dlna.org") == echo
    assert "contentfeatures.dlna.org" not in headers
