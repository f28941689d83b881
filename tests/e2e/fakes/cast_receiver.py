#!/usr/bin/python3
"""A scriptable fake Google Cast screen: TLS with a certificate made at start, frames
encoded and decoded with python3-protobuf, every received frame recorded.

Command line:
    cast_receiver.py [--host 127.0.0.1] [--port 0] [--script FILE] [--record FILE]
                     [--cert FILE --key FILE | --expired-cert]
The first line on standard output is the listening port. Records are JSON lines
written to --record (or to standard output after the port line).

Script (JSON; without --script the screen behaves like an idle Default Media
Receiver, see idle_screen()):
    {"tls": "1.2" | "1.3" (optional, the only version offered),
     "on_connect": [ACTION, ...],
     "rules": [{"namespace": NS, "type": TYPE, "times": N, "actions": [ACTION, ...]}, ...]}
A received frame runs the actions of the first rule whose namespace and payload
"type" match (each optional) and that has uses left ("times", unlimited when
absent). Actions run in order, in the background, while reading goes on:
    {"send": PAYLOAD, "namespace": NS, "source": ID, "destination": ID}
        PAYLOAD is JSON; the string "$requestId" anywhere in it becomes the
        received request's "requestId", and "$media" the "media" of the last
        LOAD this screen received on any connection (null before one), as a
        receiver tells what it plays. Use "text" instead of "send" for a raw
        payload text. Source and destination default to the received frame's
        destination and source ("receiver-0" and "sender-0" in on_connect).
    {"raw": HEX}        write these bytes as they are
    {"sleep": SECS}
    {"close": true}     close the connection (TLS close_notify, then TCP)
Records:
    {"event": "connect", "sni": NAME or null, "tls": "TLSv1.3", "t": SECS}
    {"event": "frame", "source": .., "destination": .., "namespace": ..,
     "payload_type": 0, "payload_utf8": TEXT, "payload": JSON or null, "t": SECS}
    {"event": "bad_frame", "hex": ..}, {"event": "close", "t": SECS}

In tests: `with FakeCastReceiver(script) as screen: ... screen.frames()`.
"""
import argparse
import asyncio
import copy
import json
import os
import pathlib
import ssl
import struct
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import cast_channel  # noqa: E402  (the sibling module, also when run as a script)

NS_CONNECTION = "urn:x-cast:com.google.cast.tp.connection"
NS_HEARTBEAT = "urn:x-cast:com.google.cast.tp.heartbeat"
NS_RECEIVER = "urn:x-cast:com.google.cast.receiver"
NS_MEDIA = "urn:x-cast:com.google.cast.media"
APP_ID = "CC1AD845"


# ---- script helpers (usable from tests) -------------------------------------------------

def receiver_status(apps=(), request_id="$requestId"):
    """RECEIVER_STATUS payload; apps: list of (appId, transportId) or raw dicts."""
    listed = [a if isinstance(a, dict) else {"appId": a[0], "transportId": a[1], "sessionId": "s-1"}
              for a in apps]
    return {"requestId": request_id, "type": "RECEIVER_STATUS",
            "status": {"applications": listed, "volume": {"level": 1.0, "muted": False}}}


def media_status(session_id=1, request_id="$requestId", player_state="PLAYING", media=None):
    entry = {"mediaSessionId": session_id, "playerState": player_state, "currentTime": 0}
    if media is not None:
        entry["media"] = media
    return {"requestId": request_id, "type": "MEDIA_STATUS",
            "status": [] if session_id is None else [entry]}


def reply(payload, namespace, **kw):
    return dict({"send": payload, "namespace": namespace}, **kw)


def idle_screen(transport="web-7", session_id=1):
    """Nothing runs; LAUNCH starts the Default Media Receiver; LOAD starts a session."""
    return {"rules": [
        {"namespace": NS_RECEIVER, "type": "GET_STATUS",
         "actions": [reply(receiver_status(), NS_RECEIVER)]},
        {"namespace": NS_RECEIVER, "type": "LAUNCH",
         "actions": [reply(receiver_status([(APP_ID, transport)]), NS_RECEIVER)]},
        {"namespace": NS_MEDIA, "type": "LOAD",
         "actions": [reply(media_status(session_id), NS_MEDIA)]},
        {"namespace": NS_MEDIA, "type": "GET_STATUS",
         "actions": [reply(media_status(session_id), NS_MEDIA)]},
    ]}


