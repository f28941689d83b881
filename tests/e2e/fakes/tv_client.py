"""A screen's media player as a file share sees it, bad habits included: it
probes with HEAD and with a one-byte range, seeks by opening a new range in
the middle and dropping the old connection after a few KiB, half the time
with a reset (SO_LINGER 0), and reuses a keep-alive connection for the GET
that follows a HEAD. Every byte it does read is checked against the file.

    tv = TvClient("198.51.100.1", port, "/0123456789abcdef/clip.mp4", data, source="198.51.100.2")
    problems = tv.storm(clients=30, rounds=10)   # [] when the share behaved
    tv.fetch()                                    # (status, body) of a whole download
"""
import random
import socket
import struct
import threading

LINGER_RESET = struct.pack("ii", 1, 0)


class Problem(Exception):
    pass


class Connection:
    """One TCP connection that speaks just enough HTTP/1.1 to read heads and
    parts of bodies."""

    def __init__(self, host, port, source, timeout):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.pending = b""

    def send(self, method, path, headers=()):
        lines = [f"{method} {path} HTTP/1.1", "Host: share", "User-Agent: FakeTV/1.0", *headers]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())

    def head(self):
        """(status, {lower-case name: value}) of the next answer."""
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Problem(f"closed before an answer (got {self.pending[:80]!r})")
            self.pending += chunk
        raw, self.pending = self.pending.split(b"\r\n\r\n", 1)
        lines = raw.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/1."):
            raise Problem(f"not an HTTP answer: {lines[0]!r}")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return int(parts[1]), headers

    def body(self, most):
        """Up to `most` bytes of the body; fewer only when the server closes."""
        out, self.pending = bytearray(self.pending[:most]), self.pending[most:]
        while len(out) < most:
            chunk = self.sock.recv(min(1 << 20, most - len(out)))
            if not chunk:
                break
            out += chunk
        return bytes(out)

    def drop(self, reset):
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
        self.sock.close()


class TvClient:
    def __init__(self, host, port, path, data, source=None, seed=1, timeout=15):
        self.host, self.port, self.path, self.data = host, port, path, data
        self.source, self.seed, self.timeout = source, seed, timeout

    def connect(self):
        return Connection(self.host, self.port, self.source, self.timeout)

    # -- what one player does ------------------------------------------------------------

    def _check_head(self, status, headers, want_status, first):
        size = len(self.data)
        if status != want_status:
            raise Problem(f"status {status}, wanted {want_status} (from byte {first})")
        if want_status == 206 and not headers.get("content-range", "").startswith(f"bytes {first}-"):
            raise Problem(f"Content-Range {headers.get('content-range')!r} for a range from {first}")
        if headers.get("accept-ranges") != "bytes" or "content-length" not in headers:
            raise Problem(f"headers of a file answer missing: {headers}")
        if want_status == 200 and headers["content-length"] != str(size):
            raise Problem(f"Content-Length {headers['content-length']} of a {size}-byte file")

    def probe_head(self, conn):
        conn.send("HEAD", self.path)
        self._check_head(*conn.head(), 200, 0)

    def read_part(self, conn, first, most, ranged=True):
        conn.send("GET", self.path, [f"Range: bytes={first}-"] if ranged else [])
        self._check_head(*conn.head(), 206 if ranged else 200, first)
        got = conn.body(most)
        if got != self.data[first:first + len(got)] or len(got) < min(most, len(self.data) - first):
            raise Problem(f"{len(got)} bytes from {first} are not the file's")

    def session(self, rng):
        """One player opening a file: probes, then seeks around, dropping each
        connection after a few KiB."""
        size = len(self.data)
        conn = self.connect()
        try:
            if rng.random() < 0.5:
                self.probe_head(conn)
                if rng.random() < 0.5:  # the GET follows on the same connection
                    self.read_part(conn, 0, rng.randint(1, 16) * 1024, ranged=rng.random() < 0.5)
                    conn.drop(reset=rng.random() < 0.5)
                    conn = self.connect()
            self.read_part(conn, 0, 1)  # "bytes=0-", one byte read: does it seek?
            conn.drop(reset=rng.random() < 0.5)
            for _ in range(rng.randint(1, 3)):
                conn = self.connect()
                self.read_part(conn, rng.randrange(size // 4, size - 65536), rng.randint(2, 16) * 1024)
                conn.drop(reset=rng.random() < 0.5)
        finally:
            conn.sock.close()

    # -- many at once --------------------------------------------------------------------

    def storm(self, clients=30, rounds=10):
        """`rounds` times, `clients` players open the file at the same moment;
        returns what went wrong (empty when nothing did)."""
        problems = []
        lock = threading.Lock()
        for round_ in range(rounds):
            barrier = threading.Barrier(clients)

            def player(i):
                rng = random.Random(self.seed * 100003 + round_ * 1009 + i)
                try:
                    barrier.wait(self.timeout)
                    self.session(rng)
                except (OSError, Problem, threading.BrokenBarrierError) as e:
                    with lock:
                        problems.append(f"round {round_}, player {i}: {type(e).__name__}: {e}")

            threads = [threading.Thread(target=player, args=(i,)) for i in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(4 * self.timeout)
            if problems:
                break
        return problems

    def fetch(self):
        """A whole download on a fresh connection: (status, body)."""
        conn = self.connect()
        try:
            conn.send("GET", self.path, ["Connection: close"])
            status, headers = conn.head()
            return status, conn.body(int(headers.get("content-length", "0")))
        finally:
            conn.sock.close()
