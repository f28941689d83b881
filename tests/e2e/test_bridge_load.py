"""Load on the bridge: 200 keep-alive connections asking /hello for 10 seconds
over loopback. Every request must be answered, and the bridge's memory must
not grow with the number of requests served."""
import asyncio
import os
import time

from bridge_client import BridgeProcess
from conftest import SLOWDOWN

HELLO = b'{"app":"korvo-cast-bridge","version":"0.1.0"}'
REQUEST = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n\r\n"
CONNECTIONS = 200


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


async def one_connection(port, until, failures):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    answered = 0
    try:
        while time.monotonic() < until:
            writer.write(REQUEST)
            status = await reader.readline()
            length = None
            while (line := await reader.readline()) not in (b"\r\n", b""):
                name, _, value = line.partition(b":")
                if name.lower() == b"content-length":
                    length = int(value)
            body = await reader.readexactly(length or 0)
            if status != b"HTTP/1.1 200 OK\r\n" or body != HELLO:
                failures.append((status, body))
                return answered
            answered += 1
    finally:
        writer.close()
        await writer.wait_closed()
    return answered


async def load(port, seconds):
    failures = []
    until = time.monotonic() + seconds
    counts = await asyncio.gather(*(one_connection(port, until, failures) for _ in range(CONNECTIONS)))
    return counts, failures


def asan_small_quarantine():
    # AddressSanitizer holds freed blocks back from reuse (256 MiB of them by
    # default), which would look like growth here; a small hold fills up
    # during the warm-up.
    options = os.environ.get("ASAN_OPTIONS")
    return {"ASAN_OPTIONS": options + ":quarantine_size_mb=1"} if options else {}


def test_two_hundred_keep_alive_connections(korvo):
    with BridgeProcess(korvo, env=asan_small_quarantine()) as bridge:
        # Let the allocator and the runtime reach their working size first
        # (a sanitized build, slower, takes longer to get there).
        warm, failures = asyncio.run(load(bridge.port, 2 * SLOWDOWN))
        assert not failures
        time.sleep(0.5)
        before = rss_kib(bridge.pid)

        counts, failures = asyncio.run(load(bridge.port, 10))
        time.sleep(0.5)
        after = rss_kib(bridge.pid)
        total = sum(counts)
        print(f"load: {total} requests in 10 s over {CONNECTIONS} connections "
              f"({total / 10:.0f}/s); VmRSS {before} KiB before, {after} KiB after")

        assert not failures, failures[:3]
        assert all(n > 0 for n in counts)  # every connection was served all along
        assert bridge.proc.poll() is None
        # Flat: with ten thousand requests or more, 2 MiB is under 200 bytes each
        # (a sanitized build serves fewer in the time).
        assert total >= 10000 / SLOWDOWN
        assert after - before < 2048, (before, after, total)
