"""resolve: a web link turned into a media address, against a local page
server and a fake yt-dlp first on PATH."""
import json
import os
import resource
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import BASE_KIB
from fakes.web import WebServer
from fakes.ytdlp import FakeYtDlp

UA = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "KorvoPlayer/0.1")
NOT_INSTALLED = "no playable video found on that page, and yt-dlp is not installed to dig deeper"
HTML = {"Content-Type": "text/html; charset=utf-8"}


def html(body, status=200, headers=HTML):
    return (status, headers, body)


def raw_headers(status, headers, body=b""):
    """A route writing its head itself: repeated or unreadable header values."""
    def route(handler):
        handler.send_response(status)
        for k, v in headers:
            handler.send_header(k, v)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)
    return route


EARLY_HINTS = b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n"


def after_early_hints(hint_headers, status, headers, body=b""):
    """A route sending an informational 103 answer before its final one."""
    def route(handler):
        handler.wfile.write(EARLY_HINTS + hint_headers + b"\r\n")
        return status, headers, body
    return route


# path -> (route, expected record; ROOT stands for the server's address).
PAGES = {
    "/og-root-relative": (
        html('<title>T</title><meta property="og:video" content="/media/a.mp4">'),
        {"url": "ROOT/media/a.mp4", "mime": "video/mp4", "title": "T", "via": "og:video"}),
    "/og-html-player": (
        html('<meta property="og:video" content="/embed/player.html">'
             '<video controls><source src="files/clip.webm" type="video/webm"></video>'),
        {"url": "ROOT/files/clip.webm", "mime": "video/webm", "title": "og-html-player",
         "via": "video-tag"}),
    "/og-without-content": (
        html('<meta property="og:video"><meta property="og:video" content="/late.mp4">'
             '<meta name="twitter:player:stream" content="/stream.mov">'),
        {"url": "ROOT/stream.mov", "mime": "video/quicktime", "title": "og-without-content",
         "via": "og:video"}),
    "/escaped-m3u8": (
        html('<script>var player = {"hls":"http:\\/\\/cdn.example.invalid\\/live\\/index.m3u8"};'
             '</script>'),
        {"url": "http://cdn.example.invalid/live/index.m3u8", "mime": "application/x-mpegURL",
         "title": "escaped-m3u8", "via": "m3u8-in-page"}),
    "/titles-og": (
        html('<meta property="og:title" content="  Tom &amp; Jerry  "><title> X </title>'
             '<video src="/v.mp4"></video>'),
        {"url": "ROOT/v.mp4", "mime": "video/mp4", "title": "  Tom & Jerry  ", "via": "video-tag"}),
    "/titles-tag": (
        html('<title>\n  Tom &amp; Jerry  \n</title><video src="/v.mp4"></video>'),
        {"url": "ROOT/v.mp4", "mime": "video/mp4", "title": "Tom & Jerry", "via": "video-tag"}),
    "/titles-empty-og": (
        html('<meta property="og:title" content=""><title>X</title><video src="/v.mp4">'),
        {"url": "ROOT/v.mp4", "mime": "video/mp4", "title": "", "via": "video-tag"}),
    "/missing": (
        html('<h1>Not here</h1><video src="/fallback.mp4"></video>', status=404),
        {"url": "ROOT/fallback.mp4", "mime": "video/mp4", "title": "missing", "via": "video-tag"}),
    "/stream-codecs": (
        (200, {"Content-Type": 'video/mp4; codecs="avc1.42E01E"'}, b"\0" * 1000),
        {"url": "ROOT/stream-codecs", "mime": "video/mp4", "title": "stream-codecs",
         "via": "direct"}),
    "/apple-playlist": (
        (200, {"Content-Type": "application/vnd.apple.mpegurl"}, "#EXTM3U\n"),
        {"url": "ROOT/apple-playlist", "mime": "application/vnd.apple.mpegurl",
         "title": "apple-playlist", "via": "direct"}),
    "/upper-video-type": (
        (200, {"Content-Type": "Video/mp4"}, '<video src="/scanned.webm">'),
        {"url": "ROOT/scanned.webm", "mime": "video/webm", "title": "upper-video-type",
         "via": "video-tag"}),
    "/x-mpegurl-upper": (
        (200, {"Content-Type": "application/x-mpegURL"}, '<video src="/scanned.mp4">'),
        {"url": "ROOT/scanned.mp4", "mime": "video/mp4", "title": "x-mpegurl-upper",
         "via": "video-tag"}),
    # Only the first Content-Type counts.
    "/two-types": (
        raw_headers(200, [("Content-Type", "text/html"), ("Content-Type", "video/mp4")],
                    b'<video src="/first-wins.mp4">'),
        {"url": "ROOT/first-wins.mp4", "mime": "video/mp4", "title": "two-types",
         "via": "video-tag"}),
    # A byte outside visible ASCII empties the type, so the body is scanned.
    "/unreadable-type": (
        raw_headers(200, [("Content-Type", "video/mp4\xe9")], b'<video src="/body.webm">'),
        {"url": "ROOT/body.webm", "mime": "video/webm", "title": "unreadable-type",
         "via": "video-tag"}),
    "/redirect-1": (
        (302, {"Location": "/redirect-2"}, ""),
        {"url": "ROOT/watch/deep/clip.mp4", "mime": "video/mp4", "title": "Deep",
         "via": "video-tag"}),
    "/redirect-2": ((301, {"Location": "/watch/deep/page.html?id=1"}, ""), None),
    # Only the final answer's head decides: neither a redirect nor an
    # informational answer is the media, whatever type it names.
    "/redirect-claims-video": (
        (302, {"Location": "/titles-tag", "Content-Type": "video/mp4"}, ""),
        {"url": "ROOT/v.mp4", "mime": "video/mp4", "title": "Tom & Jerry", "via": "video-tag"}),
    "/hint-claims-video": (
        after_early_hints(b"Content-Type: video/mp4\r\n", 200, HTML, '<video src="/hinted.webm">'),
        {"url": "ROOT/hinted.webm", "mime": "video/webm", "title": "hint-claims-video",
         "via": "video-tag"}),
    "/watch/deep/page.html?id=1": (html('<title>Deep</title><video src="clip.mp4">'), None),
    # Bad pages: not UTF-8, NUL bytes, one enormous line, cut inside a tag.
    "/not-utf8": (
        html(b"<title>caf\xe9 \xff</title>\0<video src=\"/nul\0ok.mp4\">"),
        {"url": "ROOT/nul%00ok.mp4", "mime": "video/mp4", "title": "caf\ufffd \ufffd",
         "via": "video-tag"}),
    "/one-line": (
        html(b"<p>" + b"lorem ipsum " * 1_500_000 + b'<meta property="og:video" content="/end.mp4"'),
        {"url": "ROOT/end.mp4", "mime": "video/mp4", "title": "one-line", "via": "og:video"}),
}


