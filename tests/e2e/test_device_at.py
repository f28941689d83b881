"""device-at: one renderer description read into a device record, and what
the HTTP client makes of the address it is given."""
import json
import socket

import pytest

from conftest import BASE_KIB
from fakes.web import WebServer

AVT = "urn:schemas-upnp-org:service:AVTransport:1"


def service(kind, ctl):
    return f"<service><serviceType>{kind}</serviceType><controlURL>{ctl}</controlURL></service>"


def describe(body_inner):
    return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
            f"{body_inner}</root>")


CASES = {
    "urlbase-relative": (
        describe("<URLBase>http://10.0.0.5:8080/</URLBase><device><friendlyName>Living Room</friendlyName>"
                 "<manufacturer>Acme</manufacturer><modelName>X1</modelName>"
                 f"<serviceList>{service(AVT, '/ctl')}</serviceList></device>"),
        {"name": "Living Room", "model": "Acme X1", "control_url": "http://10.0.0.5:8080/ctl"}),
    "no-urlbase": (
        describe("<device><friendlyName>Den</friendlyName>"
                 f"<serviceList>{service(AVT, 'ctl/av')}</serviceList></device>"),
        {"name": "Den", "model": "", "control_url": "ROOT/ctl/av"}),
    "namespaced-and-entities": (
        describe("<dev:friendlyName>Tom &amp; Jerry&apos;s &lt;TV&gt;</dev:friendlyName>"
                 "<modelName>X1</modelName>"),
        {"name": "Tom & Jerry's <TV>", "model": "X1"}),
    "two-avtransport-last-wins": (
        describe(f"<serviceList>{service(AVT, '/a')}{service(AVT, '/b')}"
                 f"{service('urn:schemas-upnp-org:service:RenderingControl:1', '/rc')}</serviceList>"),
        {"name": "TV", "control_url": "ROOT/b"}),
}


@pytest.fixture
def server():
    routes = {f"/{k}.xml": (200, {"Content-Type": "text/xml"}, v[0]) for k, v in CASES.items()}
    with WebServer(routes) as srv:
        yield srv


@pytest.mark.parametrize("case", sorted(CASES))
def test_description_fields(run, server, case):
    r = run("device-at", server.url(f"/{case}.xml"), "--json")
    assert r.code == 0, r
    got = json.loads(r.stdout)
    want = dict(CASES[case][1])
    if "control_url" in want:
        want["control_url"] = want["control_url"].replace("ROOT", server.url("").rstrip("/"))
    for k, v in want.items():
        assert got[k] == v, (k, got)
    assert got["id"] == f"dlna:127.0.0.1:{server.port}"
    assert got["can_cast"] == ("control_url" in want)
    assert ("control_url" in got) == ("control_url" in want)


def test_exact_bytes_of_the_record(run, server):
    r = run("device-at", server.url("/urlbase-relative.xml"))
    assert r.code == 0, r
    assert r.stdout == (
        "{\n"
        f'  "id": "dlna:127.0.0.1:{server.port}",\n'
        '  "name": "Living Room",\n'
        '  "kind": "dlna",\n'
        '  "host": "127.0.0.1",\n'
        f'  "port": {server.port},\n'
        '  "model": "Acme X1",\n'
        '  "control_url": "http://10.0.0.5:8080/ctl",\n'
        '  "can_cast": true\n'
        "}\n")
    assert r.stderr == ""


def test_404_page_is_scanned_like_a_description(run, server):
    r = run("device-at", server.url("/missing.xml"))
    assert r.code == 0, r
    got = json.loads(r.stdout)
    assert got["name"] == "TV" and got["can_cast"] is False and "control_url" not in got
    assert list(got) == ["id", "name", "kind", "host", "port", "model", "can_cast"]


def test_ipv6_address(run):
    try:
        srv = WebServer({"/d.xml": (200, {}, describe("<friendlyName>Six</friendlyName>"))}, host="::1")
    except OSError:
        pytest.skip("no IPv6 loopback here")
    with srv:
        r = run("device-at", srv.url("/d.xml"))
    assert r.code == 0, r
    got = json.loads(r.stdout)
    assert (got["host"], got["id"]) == ("[::1]", f"dlna:[::1]:{srv.port}")


def test_default_port_address(run, in_netns):
    # Port 80 is free inside the private namespace.
    with WebServer({"/d.xml": (200, {}, describe("<friendlyName>Eighty</friendlyName>"))}, port=80) as srv:
        r = run("device-at", "http://127.0.0.1:80/d.xml")
    assert r.code == 0, r
    got = json.loads(r.stdout)
    assert (got["id"], got["port"]) == ("dlna:127.0.0.1:80", 80)
    assert srv.requests and srv.requests[0][1] == "/d.xml"


def test_unreachable_address_reports_client_error_with_causes(run):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there now
    url = f"http://127.0.0.1:{port}/d.xml"
    r = run("device-at", url)
    assert r.code == 1 and r.stdout == ""
    assert r.stderr.startswith(f"Error: error sending request for url ({url})\n\nCaused by:\n")
    assert r.stderr.endswith("\n")


