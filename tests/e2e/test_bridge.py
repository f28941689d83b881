"""The bridge server on its own: banner, origin policy, preflights, routes, the
Host check and the JSON body reader. Nothing here reaches a screen or runs a
discovery, so it needs no network but loopback."""
import json
import socket
import subprocess
import time

import pytest

from bridge_client import (BANNER, BridgeProcess, cors_headers, expected_cors, free_port, header,
                           wait_listening)

HELLO = b'{"app":"korvo-cast-bridge","version":"0.1.0"}'
NOT_IN_LIST = b'{"error":"that screen is not in the list; find screens again"}'
REFUSED = b"this page is not allowed to use the Korvo Cast Bridge"
TEXT = "text/plain; charset=utf-8"
PLAY = {"device_id": "dlna:198.51.100.2:8080", "link": "https://example.test/v.mp4"}
CONTROL = {"device_id": "dlna:198.51.100.2:8080", "action": "pause"}
JSON_PARSE = "Failed to parse the request body as JSON: "
JSON_DATA = "Failed to deserialize the JSON body into the target type: "

ALLOWED = ["http://localhost:5173", "http://127.0.0.1:8080", "http://localhost:",
           "https://korvocast.example", "https://www.korvocast.example", "korvocast://localhost",
           "http://korvocast.localhost", "https://korvocast.localhost",
           "https://pr-12--korvo-player.pages.example"]
REFUSED_ORIGINS = ["http://localhost", "https://localhost:5173", "http://[::1]:8080",
                   "HTTP://LOCALHOST:3000", "null", "https://evil.example", "http://korvocast.example",
                   "https://korvocast.example.evil.example"]


@pytest.fixture(scope="module")
def bridge(korvo):
    with BridgeProcess(korvo) as b:
        yield b


def call(bridge, what, origin=None):
    headers = {} if origin is None else {"Origin": origin}
    if what == "hello":
        return bridge.request("GET", "/hello", headers)
    if what == "options":
        return bridge.request("OPTIONS", "/play", headers)
    headers["Content-Type"] = "application/json"
    return bridge.request("POST", "/" + what, headers, json.dumps(PLAY if what == "play" else CONTROL))


def test_banner_then_hello_bytes(bridge):
    assert bridge.banner == BANNER
    status, headers, body = bridge.request("GET", "/hello")
    assert (status, body) == (200, HELLO)
    assert header(headers, "content-type") == "application/json"
    assert header(headers, "content-length") == str(len(HELLO))
    assert cors_headers(headers) == []


@pytest.mark.parametrize("what,status,body", [
    ("hello", 200, HELLO), ("play", 400, NOT_IN_LIST), ("control", 400, NOT_IN_LIST), ("options", 204, b"")])
class TestOriginMatrix:
    @pytest.mark.parametrize("origin", ALLOWED)
    def test_allowed_origin_gets_the_cross_origin_headers(self, bridge, what, status, body, origin):
        got_status, headers, got_body = call(bridge, what, origin)
        assert (got_status, got_body) == (status, body)
        assert cors_headers(headers) == expected_cors(origin)

    @pytest.mark.parametrize("origin", REFUSED_ORIGINS)
    def test_refused_origin(self, bridge, what, status, body, origin):
        got_status, headers, got_body = call(bridge, what, origin)
        if what == "options":  # a bare 204, which the browser takes as a failed preflight
            assert (got_status, got_body, cors_headers(headers)) == (204, b"", [])
        else:
            assert (got_status, got_body) == (403, REFUSED)
            assert header(headers, "content-type") == TEXT
            assert cors_headers(headers) == []

    @pytest.mark.parametrize("origin", [None, b"http://localhost:5173\xe9", b"https://evil.example\x80"])
    def test_no_readable_origin_is_served_without_cross_origin_headers(self, bridge, what, status, body, origin):
        got_status, headers, got_body = call(bridge, what, origin)
        assert (got_status, got_body) == (status, body)
        assert cors_headers(headers) == []


@pytest.mark.parametrize("path", ["/hello", "/devices", "/play", "/control"])
def test_preflight_is_the_same_for_every_path_and_request(bridge, path):
    origin = "http://localhost:5173"
    status, headers, body = bridge.request("OPTIONS", path, {
        "Origin": origin, "Access-Control-Request-Method": "DELETE",
        "Access-Control-Request-Headers": "x-anything", "Access-Control-Request-Private-Network": "true"})
    assert (status, body) == (204, b"")
    assert cors_headers(headers) == expected_cors(origin)
    assert header(headers, "content-length") is None