@pytest.fixture
def server():
    routes = {path: route for path, (route, _) in PAGES.items()}
    routes["/empty"] = html("")
    routes["/relative-m3u8-first"] = html("index.m3u8 is not an address")
    routes["/cut-inside-tag"] = html('<meta property="og:video" content="/a.mp4')
    with WebServer(routes) as srv:
        yield srv


@pytest.fixture
def ytdlp(tmp_path):
    """A yt-dlp that answers with a link; tests check whether it ran."""
    return FakeYtDlp(tmp_path, stdout=b"From yt-dlp\nhttps://media.example.invalid/y\n")


def resolve_json(run, link, fake):
    r = run("resolve", link, "--json", env=fake.env())
    assert r.code == 0, r
    assert r.stderr == ""
    return json.loads(r.stdout)


@pytest.mark.parametrize("path", [p for p, (_, want) in PAGES.items() if want])
def test_page_paths(run, server, ytdlp, path):
    got = resolve_json(run, server.url(path), ytdlp)
    want = {k: v.replace("ROOT", server.url("").rstrip("/")) for k, v in PAGES[path][1].items()}
    assert got == want
    assert list(got) == ["url", "mime", "title", "via"]
    assert ytdlp.argv is None, "yt-dlp must not run when the page gives the media"
    # One GET from the program (a redirect chain shows one per hop), with its user agent.
    gets = [req for req in server.requests if req[0] == "GET"]
    assert gets and all(req[2].get("User-Agent") == UA for req in gets)
    assert len(server.requests) == {"/redirect-1": 3, "/redirect-claims-video": 2}.get(path, 1)


def test_text_form(run, server, ytdlp):
    r = run("resolve", server.url("/titles-tag"), env=ytdlp.env())
    assert r.code == 0, r
    assert r.stdout == f"{server.url('/v.mp4')}\nTom & Jerry (video/mp4, via video-tag)\n"


def test_direct_link_makes_no_request(run, server, ytdlp):
    link = server.url("/videos/Clip.MP4?token=a/b#t=1")
    r = run("resolve", link, env=ytdlp.env())
    assert r.code == 0, r
    assert r.stdout == f"{link}\nClip.MP4 (video/mp4, via direct)\n"
    assert server.requests == []
    assert ytdlp.argv is None


def held_video(release, body=b""):
    """A video answer whose body (after `body`) the server holds back."""
    def route(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "video/webm")
        handler.send_header("Content-Length", str(10**10))
        handler.end_headers()
        handler.wfile.write(body)
        handler.wfile.flush()
        release.wait(20)
        handler.close_connection = True
    return route


