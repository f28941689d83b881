"""A fake DLNA media renderer: a UPnP device description plus an AVTransport
control endpoint that answers SOAP actions and records every request.

In the test process:

    with FakeRenderer(name="Bedroom TV", faults={"Pause": (500, "Transition not available")}) as tv:
        tv.control_url, tv.description_url   # hand these to the program
        tv.requests                           # [Request(...)] in arrival order
        tv.actions()                          # ["Stop", "SetAVTransportURI", "Play"]
        tv.connections                        # [Connection(port, others_open)] in accept order

As a separate program (one JSON line {"port", "description_url", "control_url"}
on stdout once it listens; every request appended to --record as a JSON line):

    /usr/bin/python3 tests/e2e/fakes/renderer.py --host 198.51.100.2 --port 0 \
        --name "Bedroom TV" --record /tmp/requests.jsonl \
        [--fault "Pause=500:Transition not available"] [--fault "Stop=500"] \
        [--answer "Play=200:"] [--hang Play] [--drop Pause] [--drop Stop=reset] [--no-avtransport] \
        [--rel-time 0:00:42.120] [--track-duration 1:30:00] [--state PLAYING]

Behaviour:
- GET /description.xml: the device description (friendlyName, manufacturer,
  modelName, an AVTransport service with controlURL /upnp/control/AVTransport1
  and a RenderingControl service), or without the AVTransport service; with
  `sink` also a ConnectionManager service.
- POST /upnp/control/ConnectionManager1 (with `sink`): GetProtocolInfo
  answers an empty Source and `sink` as the Sink list.
- POST /upnp/control/AVTransport1: the action is taken from the SOAPACTION
  header ("...#Action"). Overrides apply in this order: `hang` (never
  answers), `drop` (reads the request and drops the connection without an
  answer: "close" ends it, "reset" aborts it with a TCP reset), `answers`
  (status, raw body), `faults` (status, errorDescription or None for a fault
  without that element), then the normal answer.
- Every request records the client's port. Every connection records, when it
  is accepted, the ports of the earlier connections the client still holds
  open (one whose FIN has arrived counts as closed).
- The transport state follows the actions (NO_MEDIA_PRESENT, STOPPED,
  PLAYING, PAUSED_PLAYBACK) unless `state` is given; state=None with
  fixed_state=True leaves CurrentTransportState out of GetTransportInfo.
  GetPositionInfo carries `rel_time` and `track_duration`; None leaves the
  element out. GetMediaInfo tells the address and DIDL-Lite last set.
"""
import argparse
import http.server
import json
import re
import socket
import socketserver
import struct
import sys
import threading
import time

