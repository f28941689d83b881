"""Description servers that behave, or misbehave the way real renderers do:
asleep, crashed or hostile. Each listens on a port of its own, so each is a
screen of its own.

    with BadDescriptionServer("hang", host=SCREEN_HOST) as srv:
        srv.url("/dd.xml"); srv.connections   # how many were accepted

Modes:
- "hang": accepts the connection and never answers (a TV asleep, a crashed box);
- "answer": answers a description naming `name`, after `delay` seconds;
- "trickle": sends the answer head, then one byte of body every half second, forever;
- "endless": sends an answer head and then body bytes forever, 64 KiB every 10 ms.
"""
import socket
import threading
import time

HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"


def description(name):
    return (f'<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
            f"<friendlyName>{name}</friendlyName></device></root>").encode()


class BadDescriptionServer:
    def __init__(self, mode, host="127.0.0.1", name="TV", delay=0):
        self.mode, self.name, self.delay = mode, name, delay
        self.connections = 0
        self._lock = threading.Lock()
        self._open = []
        self._stop = threading.Event()
        self._sock = socket.socket()
        self._sock.bind((host, 0))
        self._sock.listen(512)
        self.host, self.port = self._sock.getsockname()

    def url(self, path="/dd.xml"):
        return f"http://{self.host}:{self.port}{path}"

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return  # shut down
            with self._lock:
                self.connections += 1
                self._open.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.recv(65536)  # the request; its details do not matter
            if self.mode == "hang":
                self._stop.wait()
            elif self.mode == "answer":
                if not self._stop.wait(self.delay):
                    body = description(self.name)
                    conn.sendall(HEAD + b"Content-Length: %d\r\n\r\n" % len(body) + body)
                    self._stop.wait()
            elif self.mode == "trickle":
                conn.sendall(HEAD + b"Content-Length: 1000000\r\n\r\n")
                while not self._stop.wait(0.5):
                    conn.sendall(b" ")
            elif self.mode == "endless":
                conn.sendall(HEAD + b"Transfer-Encoding: chunked\r\n\r\n")
                chunk = b"%x\r\n%s\r\n" % (65536, b"<x>" * (65536 // 3) + b"x")
                while not self._stop.wait(0.01):
                    conn.sendall(chunk)
        except OSError:
            pass  # the program gave up on us

    def __enter__(self):
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._sock.shutdown(socket.SHUT_RDWR)  # wakes the accept
        self._thread.join()
        with self._lock:
            for conn in self._open:
                conn.close()
        self._sock.close()