@pytest.mark.parametrize("lead,body", [
    (None, b""),
    (None, b"\0" * 65536),
    ("redirect", b""),
    ("early-hints", b""),
], ids=["head-only", "some-body", "after-redirect", "after-early-hints"])
def test_media_response_is_decided_at_its_head(run, ytdlp, lead, body):
    """A media answer resolves as soon as its head is complete; a body that is
    held back or never ends is not waited for."""
    release = threading.Event()
    routes = {"/live": held_video(release, body),
              "/go": (302, {"Location": "/live"}, "")}
    if lead == "early-hints":
        def hinted(handler):
            handler.wfile.write(EARLY_HINTS + b"\r\n")
            return held_video(release)(handler)
        routes["/go"] = hinted
    with WebServer(routes) as srv:
        try:
            start = time.monotonic()
            got = resolve_json(run, srv.url("/go" if lead else "/live"), ytdlp)
            elapsed = time.monotonic() - start
        finally:
            release.set()
    assert elapsed < 6, elapsed
    final = "/go" if lead == "early-hints" else "/live"
    assert got == {"url": srv.url(final), "mime": "video/webm", "title": final[1:], "via": "direct"}


@pytest.mark.parametrize("path", ["/empty", "/relative-m3u8-first", "/cut-inside-tag"])
def test_pages_without_media_fall_to_ytdlp(run, server, ytdlp, path):
    link = server.url(path)
    got = resolve_json(run, link, ytdlp)
    assert got == {"url": "https://media.example.invalid/y", "mime": "video/mp4",
                   "title": "From yt-dlp", "via": "yt-dlp"}
    assert ytdlp.argv[-1] == link


def test_ytdlp_gets_the_given_link_not_the_final_url(run, tmp_path):
    fake = FakeYtDlp(tmp_path, stdout=b"T\nhttps://m.invalid/v\n")
    with WebServer({"/go": (302, {"Location": "/landing"}, ""), "/landing": html("")}) as srv:
        resolve_json(run, srv.url("/go"), fake)
    assert fake.argv == ["-f", "best[ext=mp4][acodec!=none][vcodec!=none]/best", "--no-playlist",
                         "-g", "--print", "title", "--", srv.url("/go")]


# yt-dlp's own answers, reached through a page with nothing on it.
@pytest.mark.parametrize("out,err,code,want", [
    (b"", b"WARNING: [generic] Falling back\nWARNING: second\nERROR: Unsupported URL: x\n", 1,
     "Error: no playable video found on that page (yt-dlp: ERROR: Unsupported URL: x)\n"),
    (b"Only a title\n", b"", 0, "Error: yt-dlp gave no link\n"),
    (b"", b"", 0, "Error: yt-dlp gave no link\n"),
    (b"", b"", 3, "Error: no playable video found on that page (yt-dlp: )\n"),
], ids=["error-line", "title-only", "empty", "silent-failure"])
def test_ytdlp_failures(run, server, tmp_path, out, err, code, want):
    fake = FakeYtDlp(tmp_path, stdout=out, stderr=err, code=code)
    r = run("resolve", server.url("/empty"), env=fake.env())
    assert (r.code, r.stdout, r.stderr) == (1, "", want)


@pytest.mark.parametrize("out,want", [
    (b"Clip title\nhttps://cdn.invalid/path/video\n",
     "https://cdn.invalid/path/video\nClip title (video/mp4, via yt-dlp)\n"),
    (b"Live\r\nhttps://cdn.invalid/live.m3u8?a=1\r\n",
     "https://cdn.invalid/live.m3u8?a=1\nLive (application/x-mpegURL, via yt-dlp)\n"),
], ids=["title-and-url", "crlf"])
def test_ytdlp_answers(run, server, tmp_path, out, want):
    fake = FakeYtDlp(tmp_path, stdout=out)
    r = run("resolve", server.url("/empty"), env=fake.env())
    assert (r.code, r.stdout, r.stderr) == (0, want, "")


def test_ytdlp_missing(run, server, tmp_path):
    fake = FakeYtDlp(tmp_path, installed=False)
    r = run("resolve", server.url("/empty"), env=fake.env(keep_path=False))
    assert (r.code, r.stdout, r.stderr) == (1, "", f"Error: {NOT_INSTALLED}\n")