AVT = "urn:schemas-upnp-org:service:AVTransport:1"
CONTROL_PATH = "/upnp/control/AVTransport1"
CM = "urn:schemas-upnp-org:service:ConnectionManager:1"
CM_CONTROL_PATH = "/upnp/control/ConnectionManager1"
DESCRIPTION_PATH = "/description.xml"
ENVELOPE_OPEN = ('<?xml version="1.0" encoding="utf-8"?>'
                 '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                 's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>')
ENVELOPE_CLOSE = "</s:Body></s:Envelope>"


def esc(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def fault_body(description, code=701):
    detail = "" if description is None else f"<errorDescription>{description}</errorDescription>"
    return (ENVELOPE_OPEN + "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
            '<detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
            f"<errorCode>{code}</errorCode>{detail}</UPnPError></detail></s:Fault>" + ENVELOPE_CLOSE)


def action_response(action, inner=""):
    return (ENVELOPE_OPEN + f'<u:{action}Response xmlns:u="{AVT}">{inner}</u:{action}Response>'
            + ENVELOPE_CLOSE)


class Request:
    """One recorded request. `headers` has lower-case names; `port` is the client's."""

    def __init__(self, time_, method, path, headers, body, port=None):
        self.time, self.method, self.path, self.headers, self.body = time_, method, path, headers, body
        self.port = port
        m = re.search(r"#([^\"]*)\"?$", headers.get("soapaction", ""))
        self.action = m.group(1) if m else None

    def as_json(self):
        return {"time": self.time, "method": self.method, "path": self.path,
                "headers": self.headers, "body": self.body, "action": self.action, "port": self.port}

    def __repr__(self):
        return f"Request({self.method} {self.path} action={self.action} port={self.port})"


class Connection:
    """One accepted connection: the client's port, and the ports of the earlier
    connections that the client still held open at that moment."""

    def __init__(self, port, others_open):
        self.port, self.others_open = port, others_open

    def __repr__(self):
        return f"Connection(port={self.port}, others_open={self.others_open})"


def _client_still_open(sock):
    """False once the client has closed its side: its FIN is waiting in the socket."""
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.server.owner._connected(self)

    def finish(self):
        self.server.owner._disconnected(self)
        super().finish()

    def _drop(self, how):
        """Ends the connection without an answer, as a renderer that gave up does."""
        self.close_connection = True
        if how == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.rfile.close()  # the socket closes (and resets) once nothing refers to it
            self.connection.close()

    def _reply(self, status, body, content_type='text/xml; charset="utf-8"'):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _record(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = {k.lower(): v for k, v in self.headers.items()}
        req = Request(time.monotonic(), self.command, self.path, headers, body.decode("utf-8", "replace"),
                      self.client_address[1])
        self.server.owner._add(req)
        return req

    def do_GET(self):
        self._record()
        owner = self.server.owner
        if self.path == DESCRIPTION_PATH:
            self._reply(200, owner.description())
        else:
            self._reply(404, "<html><body>Not Found</body></html>", "text/html")

    do_HEAD = do_GET

    def do_POST(self):
        req = self._record()
        owner = self.server.owner
        if self.path == CM_CONTROL_PATH and owner.sink is not None:
            self._reply(*owner.protocol_info(req.action))
            return
        if self.path != CONTROL_PATH:
            self._reply(404, "<html><body>Not Found</body></html>", "text/html")
            return
        action = req.action or ""
        if action in owner.hang:
            owner._stopping.wait(120)
            self.close_connection = True
            return
        if action in owner.drop:
            self._drop(owner.drop[action])
            return
        if action in owner.answers:
            status, body = owner.answers[action]
            self._reply(status, body)
            return
        if action in owner.faults:
            status, description = owner.faults[action]
            self._reply(status, fault_body(description))
            return
        self._reply(200, owner.answer(action, req.body))


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class FakeRenderer:
    def __init__(self, name="Bedroom TV", host="127.0.0.1", port=0, faults=None, answers=None,
                 hang=(), drop=None, avtransport=True, rel_time="0:00:00", track_duration="0:00:00",
                 state=None, fixed_state=False, record=None, manufacturer="Acme", model="Fake TV",
                 sink=None):
        self.name, self.manufacturer, self.model = name, manufacturer, model
        # The ConnectionManager's Sink list; None: no such service, as before.
        self.sink = sink
        self.faults = dict(faults or {})
        self.answers = dict(answers or {})
        self.hang = set(hang)
        self.drop = dict(drop or {})
        self.avtransport = avtransport
        self.rel_time, self.track_duration = rel_time, track_duration
        self.fixed_state = fixed_state or state is not None
        self.state = state if self.fixed_state else "NO_MEDIA_PRESENT"
        self.current_uri = ""
        self.current_metadata = ""
        self.requests = []
        self.connections = []
        self._open = []  # handlers of the connections being served
        self._lock = threading.Lock()
        self._record_file = open(record, "a", encoding="utf-8") if record else None
        self._stopping = threading.Event()
        self._srv = _Server((host, port), _Handler)
        self._srv.owner = self
        self.host = host
        self.port = self._srv.server_address[1]

    # -- addresses
    def url(self, path="/"):
        return f"http://{self.host}:{self.port}{path}"

    @property
    def control_url(self):
        return self.url(CONTROL_PATH)

    @property
    def description_url(self):
        return self.url(DESCRIPTION_PATH)

    # -- what was received
    def _connected(self, handler):
        with self._lock:
            others = [h.client_address[1] for h in self._open if _client_still_open(h.connection)]
            self._open.append(handler)
            self.connections.append(Connection(handler.client_address[1], others))

    def _disconnected(self, handler):
        with self._lock:
            self._open.remove(handler)

    def _add(self, req):
        with self._lock:
            self.requests.append(req)
            if self._record_file:
                self._record_file.write(json.dumps(req.as_json()) + "\n")
                self._record_file.flush()

    def actions(self):
        with self._lock:
            return [r.action for r in self.requests if r.method == "POST"]

    def soap_requests(self):
        with self._lock:
            return [r for r in self.requests if r.method == "POST"]

    # -- what is sent
    def description(self):
        services = ""
        if self.avtransport:
            services += (f"<service><serviceType>{AVT}</serviceType>"
                         "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
                         f"<controlURL>{CONTROL_PATH}</controlURL>"
                         "<eventSubURL>/upnp/event/AVTransport1</eventSubURL>"
                         "<SCPDURL>/AVTransport1.xml</SCPDURL></service>")
        if self.sink is not None:
            services += (f"<service><serviceType>{CM}</serviceType>"
                         "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>"
                         f"<controlURL>{CM_CONTROL_PATH}</controlURL>"
                         "<eventSubURL>/upnp/event/ConnectionManager1</eventSubURL>"
                         "<SCPDURL>/ConnectionManager1.xml</SCPDURL></service>")
        services += ("<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
                     "<serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId>"
                     "<controlURL>/upnp/control/RenderingControl1</controlURL>"
                     "<eventSubURL>/upnp/event/RenderingControl1</eventSubURL>"
                     "<SCPDURL>/RenderingControl1.xml</SCPDURL></service>")
        return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
                "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
                "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
                f"<friendlyName>{esc(self.name)}</friendlyName>"
                f"<manufacturer>{esc(self.manufacturer)}</manufacturer>"
                f"<modelName>{esc(self.model)}</modelName>"
                "<UDN>uuid:00000000-0000-0000-0000-00000000cafe</UDN>"
                f"<serviceList>{services}</serviceList></device></root>")

    def protocol_info(self, action):
        """(status, body) of a ConnectionManager action."""
        if action != "GetProtocolInfo":
            return 500, fault_body("Invalid Action", 401)
        return 200, (ENVELOPE_OPEN + f'<u:GetProtocolInfoResponse xmlns:u="{CM}"><Source></Source>'
                f"<Sink>{esc(self.sink)}</Sink></u:GetProtocolInfoResponse>" + ENVELOPE_CLOSE)

    def answer(self, action, body):
        with self._lock:
            if action == "SetAVTransportURI":
                m = re.search(r"<CurrentURI>(.*?)</CurrentURI>", body, re.S)
                self.current_uri = m.group(1) if m else ""
                m = re.search(r"<CurrentURIMetaData>(.*?)</CurrentURIMetaData>", body, re.S)
                self.current_metadata = m.group(1) if m else ""
                if not self.fixed_state:
                    self.state = "STOPPED"
            elif action == "Play" and not self.fixed_state and self.current_uri:
                self.state = "PLAYING"
            elif action == "Pause" and not self.fixed_state and self.current_uri:
                self.state = "PAUSED_PLAYBACK"
            elif action == "Stop" and not self.fixed_state and self.current_uri:
                self.state = "STOPPED"
            if action == "GetPositionInfo":
                inner = "<Track>1</Track>"
                if self.track_duration is not None:
                    inner += f"<TrackDuration>{self.track_duration}</TrackDuration>"
                inner += f"<TrackMetaData></TrackMetaData><TrackURI>{self.current_uri}</TrackURI>"
                if self.rel_time is not None:
                    inner += f"<RelTime>{self.rel_time}</RelTime>"
                inner += "<AbsTime>NOT_IMPLEMENTED</AbsTime><RelCount>2147483647</RelCount>" \
                         "<AbsCount>2147483647</AbsCount>"
                return action_response(action, inner)
            if action == "GetMediaInfo":
                # Both as received: still escaped once, as XML text.
                return action_response(action, "<NrTracks>1</NrTracks><MediaDuration>NOT_IMPLEMENTED</MediaDuration>"
                                       f"<CurrentURI>{self.current_uri}</CurrentURI>"
                                       f"<CurrentURIMetaData>{self.current_metadata}</CurrentURIMetaData>"
                                       "<NextURI></NextURI><NextURIMetaData></NextURIMetaData>"
                                       "<PlayMedium>NETWORK</PlayMedium><RecordMedium>NOT_IMPLEMENTED</RecordMedium>"
                                       "<WriteStatus>NOT_IMPLEMENTED</WriteStatus>")
            if action == "GetTransportInfo":
                inner = ""
                if self.state is not None:
                    inner += f"<CurrentTransportState>{self.state}</CurrentTransportState>"
                inner += "<CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>"
                return action_response(action, inner)
            return action_response(action)

    # -- life
    def start(self):
        self._thread = threading.Thread(target=self._srv.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._srv.shutdown()
        self._srv.server_close()
        if self._record_file:
            self._record_file.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _status_and_text(value, option):
    action, sep, rest = value.partition("=")
    if not sep or not action:
        raise SystemExit(f"{option} wants ACTION=STATUS[:TEXT], got {value!r}")
    status, colon, text = rest.partition(":")
    return action, int(status), (text if colon else None)


def _drop_mode(value):
    action, _, how = value.partition("=")
    if how not in ("", "close", "reset"):
        raise SystemExit(f"--drop wants ACTION[=close|reset], got {value!r}")
    return action, how or "close"


def main(argv=None):
    p = argparse.ArgumentParser(description="Fake DLNA media renderer")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--name", default="Bedroom TV")
    p.add_argument("--record", help="append every request to this file as JSON lines")
    p.add_argument("--fault", action="append", default=[],
                   help="ACTION=STATUS[:DESCRIPTION]: answer a UPnP fault (no ':' = no errorDescription)")
    p.add_argument("--answer", action="append", default=[], help="ACTION=STATUS:BODY: answer this raw body")
    p.add_argument("--hang", action="append", default=[], help="ACTION: never answer it")
    p.add_argument("--drop", action="append", default=[],
                   help="ACTION[=reset]: read it and drop the connection without an answer")
    p.add_argument("--no-avtransport", action="store_true")
    p.add_argument("--rel-time", default="0:00:00")
    p.add_argument("--track-duration", default="0:00:00")
    p.add_argument("--state", help="fixed CurrentTransportState; 'none' leaves it out")
    a = p.parse_args(argv)
    faults = dict((k, (s, t)) for k, s, t in (_status_and_text(f, "--fault") for f in a.fault))
    answers = dict((k, (s, t or "")) for k, s, t in (_status_and_text(f, "--answer") for f in a.answer))
    state = None if a.state in (None, "none") else a.state
    tv = FakeRenderer(name=a.name, host=a.host, port=a.port, faults=faults, answers=answers,
                      hang=a.hang, drop=dict(_drop_mode(d) for d in a.drop), avtransport=not a.no_avtransport, rel_time=a.rel_time,
                      track_duration=a.track_duration, state=state, fixed_state=a.state is not None,
                      record=a.record)
    tv.start()
    print(json.dumps({"port": tv.port, "description_url": tv.description_url,
                      "control_url": tv.control_url}), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        tv.stop()


if __name__ == "__main__":
    sys.exit(main())
