"""Starts `korvo-cast bridge` for a test and talks HTTP/1.1 to it.

    with BridgeProcess(korvo) as bridge:          # a free loopback port
        status, headers, body = bridge.request("GET", "/hello", {"Origin": "..."})
        bridge.raw(b"GET /hello HTTP/1.0\\r\\n\\r\\n")   # bytes exactly as given

`headers` of an answer is a list of (lower-case name, value) in arrival order.
"""
import http.client
import json
import os
import socket
import subprocess
import time

from fakes.web import raw_exchange

BANNER = ("Korvo Cast Bridge is on. Open https://korvocast.example/player/ and your TVs will show up. "
          "Leave this running.\n")
CORS_NAMES = ["access-control-allow-origin", "access-control-allow-methods",
              "access-control-allow-headers", "access-control-allow-private-network", "vary"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc=None, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"bridge ended early with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port}")


class BridgeProcess:
    def __init__(self, korvo, port=None, args=None, listen_port=None, env=None):
        """`args` replaces the argument list (default: bridge --port PORT);
        `listen_port` is where it is expected to listen then; `env` adds to
        the environment."""
        self.port = free_port() if port is None else port
        self.args = ["bridge", "--port", str(self.port)] if args is None else list(args)
        self.listen_port = self.port if listen_port is None else listen_port
        self.korvo = korvo
        self.env = {**os.environ, **(env or {})}
        self.proc = None
        self.banner = None

    def __enter__(self):
        self.proc = subprocess.Popen([self.korvo, *self.args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=self.env)
        self.banner = self.proc.stdout.readline().decode("utf-8", "replace")
        wait_listening(self.listen_port, self.proc)
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    @property
    def pid(self):
        return self.proc.pid

    def connection(self, timeout=60):
        return http.client.HTTPConnection("127.0.0.1", self.listen_port, timeout=timeout)

    def request(self, method, path, headers=None, body=None, timeout=60):
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, [(k.lower(), v) for k, v in resp.getheaders()], resp.read()
        finally:
            conn.close()

    def post_json(self, path, payload, origin=None, timeout=60):
        headers = {"Content-Type": "application/json"}
        if origin:
            headers["Origin"] = origin
        body = payload if isinstance(payload, (bytes, str)) else json.dumps(payload)
        return self.request("POST", path, headers, body, timeout)

    def raw(self, data, shut=True, timeout=10):
        """Sends raw bytes; returns all the server sends until it closes."""
        return raw_exchange("127.0.0.1", self.listen_port, data, shut, timeout)


def header(headers, name):
    for k, v in headers:
        if k == name:
            return v
    return None


def cors_headers(headers):
    return [(k, v) for k, v in headers if k.startswith("access-control-") or k == "vary"]


def expected_cors(origin):
    return [("access-control-allow-origin", origin),
            ("access-control-allow-methods", "GET, POST, OPTIONS"),
            ("access-control-allow-headers", "content-type"),
            ("access-control-allow-private-network", "true"),
            ("vary", "Origin")]
