"""Requests run side by side: many slow plays at once take about as long as
one, and /hello keeps answering at once meanwhile."""
import json
import threading
import time

from bridge_client import BridgeProcess
from conftest import SCREEN_HOST, THIS_HOST
from fakes.renderer import FakeRenderer
from fakes.ssdp_responder import SsdpResponder, ssdp_answer

LINK = f"http://{THIS_HOST}:9/media/clip.mp4"


class SlowRenderer(FakeRenderer):
    """Takes two seconds over every SOAP answer."""

    def answer(self, action, body):
        time.sleep(2)
        return super().answer(action, body)


def test_plays_run_side_by_side(korvo, in_netns):
    tv = SlowRenderer(name="Slow TV", host=SCREEN_HOST)
    with tv, SsdpResponder(answers=[ssdp_answer(tv.description_url)]), BridgeProcess(korvo) as bridge:
        assert [d["name"] for d in json.loads(bridge.request("GET", "/devices")[2])] == ["Slow TV"]
        device = f"dlna:{SCREEN_HOST}:{tv.port}"
        body = {"device_id": device, "link": LINK}

        start = time.monotonic()
        assert bridge.post_json("/play", body)[0] == 200
        one = time.monotonic() - start
        assert one >= 6.4  # Stop, SetAVTransportURI, 0.4 s, Play: 2 s each

        results, hello_times = [], []
        done = threading.Event()

        def play_once():
            results.append(bridge.post_json("/play", body)[0])

        def keep_saying_hello():
            while not done.is_set():
                t = time.monotonic()
                assert bridge.request("GET", "/hello")[0] == 200
                hello_times.append(time.monotonic() - t)
                time.sleep(0.1)

        threads = [threading.Thread(target=play_once) for _ in range(20)]
        hello = threading.Thread(target=keep_saying_hello)
        start = time.monotonic()
        hello.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        twenty = time.monotonic() - start
        done.set()
        hello.join()

        print(f"one play {one:.1f} s; twenty at once {twenty:.1f} s; slowest /hello meanwhile "
              f"{max(hello_times) * 1000:.0f} ms")
        assert results == [200] * 20
        assert len(tv.soap_requests()) == 3 + 60
        assert twenty < one + 3, (one, twenty)
        assert len(hello_times) >= 20 and max(hello_times) < 0.5, hello_times