@pytest.mark.parametrize("method,path,status,allow", [
    ("GET", "/", 404, None), ("GET", "/nope", 404, None), ("GET", "/hello/", 404, None),
    ("POST", "/Hello", 404, None), ("OPTIONS", "/nope", 404, None),
    ("POST", "/hello", 405, "GET,HEAD,OPTIONS"), ("DELETE", "/devices", 405, "GET,HEAD,OPTIONS"),
    ("GET", "/play", 405, "POST,OPTIONS"), ("PUT", "/control", 405, "POST,OPTIONS"),
    ("HEAD", "/play", 405, "POST,OPTIONS"), ("get", "/hello", 405, "GET,HEAD,OPTIONS"),
])
def test_other_paths_and_methods_get_no_cross_origin_headers(bridge, method, path, status, allow):
    for origin in ("http://localhost:5173", "https://evil.example"):
        got, headers, body = bridge.request(method, path, {"Origin": origin})
        assert (got, body) == (status, b"")
        assert header(headers, "allow") == allow
        assert cors_headers(headers) == []


def test_query_is_ignored_and_head_has_no_body(bridge):
    assert bridge.request("GET", "/hello?ping=1&x")[2] == HELLO
    status, headers, body = bridge.request("HEAD", "/hello")
    assert (status, body, header(headers, "content-length")) == (200, b"", str(len(HELLO)))


