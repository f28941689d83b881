"""Our web player page in a real browser (headless Chromium driven by Selenium)
against the bridge and fake screens, all inside the private network namespace.
Screenshots go to tests/e2e/artifacts/."""
import functools
import http.server
import json
import pathlib
import shutil
import tempfile
import threading

import pytest

from bridge_client import BridgeProcess, free_port
from conftest import ROOT, SCREEN_HOST, THIS_HOST
from fakes.mdns_services import MdnsServices
from fakes.renderer import FakeRenderer
from fakes.ssdp_responder import SsdpResponder, ssdp_answer

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.options import Options  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMIUM = "/usr/lib/chromium/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
ARTIFACTS = ROOT / "tests" / "e2e" / "artifacts"
LINK = f"http://{THIS_HOST}:9/media/holiday.mp4"


class _QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def page_port():
    handler = functools.partial(_QuietFiles, directory=str(ROOT / "web"))
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    yield srv.server_address[1]
    srv.shutdown()
    srv.server_close()


@pytest.fixture(scope="module")
def browser(in_netns):
    for path in (CHROMIUM, CHROMEDRIVER):
        if not pathlib.Path(path).exists():
            pytest.fail(f"{path} is missing: install chromium and chromium-driver (tools/packages.txt)")
    profile = tempfile.mkdtemp(prefix="korvo-chromium-")
    opts = Options()
    opts.binary_location = CHROMIUM
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run", f"--user-data-dir={profile}",
                "--window-size=900,1500", "--host-resolver-rules=MAP refused.test 127.0.0.1"]:
        opts.add_argument(arg)
    opts.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture(scope="module")
def screens(korvo, in_netns):
    tv = FakeRenderer(name="Bedroom TV", host=SCREEN_HOST, rel_time="0:01:30", track_duration="0:45:00")
    with tv, MdnsServices() as mdns:
        mdns.add("_airplay._tcp.local.", "Kitchen", 7000, {"model": "AppleTV6,2"})
        mdns.register()
        with SsdpResponder(answers=[ssdp_answer(tv.description_url)]), BridgeProcess(korvo) as bridge:
            yield tv, bridge