def playing_screen(transport="web-7", session_id=1):
    """The Default Media Receiver already runs with a media session."""
    return {"rules": [
        {"namespace": NS_RECEIVER, "type": "GET_STATUS",
         "actions": [reply(receiver_status([(APP_ID, transport)]), NS_RECEIVER)]},
        {"namespace": NS_MEDIA, "type": "GET_STATUS",
         "actions": [reply(media_status(session_id), NS_MEDIA)]},
        {"namespace": NS_MEDIA, "type": "LOAD",
         "actions": [reply(media_status(session_id), NS_MEDIA)]},
    ]}


def make_certificate(directory, expired=False):
    """A self-signed EC certificate and key; returns (cert, key) paths."""
    d = pathlib.Path(directory)
    cert, key = d / "cert.pem", d / "key.pem"
    quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subj = "/CN=fake-cast-screen"
    if not expired:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key),
                        "-out", str(cert), "-days", "2", "-subj", subj], **quiet)
        return cert, key
    conf = d / "ca.conf"
    conf.write_text(f"[ca]\ndefault_ca = d\n[d]\ndatabase = {d}/index.txt\nnew_certs_dir = {d}\n"
                    f"serial = {d}/serial\ndefault_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n")
    (d / "index.txt").write_text("")
    (d / "serial").write_text("01\n")
    csr = d / "csr.pem"
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key), "-out", str(csr),
                    "-subj", subj], **quiet)
    subprocess.run(["openssl", "ca", "-batch", "-config", str(conf), "-selfsign", "-keyfile",
                    str(key), "-in", str(csr), "-out", str(cert), "-startdate", "20200101000000Z",
                    "-enddate", "20200102000000Z"], **quiet)
    return cert, key


# ---- the server ---------------------------------------------------------------------------

def _substitute(value, request_id, media=None):
    if value == "$requestId":
        return request_id
    if value == "$media":
        return media
    if isinstance(value, dict):
        return {k: _substitute(v, request_id, media) for k, v in value.items()}
    if isinstance(value, list):
        return [_substitute(v, request_id, media) for v in value]
    return value


class _Recorder:
    def __init__(self, path):
        self.start = time.monotonic()
        self.out = open(path, "a", encoding="utf-8") if path else sys.stdout

    def __call__(self, entry):
        entry["t"] = round(time.monotonic() - self.start, 3)
        self.out.write(json.dumps(entry, ensure_ascii=False) + "\n")
        self.out.flush()


class _Connection:
    def __init__(self, reader, writer, script, record, screen):
        self.reader, self.writer, self.record = reader, writer, record
        self.screen = screen  # what outlives the connection: {"media": the last LOAD's media}
        self.rules = copy.deepcopy(script.get("rules", []))
        self.on_connect = script.get("on_connect", [])
        self.tasks = []

    async def run(self, sni):
        sslobj = self.writer.get_extra_info("ssl_object")
        self.record({"event": "connect", "sni": sni, "tls": sslobj.version() if sslobj else None})
        self._spawn(self.on_connect, None)
        try:
            while True:
                head = await self.reader.readexactly(4)
                (length,) = struct.unpack(">I", head)
                body = await self.reader.readexactly(length)
                try:
                    msg = cast_channel.decode(body)
                except Exception:
                    self.record({"event": "bad_frame", "hex": body.hex()})
                    continue
                try:
                    payload = json.loads(msg.payload_utf8)
                except ValueError:
                    payload = None
                self.record({"event": "frame", "source": msg.source_id,
                             "destination": msg.destination_id, "namespace": msg.namespace,
                             "payload_type": msg.payload_type, "payload_utf8": msg.payload_utf8,
                             "payload": payload})
                if isinstance(payload, dict) and payload.get("type") == "LOAD":
                    self.screen["media"] = payload.get("media")
                self._dispatch(msg, payload)
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, OSError):
            pass
        finally:
            self.record({"event": "close"})
            for t in self.tasks:
                t.cancel()
            self.writer.close()

    def _dispatch(self, msg, payload):
        kind = payload.get("type") if isinstance(payload, dict) else None
        for rule in self.rules:
            if rule.get("namespace") not in (None, msg.namespace):
                continue
            if rule.get("type") not in (None, kind):
                continue
            if "times" in rule:
                if rule["times"] <= 0:
                    continue
                rule["times"] -= 1
            self._spawn(rule.get("actions", []), (msg, payload))
            return

    def _spawn(self, actions, incoming):
        if actions:
            self.tasks.append(asyncio.get_running_loop().create_task(self._act(actions, incoming)))

    async def _act(self, actions, incoming):
        if incoming:
            msg, payload = incoming
            src, dst = msg.destination_id, msg.source_id
            req = payload.get("requestId") if isinstance(payload, dict) else None
        else:
            src, dst, req = "receiver-0", "sender-0", None
        try:
            for a in actions:
                if "sleep" in a:
                    await asyncio.sleep(a["sleep"])
                elif "raw" in a:
                    self.writer.write(bytes.fromhex(a["raw"]))
                    await self.writer.drain()
                elif a.get("close"):
                    await self.writer.drain()
                    self.writer.close()
                    return
                else:
                    text = a["text"] if "text" in a else json.dumps(
                        _substitute(a["send"], req, self.screen["media"]), separators=(",", ":"), ensure_ascii=False)
                    self.writer.write(cast_channel.encode(a.get("source", src),
                                                          a.get("destination", dst),
                                                          a["namespace"], text))
                    await self.writer.drain()
        except (ConnectionError, OSError, RuntimeError):
            pass