class TestBodyReader:
    def post(self, bridge, body, content_type="application/json", origin=None, path="/play"):
        headers = {}
        if content_type is not None:
            headers["Content-Type"] = content_type
        if origin:
            headers["Origin"] = origin
        status, hdrs, data = bridge.request("POST", path, headers, body)
        return status, hdrs, data.decode("utf-8")

    @pytest.mark.parametrize("content_type", [None, "text/plain", "application/jsonx", "json",
                                              "application/json garbage", b"application/json\xe9"])
    def test_wrong_content_type_is_415_whatever_the_origin(self, bridge, content_type):
        for origin in (None, "http://localhost:5173", "https://evil.example"):
            status, headers, text = self.post(bridge, json.dumps(PLAY), content_type, origin)
            assert (status, text) == (415, "Expected request with `Content-Type: application/json`")
            assert header(headers, "content-type") == TEXT
            assert cors_headers(headers) == []

    @pytest.mark.parametrize("content_type", ["application/json", "application/json; charset=utf-8",
                                              "APPLICATION/JSON", "application/problem+json"])
    def test_json_content_types(self, bridge, content_type):
        assert self.post(bridge, json.dumps(PLAY), content_type)[::2] == (400, NOT_IN_LIST.decode())

    @pytest.mark.parametrize("body,status,text", [
        ("", 400, JSON_PARSE + "EOF while parsing a value at line 1 column 0"),
        ("x", 400, JSON_PARSE + "expected value at line 1 column 1"),
        ('{"device_id":"a",', 400, JSON_PARSE + "EOF while parsing a value at line 1 column 17"),
        ('{"device_id":"a","link":"x"', 400, JSON_PARSE + "EOF while parsing an object at line 1 column 27"),
        ('{"link":"abcd"}', 422, JSON_DATA + "missing field `device_id` at line 1 column 15"),
        ('{"device_id":5,"link":"x"}', 422,
         JSON_DATA + "invalid type: integer `5`, expected a string at line 1 column 14"),
        ('{"device_id":"a","link":"x","link":"y"}', 422, JSON_DATA + "duplicate field `link` at line 1 column 34"),
        ('["a","http://x"]', 422,
         JSON_DATA + "invalid length 2, expected struct Play with 3 elements at line 1 column 16"),
    ])
    def test_play_body_refusals(self, bridge, body, status, text):
        for origin in (None, "http://localhost:5173", "https://evil.example"):
            got_status, headers, got = self.post(bridge, body, origin=origin)
            assert (got_status, got) == (status, text)
            assert header(headers, "content-type") == TEXT
            assert cors_headers(headers) == []

    @pytest.mark.parametrize("secs,status,text", [
        ("12.5", 422, JSON_DATA + "invalid type: floating point `12.5`, expected u64 at line 1 column 46"),
        ("-1", 422, JSON_DATA + "invalid value: integer `-1`, expected u64 at line 1 column 44"),
        ("null", 400, NOT_IN_LIST.decode()),
        ("3725", 400, NOT_IN_LIST.decode()),
    ])
    def test_control_seconds(self, bridge, secs, status, text):
        # The prefix is 42 bytes, so the column is where the number ends.
        body = '{"device_id":"dev","action":"seek","secs":' + secs + ',"x":0}'
        assert self.post(bridge, body, path="/control")[::2] == (status, text)

    @pytest.mark.parametrize("body", [
        {**PLAY, "extra": {"nested": [1, 2, None]}},
        {**PLAY, "title": None},
        [PLAY["device_id"], PLAY["link"], None],
    ])
    def test_accepted_play_forms(self, bridge, body):
        assert self.post(bridge, json.dumps(body))[::2] == (400, NOT_IN_LIST.decode())

    def test_size_limit(self, bridge):
        limit = 2 * 1024 * 1024
        core = '{"device_id":"x","link":"ftp://x"}'
        exact = core + " " * (limit - len(core))
        assert self.post(bridge, exact)[::2] == (400, '{"error":"only web links can be sent from a page"}')
        status, headers, text = self.post(bridge, exact + " ")
        assert (status, text) == (413, "Failed to buffer the request body: length limit exceeded")
        assert cors_headers(headers) == []

    def test_chunked_bodies(self, bridge):
        def chunked(chunks):
            head = (b"POST /play HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
            return head + b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks) + b"0\r\n\r\n"

        ok = bridge.raw(chunked([b'{"device_id":"x",', b'"link":"ftp://x"}']))
        assert ok.startswith(b"HTTP/1.1 400 ") and ok.endswith(b'{"error":"only web links can be sent from a page"}')
        big = bridge.raw(chunked([b" " * (1024 * 1024)] * 3))
        assert big.startswith(b"HTTP/1.1 413 ")
        assert big.endswith(b"Failed to buffer the request body: length limit exceeded")
        bad = bridge.raw(b"POST /play HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n")
        assert bad.startswith(b"HTTP/1.1 400 ")
        assert b"\r\n\r\nFailed to buffer the request body: " in bad

    def test_expect_continue(self, bridge):
        body = json.dumps(PLAY).encode()
        with socket.create_connection(("127.0.0.1", bridge.port), timeout=10) as s:
            s.sendall(b"POST /play HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
            assert s.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
            s.sendall(body)
            answer = s.recv(4096)
        assert answer.startswith(b"HTTP/1.1 400 ") and answer.endswith(NOT_IN_LIST)


class TestHostCheck:
    @pytest.mark.parametrize("host", ["evil.example", "evil.example:51711", "127.0.0.1.evil.example",
                                      "127.0.0.2", "[::1]:51711", "localhost.evil.example:80"])
    @pytest.mark.parametrize("method,path,content_type", [
        ("GET", "/hello", None), ("OPTIONS", "/play", None),
        ("POST", "/play", "application/json"), ("POST", "/control", "text/plain"), ("GET", "/nope", None),
        ("DELETE", "/hello", None)])
    def test_foreign_host_is_refused_before_anything_else(self, bridge, host, method, path, content_type):
        headers = {"Host": host, "Origin": "http://localhost:5173"}
        if content_type:
            headers["Content-Type"] = content_type
        body = json.dumps(PLAY) if method == "POST" else None
        status, hdrs, data = bridge.request(method, path, headers, body)
        assert (status, data) == (403, REFUSED)
        assert cors_headers(hdrs) == []

    @pytest.mark.parametrize("host", ["127.0.0.1", "127.0.0.1:{port}", "localhost", "LocalHost:{port}"])
    def test_loopback_names_pass(self, bridge, host):
        status, _, body = bridge.request("GET", "/hello", {"Host": host.format(port=bridge.port)})
        assert (status, body) == (200, HELLO)

    def test_no_host_passes(self, bridge):
        out = bridge.raw(b"GET /hello HTTP/1.0\r\n\r\n")
        assert out.startswith(b"HTTP/1.0 200 OK\r\n") and out.endswith(HELLO)

    def test_absolute_target_names_the_host(self, bridge):
        out = bridge.raw(b"GET http://evil.example/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert out.startswith(b"HTTP/1.1 403 ") and out.endswith(REFUSED)


class TestConnections:
    def test_keep_alive_survives_refusals_with_bodies(self, bridge):
        conn = bridge.connection()
        try:
            for method, path, headers, body, status in [
                ("GET", "/hello", {}, None, 200),
                ("POST", "/play", {"Content-Type": "text/plain"}, "x" * 5000, 415),
                ("POST", "/nope", {"Content-Type": "application/json"}, "{}", 404),
                ("POST", "/hello", {}, "abc", 405),
                ("POST", "/control", {"Content-Type": "application/json"}, "{", 400),
                ("GET", "/hello", {}, None, 200),
            ]:
                conn.request(method, path, body=body, headers=headers)
                resp = conn.getresponse()
                resp.read()
                assert resp.status == status
                assert not resp.will_close
        finally:
            conn.close()

    def test_repeated_requests_get_what_a_fresh_connection_gets(self, bridge):
        # A connection repeats the answer to a head it has just answered:
        # any byte of difference must be decided anew, and a repeat that comes
        # in pieces or together with the next request is still one request.
        def get(path="/hello", method="GET", extra=b""):
            return method.encode() + b" " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + b"\r\n"

        hello = get()
        allowed = get(extra=b"Origin: http://localhost:5173\r\n")
        big = get(extra=b"".join(b"X-%d: %s\r\n" % (i, b"v" * 100) for i in range(60)))  # too large to keep
        sends = [hello, hello, allowed, allowed, get(extra=b"Origin: http://localhost:5174\r\n"),
                 get(extra=b"Origin: https://evil.example\r\n"), get(method="HEAD"), hello,
                 get(extra=b"Host: evil.example\r\n"), get("/hello?x"), get("/nope"), get("/nope"),
                 get("/play"), get("/play", "OPTIONS", b"Origin: https://korvocast.example\r\n"),
                 hello + hello, hello[:9], hello[9:],
                 b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", hello,
                 hello + b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n", b"Origin: https://korvocast.example\r\n\r\n",
                 hello, b"GET /hello HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n",
                 b"GET /hello HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n", hello,
                 big, big, hello]
        wire = b"".join(sends)
        requests = []
        rest = wire
        while rest:  # split the stream into single requests (bodies only by Content-Length)
            end = rest.index(b"\r\n\r\n") + 4
            length = next((int(line.split(b":")[1]) for line in rest[:end].split(b"\r\n")
                           if line.lower().startswith(b"content-length:")), 0)
            requests.append(rest[:end + length])
            rest = rest[end + length:]
        fresh = b"".join(bridge.raw(r) for r in requests)
        with socket.create_connection(("127.0.0.1", bridge.port), timeout=10) as s:
            for part in sends:
                s.sendall(part)
                time.sleep(0.05)
            s.shutdown(socket.SHUT_WR)
            got = b""
            while chunk := s.recv(65536):
                got += chunk
        assert got == fresh
        assert got.count(b"HTTP/1.") == len(requests) == 28

    def test_http10_closes_and_http2_is_not_served(self, bridge):
        out = bridge.raw(b"GET /hello HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", shut=False)
        assert out.startswith(b"HTTP/1.0 200 OK\r\n")
        h2 = bridge.raw(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", shut=False)
        assert h2.startswith(b"HTTP/1.1 400 ") and b"connection: close" in h2.lower()

    @pytest.mark.not_under_wine("late bytes to a connection the bridge has closed draw no reset under Wine; "
                                "not yet explained")
    def test_client_that_never_closes_is_let_go(self, bridge):
        # After a closing answer the bridge reads leftovers for a moment only.
        with socket.create_connection(("127.0.0.1", bridge.port), timeout=10) as s:
            s.sendall(b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            got = b""
            while chunk := s.recv(4096):
                got += chunk
            assert got.startswith(b"HTTP/1.1 200 OK\r\n") and got.endswith(b"\r\n\r\n" + HELLO)
            time.sleep(5)
            with pytest.raises((ConnectionResetError, BrokenPipeError)):
                s.sendall(b"late")
                time.sleep(0.3)
                s.sendall(b"late")
                s.recv(1)

    def test_garbage_gets_400(self, bridge):
        assert bridge.raw(b"\x16\x03\x01\x00\x05hello\r\n\r\n", shut=False).startswith(b"HTTP/1.1 400 ")


def test_port_with_plus_sign(korvo):
    port = free_port()
    with BridgeProcess(korvo, args=["bridge", "--port", f"+{port}"], listen_port=port) as b:
        assert b.request("GET", "/hello")[2] == HELLO


def test_bind_failure_after_the_banner(korvo):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        proc = subprocess.run([korvo, "bridge", "--port", str(port)], capture_output=True, timeout=10,
                              stdin=subprocess.DEVNULL)
    assert proc.returncode == 1
    assert proc.stdout.decode() == BANNER
    assert proc.stderr.decode() == "Error: Address already in use\n"


@pytest.mark.parametrize("args", [[], ["bridge"], ["bridge", "--port", "70000"], ["bridge", "--port", "-1"],
                                  ["bridge", "--port"], ["bridge", "--port", ""], ["bridge", "--secs", "1"]])
def test_default_port(korvo, in_netns, args):
    # Only inside the private namespace, where 51711 is ours for sure.
    with BridgeProcess(korvo, args=args, listen_port=51711) as b:
        assert b.banner == BANNER
        assert b.request("GET", "/hello")[2] == HELLO
    wait_closed(51711)


def wait_closed(port):
    end = time.monotonic() + 5
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            time.sleep(0.05)
        except OSError:
            return