def screenshot(driver, name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    path = ARTIFACTS / f"bridge-page-{name}.png"
    driver.save_screenshot(str(path))
    print(f"screenshot: {path}")
    return path


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def wait_text(driver, element_id, wanted, timeout=20):
    try:
        WebDriverWait(driver, timeout).until(lambda d: wanted in text_of(d, element_id))
    except Exception:
        raise AssertionError(f"#{element_id} shows {text_of(driver, element_id)!r}, not {wanted!r}") from None


def click(driver, element_id):
    WebDriverWait(driver, 20).until(lambda d: d.find_element(By.ID, element_id).is_enabled())
    driver.find_element(By.ID, element_id).click()


def requests_seen(driver):
    """(method, url, headers) of every request the page made, preflights included."""
    seen = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            req = message["params"]["request"]
            seen.append((req["method"], req["url"], req.get("headers", {})))
    return seen


def test_page_plays_and_controls_a_dlna_screen(browser, page_port, screens):
    tv, bridge = screens
    d = browser
    origin = f"http://localhost:{page_port}"
    d.get(f"{origin}/index.html?port={bridge.port}")
    wait_text(d, "bridge-status", f"Connected to the bridge on port {bridge.port}.")

    click(d, "find")
    wait_text(d, "find-status", "2 screens found.")
    items = d.find_elements(By.CSS_SELECTOR, "#screens li")
    assert [li.get_attribute("data-kind") for li in items] == ["airplay", "dlna"]
    assert "Kitchen" in items[0].text and "AirPlay · can't cast" in items[0].text
    assert "use Safari's AirPlay button" in items[0].text
    assert not items[0].find_element(By.TAG_NAME, "input").is_enabled()
    assert "Bedroom TV" in items[1].text and "DLNA · can cast" in items[1].text
    assert items[1].find_element(By.TAG_NAME, "input").is_selected()  # the only screen that can cast
    screenshot(d, "screens")

    d.find_element(By.ID, "link").send_keys(LINK)
    d.find_element(By.ID, "title").send_keys("Holiday")
    click(d, "play")
    wait_text(d, "message", "Playing “Holiday” on Bedroom TV.")
    assert tv.actions() == ["Stop", "SetAVTransportURI", "Play"]

    click(d, "pause")
    wait_text(d, "message", "Paused on Bedroom TV.")
    click(d, "status")
    wait_text(d, "playback", "Paused at 1:30 of 45:00.")
    assert tv.actions()[3:] == ["Pause", "GetPositionInfo", "GetTransportInfo"]

    d.find_element(By.ID, "seek-to").send_keys("1:02:05")
    click(d, "seek")
    wait_text(d, "message", "Moved to 1:02:05 on Bedroom TV.")
    assert "<Target>01:02:05</Target>" in tv.soap_requests()[-1].body
    screenshot(d, "playing")

    # The POSTs went through real cross-origin preflights.
    seen = requests_seen(d)
    base = f"http://127.0.0.1:{bridge.port}"
    for path in ("/play", "/control"):
        preflights = [h for m, u, h in seen if m == "OPTIONS" and u == base + path]
        assert preflights and all(h.get("Origin") == origin for h in preflights), path
        assert any(m == "POST" and u == base + path for m, u, _ in seen), path


def test_error_answers_in_plain_words(browser, page_port, screens):
    tv, bridge = screens
    d = browser
    d.get(f"http://localhost:{page_port}/index.html?port={bridge.port}")
    wait_text(d, "bridge-status", "Connected")
    click(d, "find")
    wait_text(d, "find-status", "screens found.")
    d.find_element(By.ID, "link").send_keys("ftp://files.example/holiday.mp4")
    click(d, "play")
    wait_text(d, "message", "Only web links can be sent from a page.")
    assert "bad" in d.find_element(By.ID, "message").get_attribute("class")
    d.find_element(By.ID, "seek-to").send_keys("soon")
    click(d, "seek")
    wait_text(d, "message", "Enter the time as seconds (90) or as minutes and seconds (1:30).")
    screenshot(d, "error")


def test_refused_origin_shows_the_refusal(browser, page_port, screens):
    _, bridge = screens
    d = browser
    d.get(f"http://refused.test:{page_port}/index.html?port={bridge.port}")
    wait_text(d, "bridge-status", "The bridge is running but does not allow this page "
                                  f"(http://refused.test:{page_port}).")
    assert not d.find_element(By.ID, "find").is_enabled()
    assert not d.find_element(By.ID, "bridge-help").is_displayed()
    screenshot(d, "refused")


def test_missing_bridge_shows_how_to_start_it(browser, page_port):
    d = browser
    port = free_port()
    d.get(f"http://localhost:{page_port}/index.html?port={port}")
    wait_text(d, "bridge-status", f"Nothing answers on port {port} of this computer. Is the bridge running?")
    assert d.find_element(By.ID, "bridge-help").is_displayed()
    assert "korvo-cast bridge" in text_of(d, "bridge-help")
    screenshot(d, "no-bridge")


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_page_served_by_the_bridge_talks_to_that_bridge(browser, screens, korvo, host):
    tv, _ = screens
    d = browser
    port = free_port()
    with BridgeProcess(korvo, port=port, args=["bridge", "--page", "--port", str(port)]) as own:
        # No ?port=: the page finds the bridge it came from, whatever port an
        # earlier visit of this origin saved.
        d.get(f"http://{host}:{port}/")
        d.execute_script("localStorage.setItem('korvo-bridge-port', '9')")
        d.refresh()
        wait_text(d, "bridge-status", f"Connected to the bridge on port {port}.")
        click(d, "find")
        wait_text(d, "find-status", "2 screens found.")
        before = len(tv.actions())
        d.find_element(By.ID, "link").send_keys(LINK)
        click(d, "play")
        wait_text(d, "message", "on Bedroom TV.")
        assert tv.actions()[before:] == ["Stop", "SetAVTransportURI", "Play"]
        screenshot(d, f"from-the-bridge-{host}")
        preflights = [u for m, u, _ in requests_seen(d) if m == "OPTIONS" and f":{port}/" in u]
        # From its own origin the page needs no cross-origin preflight; from
        # localhost it calls 127.0.0.1, which the origin policy lets in.
        assert bool(preflights) == (host == "localhost")
        d.execute_script("localStorage.clear()")
        assert own.proc.poll() is None