def _tls_context(cert, key, version):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    if version == "1.2":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    elif version == "1.3":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3
    return ctx


async def _serve(args, script):
    record = _Recorder(args.record)
    with tempfile.TemporaryDirectory() as tmp:
        if args.cert:
            cert, key = args.cert, args.key
        else:
            cert, key = make_certificate(tmp, expired=args.expired_cert)
        ctx = _tls_context(cert, key, script.get("tls"))
        names = {}
        screen = {"media": None}
        ctx.sni_callback = lambda obj, name, _ctx: names.__setitem__(id(obj), name)

        async def handle(reader, writer):
            sslobj = writer.get_extra_info("ssl_object")
            await _Connection(reader, writer, script, record, screen).run(names.pop(id(sslobj), None))

        server = await asyncio.start_server(handle, args.host, args.port, ssl=ctx,
                                            ssl_handshake_timeout=30)
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        async with server:
            await server.serve_forever()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--script")
    p.add_argument("--record")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--expired-cert", action="store_true")
    args = p.parse_args()
    script = json.loads(pathlib.Path(args.script).read_text()) if args.script else idle_screen()
    try:
        asyncio.run(_serve(args, script))
    except KeyboardInterrupt:
        pass


# ---- test harness -------------------------------------------------------------------------

class FakeCastReceiver:
    """Runs the fake screen as a child process for the length of a `with` block."""

    def __init__(self, script=None, host="127.0.0.1", expired_cert=False, port=0):
        self.script = idle_screen() if script is None else script
        self.host = host
        self.expired_cert = expired_cert
        self.wanted_port = port
        self.port = None
        self._tmp = None
        self._proc = None

    def __enter__(self):
        self._tmp = tempfile.TemporaryDirectory()
        d = pathlib.Path(self._tmp.name)
        (d / "script.json").write_text(json.dumps(self.script))
        self.record_path = d / "record.jsonl"
        cmd = ["/usr/bin/python3", str(HERE / "cast_receiver.py"), "--host", self.host,
               "--port", str(self.wanted_port), "--script", str(d / "script.json"), "--record", str(self.record_path)]
        if self.expired_cert:
            cmd.append("--expired-cert")
        self._proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self._proc.stdout.readline()
        if not line.strip():
            self._proc.wait(timeout=5)
            raise RuntimeError("fake Cast screen did not start")
        self.port = int(line)
        return self

    def __exit__(self, *exc):
        self._proc.terminate()
        try:
            self._proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._proc.stdout.close()
        self._tmp.cleanup()

    def records(self):
        if not self.record_path.exists():
            return []
        with open(self.record_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def frames(self):
        return [r for r in self.records() if r["event"] == "frame"]

    def wait_for(self, predicate, timeout=5.0):
        """Waits until some record satisfies predicate; returns it or None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for r in self.records():
                if predicate(r):
                    return r
            time.sleep(0.02)
        return None


if __name__ == "__main__":
    main()
