"""The Windows build's TLS client on Schannel (tool_platform_tls_client.exe),
under Wine inside the namespace, against Python's TLS 1.2 server: the
handshake with RSA and ECDSA keys, SNI, the peer's certificate, an exchange
both ways, and close_notify in both directions; the system's trust refuses a
certificate no root vouches for. Wine 8's Schannel has no TLS 1.3.
"""
import os
import socket
import ssl
import subprocess
import threading

import pytest

pytestmark = pytest.mark.skipif(not os.environ.get("KC_WINE_RUN"),
                                reason="Schannel is the Windows build's (run with --korvo-prefix in tests/wine/run)")


@pytest.fixture(scope="module")
def tool(request):
    path = os.path.join(os.path.dirname(request.config.getoption("--korvo")), "tool_platform_tls_client")
    if not os.path.exists(path):
        pytest.fail(f"tool_platform_tls_client not found at {path}")
    return path


def certificate(tmp_path, key):
    cert, keyfile = tmp_path / f"{key}.pem", tmp_path / f"{key}.key"
    newkey = ["-newkey", "rsa:2048"] if key == "rsa" else ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
    subprocess.run(["openssl", "req", "-x509", *newkey, "-nodes", "-subj", "/CN=screen.test", "-days", "1",
                    "-addext", "subjectAltName=DNS:screen.test", "-keyout", str(keyfile), "-out", str(cert)],
                   check=True, capture_output=True)
    return cert, keyfile


class EchoServer:
    """Answers one connection: echoes a line, then notes whether the client's
    close_notify came before it sends its own."""

    def __init__(self, cert, key):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        self.ctx.load_cert_chain(cert, key)
        self.sni = []
        self.ctx.sni_callback = lambda sock, name, ctx: self.sni.append(name)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.events = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.listener.accept()
        conn.settimeout(30)
        try:
            tls = self.ctx.wrap_socket(conn, server_side=True)
            self.events.append(tls.version())
            line = b""
            while not line.endswith(b"\n"):
                chunk = tls.recv(4096)
                if not chunk:
                    break
                line += chunk
            tls.sendall(line.upper())
            self.events.append("close_notify" if tls.recv(4096) == b"" else "data")
            tls.unwrap()
        except (OSError, ssl.SSLError) as e:
            self.events.append(f"failed: {e}")
        finally:
            conn.close()

    def close(self):
        self.thread.join(timeout=30)
        self.listener.close()


@pytest.mark.parametrize("key", ["rsa", "ecdsa"])
def test_exchange_and_close_notify(tool, tmp_path, key):
    server = EchoServer(*certificate(tmp_path, key))
    try:
        proc = subprocess.run([tool, "127.0.0.1", str(server.port), "any", "screen.test", "hello ünïcode"],
                              capture_output=True, timeout=60)
    finally:
        server.close()
    out = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    lines = out.splitlines()
    assert proc.returncode == 0, out + proc.stderr.decode(errors="replace")
    assert lines[0] == "handshake"
    assert lines[1].startswith("certificate ") and int(lines[1].split()[1]) > 300
    assert server.sni == ["screen.test"]
    assert server.events == ["TLSv1.2", "close_notify"]
    assert lines[2:] == ["echo HELLO üNïCODE", "closed"]


def test_system_trust_refuses_a_certificate_no_root_vouches_for(tool, tmp_path):
    server = EchoServer(*certificate(tmp_path, "rsa"))
    try:
        proc = subprocess.run([tool, "127.0.0.1", str(server.port), "system", "screen.test", "hello"],
                              capture_output=True, timeout=60)
    finally:
        server.close()
    out = proc.stdout.decode("utf-8", "replace")
    assert proc.returncode == 1, out
    assert out.startswith("Error: invalid peer certificate: self-signed"), out
