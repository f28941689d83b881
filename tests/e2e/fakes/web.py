"""A small scriptable HTTP server for tests, run inside the test process.

    with WebServer({"/desc.xml": (200, {"Content-Type": "text/xml"}, b"...")}) as srv:
        srv.url("/desc.xml"); srv.requests  # [(method, path, headers, body)]
"""
import http.server
import socket
import socketserver
import threading


def raw_exchange(host, port, data, shut=True, timeout=10):
    """Sends raw bytes to host:port; returns everything the server sends until it closes.
    With shut, our side of the connection is closed after sending."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
        return out


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.owner.requests.append((self.command, self.path, dict(self.headers), body))
        route = self.server.owner.routes.get(self.path)
        if callable(route):
            route = route(self)
            if route is None:
                return
        if route is None:
            route = (404, {"Content-Type": "text/html"}, b"<html><body>Not Found</body></html>")
        status, headers, payload = route
        if isinstance(payload, str):
            payload = payload.encode("utf-8")
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_HEAD = _serve


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class WebServer:
    def __init__(self, routes=None, host="127.0.0.1", port=0):
        self.routes = dict(routes or {})
        self.requests = []
        self._srv = _Server((host, port), _Handler)
        self._srv.owner = self
        self.host = host
        self.port = self._srv.server_address[1]

    def url(self, path="/"):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}{path}"

    def __enter__(self):
        self._thread = threading.Thread(target=self._srv.serve_forever, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._srv.shutdown()
        self._srv.server_close()
