"""The bridge with "--page": our page and its files on the bridge's own
origin, beside the unchanged routes; without the flag none of it is there.
Nothing here runs a discovery."""
import socket
import subprocess

import pytest

from bridge_client import BANNER, BridgeProcess, free_port, header
from conftest import ROOT

HELLO = b'{"app":"korvo-cast-bridge","version":"0.1.0"}'
PAGE_FILES = sorted(p for p in (ROOT / "web").iterdir() if p.suffix != ".md")
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8"}


def page_line(port):
    return f"Or open the page this bridge serves: http://127.0.0.1:{port}/\n"


@pytest.fixture(scope="module")
def paged(korvo):
    port = free_port()
    with BridgeProcess(korvo, port=port, args=["bridge", "--page", "--port", str(port)]) as b:
        b.page_line = b.proc.stdout.readline().decode()
        yield b


def test_banner_then_the_page_address(paged):
    assert paged.banner == BANNER
    assert paged.page_line == page_line(paged.port)


@pytest.mark.parametrize("file", PAGE_FILES, ids=lambda p: p.name)
def test_every_page_file_is_served_unchanged(paged, file):
    status, headers, body = paged.request("GET", "/" + file.name)
    assert status == 200
    assert body == file.read_bytes()
    assert header(headers, "content-type") == TYPES[file.suffix]
    assert header(headers, "x-content-type-options") == "nosniff"
    assert header(headers, "access-control-allow-origin") is None


def test_root_is_the_page_and_head_sends_no_body(paged):
    index = (ROOT / "web" / "index.html").read_bytes()
    assert paged.request("GET", "/")[2] == index
    assert paged.request("GET", "/?port=8080")[2] == index
    status, headers, body = paged.request("HEAD", "/")
    assert (status, body, header(headers, "content-length")) == (200, b"", str(len(index)))


@pytest.mark.parametrize("method,path,status,allow", [
    ("POST", "/", 405, "GET,HEAD"), ("OPTIONS", "/app.js", 405, "GET,HEAD"), ("PUT", "/index.html", 405, "GET,HEAD"),
    ("GET", "/README.md", 404, None), ("GET", "/web/index.html", 404, None), ("GET", "/../index.html", 404, None),
    ("GET", "/nope", 404, None),
])
def test_other_methods_and_paths(paged, method, path, status, allow):
    got, headers, body = paged.request(method, path, {"Origin": "http://localhost:5173"})
    assert (got, body, header(headers, "allow")) == (status, b"", allow)


def test_the_routes_and_the_host_check_stay(paged):
    assert paged.request("GET", "/hello")[2] == HELLO
    assert paged.request("GET", "/", {"Host": "evil.example"})[0] == 403
    assert paged.request("GET", "/", {"Host": f"localhost:{paged.port}"})[0] == 200


def test_without_the_flag_there_is_no_page(korvo):
    with BridgeProcess(korvo) as b:
        for path in ["/", "/index.html", "/app.js", "/style.css"]:
            status, _, body = b.request("GET", path)
            assert (status, body) == (404, b""), path
        b.proc.terminate()
        assert b.proc.stdout.read().decode() == "", "nothing after the banner"


def test_port_zero_names_the_port_it_got(korvo):
    proc = subprocess.Popen([korvo, "bridge", "--port", "0", "--page"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        assert proc.stdout.readline().decode() == BANNER
        line = proc.stdout.readline().decode()
        port = int(line.rsplit(":", 1)[1].rstrip("/\n"))
        assert port != 0 and line == page_line(port)
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            assert s.recv(64).startswith(b"HTTP/1.0 200")
    finally:
        proc.terminate()
        proc.wait(timeout=5)
        proc.stdout.close()
        proc.stderr.close()


@pytest.mark.not_under_wine("the bridge still binds with SO_REUSEADDR, with which Windows refuses or takes a "
                             "port in use; listening through platform listen_tcp mends it")
def test_no_page_address_when_the_port_is_taken(korvo):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        proc = subprocess.run([korvo, "bridge", "--page", "--port", str(port)], capture_output=True, timeout=10,
                              stdin=subprocess.DEVNULL)
    assert (proc.returncode, proc.stdout.decode()) == (1, BANNER)
    assert proc.stderr.decode() == "Error: Address already in use\n"