@pytest.mark.posix_only("signal dispositions and descriptor limits handed to a child")
def test_ytdlp_starts_with_what_the_program_was_started_with(korvo, server, ytdlp):
    """The program ignores SIGPIPE and raises its descriptor limit for itself;
    yt-dlp must get the default signal disposition and the original limit."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    soft = min(256, hard)
    proc = subprocess.run([korvo, "resolve", server.url("/empty")], capture_output=True, timeout=30,
                          env={**os.environ, **ytdlp.env()}, stdin=subprocess.DEVNULL,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)))
    assert proc.returncode == 0, proc
    started = ytdlp.started_with
    sigpipe = 1 << 12  # bit of signal 13
    assert int(started["SigIgn"], 16) & sigpipe == 0, started
    assert started["nofile"] == str(soft)


@pytest.mark.parametrize("link", [
    "http://127.0.0.1:PORT/a page with spaces",
    "http://127.0.0.1:PORT/vid\u00e9o/\u65e5\u672c",
    "http://[::1/broken",
    "https://",
])
def test_odd_links_reach_ytdlp_with_the_link_unchanged(run, server, ytdlp, link):
    """Links the HTTP client refuses or that lead nowhere end at yt-dlp, untouched."""
    link = link.replace("PORT", str(server.port))
    got = resolve_json(run, link, ytdlp)
    assert got["via"] == "yt-dlp"
    assert ytdlp.argv[-1] == link


@pytest.fixture
def self_signed(tmp_path):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-keyout", str(key), "-out", str(cert), "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def test_self_signed_certificate_is_refused(run, ytdlp, self_signed):
    page = html('<meta property="og:video" content="/never.mp4">')
    with WebServer({"/page": page}) as srv:
        srv._srv.socket = self_signed.wrap_socket(srv._srv.socket, server_side=True)
        link = f"https://127.0.0.1:{srv.port}/page"
        got = resolve_json(run, link, ytdlp)
    assert got["via"] == "yt-dlp"
    assert ytdlp.argv[-1] == link
    assert srv.requests == []


def test_silent_server_hits_the_12_second_limit(run, ytdlp):
    """A server that takes the connection and never answers: 12 s, then yt-dlp."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)  # the kernel accepts; nobody ever reads or answers
        link = f"http://127.0.0.1:{listener.getsockname()[1]}/slow"
        start = time.monotonic()
        got = resolve_json(run, link, ytdlp)
        elapsed = time.monotonic() - start
    assert 11.5 <= elapsed < 20, elapsed
    assert got["via"] == "yt-dlp"
    assert ytdlp.argv[-1] == link


def endless_page(handler):
    handler.send_response(200)
    handler.send_header("Content-Type", "text/html")
    handler.end_headers()  # no length: the page ends when the connection does
    chunk = b"<p>lorem ipsum</p>" * 4096
    try:
        while True:
            handler.wfile.write(chunk)
    except OSError:
        pass
    handler.close_connection = True


@pytest.mark.parametrize("route", [endless_page, html(b"<p>" * (70 << 20) + b'<video src="/late.mp4">')],
                         ids=["endless", "oversized"])
def test_a_page_past_its_limit_is_given_up_with_memory_to_match(run_measured, ytdlp, route):
    """Like a page that took too long: not scanned, and yt-dlp asked instead."""
    with WebServer({"/page": route}) as srv:
        start = time.monotonic()
        r = run_measured("resolve", srv.url("/page"), "--json", env=ytdlp.env())
        elapsed = time.monotonic() - start
    assert r.code == 0, r
    assert json.loads(r.stdout)["via"] == "yt-dlp"
    assert elapsed < 11.5, elapsed  # well before the time limit
    # The page at its limit, and once more while its buffer grows.
    assert r.peak_kib < 2 * (64 << 10) + BASE_KIB, r


def test_ytdlp_that_never_stops_printing_is_ended(run_measured, server, tmp_path):
    fake = FakeYtDlp(tmp_path)
    fake.print_forever("https://media.example.invalid/endless")
    r = run_measured("resolve", server.url("/empty"), env=fake.env())
    assert (r.code, r.stdout) == (1, ""), r
    assert r.stderr == "Error: no playable video found on that page (yt-dlp printed more than 1 MiB)\n"
    assert r.peak_kib < 2 * (1 << 10) + BASE_KIB, r


@pytest.mark.posix_only("OpenSSL's trust store variable; Windows trusts its own certificate store")
def test_ssl_cert_file_names_the_trust_store(run, ytdlp, self_signed, tmp_path):
    """As in every OpenSSL program: a certificate that store trusts is accepted."""
    with WebServer({"/page": html('<video src="/trusted.mp4">')}) as srv:
        srv._srv.socket = self_signed.wrap_socket(srv._srv.socket, server_side=True)
        link = f"https://127.0.0.1:{srv.port}/page"
        got = resolve_json(run, link, ytdlp)
        with_store = run("resolve", link, "--json", env={**ytdlp.env(), "SSL_CERT_FILE": str(tmp_path / "cert.pem")})
    assert got["via"] == "yt-dlp"
    assert with_store.code == 0, with_store
    assert json.loads(with_store.stdout) == {"url": f"https://127.0.0.1:{srv.port}/trusted.mp4", "mime": "video/mp4",
                                             "title": "page", "via": "video-tag"}