class Listener:
    """A port that accepts connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]

    def connected(self):
        """Whether anything connected to it."""
        self.sock.setblocking(False)
        try:
            self.sock.accept()[0].close()
            return True
        except BlockingIOError:
            return False


@pytest.fixture
def listener():
    l = Listener()
    with l.sock:
        yield l


@pytest.mark.parametrize("address,cause", [
    # Not an http address: no scheme is guessed for it.
    ("localhost:PORT/d.xml", "URL scheme is not allowed"),
    ("file:///etc/hostname", "URL scheme is not allowed"),
    ("ftp://127.0.0.1:PORT/d.xml", "URL scheme is not allowed"),
    ("127.0.0.1:PORT/d.xml", "invalid URL: relative URL without a base"),
    ("http://127.0.0.1:PORT:1/d.xml", "invalid URL: invalid port number"),
])
def test_an_address_outside_http_is_refused_before_sending(run, listener, address, cause):
    address = address.replace("PORT", str(listener.port))
    r = run("device-at", address)
    assert (r.code, r.stdout) == (1, ""), r
    assert r.stderr == f"Error: error sending request for url ({address})\n\nCaused by:\n    {cause}\n"
    assert not listener.connected()


@pytest.mark.parametrize("target", [
    "file://DESC", "ftp://127.0.0.1:PORT/d.xml", "dict://127.0.0.1:PORT/d", "gopher://127.0.0.1:PORT/d",
    "localhost:PORT/d.xml",
])
def test_a_redirect_leaves_only_for_http(run, listener, tmp_path, target):
    """A page or renderer cannot make the program read a local file or speak another protocol."""
    desc = tmp_path / "d.xml"
    desc.write_text(describe("<friendlyName>Leaked</friendlyName>"))
    target = target.replace("DESC", str(desc)).replace("PORT", str(listener.port))
    with WebServer({"/go": (302, {"Location": target}, "")}) as srv:
        r = run("device-at", srv.url("/go"))
    assert (r.code, r.stdout) == (1, ""), r
    assert r.stderr.startswith(f"Error: error sending request for url ({srv.url('/go')})\n\nCaused by:\n")
    assert not listener.connected()


@pytest.mark.parametrize("written,path", [
    ("http://127.0.0.1:PORT/dir/../d.xml", "/d.xml"),
    ("HTTP://127.0.0.1:PORT/./d.xml", "/d.xml"),
    ("http:\\\\127.0.0.1:PORT\\d.xml", "/d.xml"),
    ("  http://127.0.0.1:PORT/d.xml\n", "/d.xml"),
    ("http://0x7f.1:PORT/d.xml", "/d.xml"),
    ("http://127.0.0.1:PORT/my dir/d.xml?a=b c#frag", "/my%20dir/d.xml?a=b%20c"),
    ("http://127.0.0.1:PORT/vid\u00e9o/d.xml", "/vid%C3%A9o/d.xml"),
])
def test_an_odd_address_is_sent_as_the_url_layer_writes_it(run, written, path):
    def description(handler):
        return 200, {}, describe("<friendlyName>Odd</friendlyName>")
    with WebServer() as srv:
        srv.routes[path] = description
        r = run("device-at", written.replace("PORT", str(srv.port)))
    assert r.code == 0, r
    got = json.loads(r.stdout)
    assert (got["name"], got["id"]) == ("Odd", f"dlna:127.0.0.1:{srv.port}")
    assert [(q[0], q[1]) for q in srv.requests] == [("GET", path)]


def test_a_request_whose_reused_connection_drops_is_sent_once(run):
    """The redirect hop goes on the connection of the first answer; the renderer
    reads it and closes without answering. It fails as on a connection of its own."""
    def drop(handler):
        handler.close_connection = True

    with WebServer({"/go": (302, {"Location": "/d.xml"}, ""), "/d.xml": drop}) as srv:
        r = run("device-at", srv.url("/go"))
    assert [q[1] for q in srv.requests] == ["/go", "/d.xml"]
    assert (r.code, r.stdout) == (1, ""), r
    assert r.stderr == (f"Error: error sending request for url ({srv.url('/go')})\n\nCaused by:\n"
                        "    the server closed the connection without answering\n")


def endless_body(handler):
    """An answer that never ends, as from the renderer that once filled half a gigabyte."""
    handler.send_response(200)
    handler.send_header("Content-Type", "text/xml")
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    chunk = b"<friendlyName>" * 4096
    try:
        while True:
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
    except OSError:
        pass
    handler.close_connection = True


@pytest.mark.parametrize("route", [endless_body, (200, {}, describe("x" * (5 << 20)))], ids=["endless", "oversized"])
def test_a_description_past_its_limit_fails_with_memory_to_match(run_measured, route):
    with WebServer({"/d.xml": route}) as srv:
        r = run_measured("device-at", srv.url("/d.xml"))
    assert (r.code, r.stdout) == (1, ""), r
    assert r.stderr == "Error: error decoding response body\n\nCaused by:\n    the body is larger than 4 MiB\n"
    assert r.peak_kib < (4 << 10) + BASE_KIB, r


def test_a_name_that_does_not_resolve_says_so(run, in_netns):
    # The private namespace has no name server.
    url = "http://no-such-renderer.invalid:49152/d.xml"
    r = run("device-at", url)
    assert (r.code, r.stdout) == (1, ""), r
    assert r.stderr.startswith(f"Error: error sending request for url ({url})\n\nCaused by:\n"
                               "    0: could not resolve host no-such-renderer.invalid\n"), r
