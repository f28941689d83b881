"""Hosts of their own for tests that need more than the test namespace: each a
child network namespace held open by a sleeping process, changed with `ip`
(inside it through nsenter). Used only inside the namespace made for the run."""
import os
import subprocess
import time


def ip(*args, pid=None):
    """Runs `ip ARGS` here, or in the namespace of process `pid`."""
    prefix = ["nsenter", "-t", str(pid), "-n"] if pid else []
    subprocess.run([*prefix, "ip", *args], check=True, capture_output=True)


def start_hosts(count, secs):
    """Starts `count` processes, each in a network namespace of its own that
    lives for at most `secs` seconds, and returns them once every namespace is
    there (unshare replaces itself by sleep only then). The caller kills them."""
    holders = [subprocess.Popen(["unshare", "-n", "sleep", str(secs)]) for _ in range(count)]
    ours = os.readlink("/proc/self/ns/net")
    end = time.monotonic() + 5
    while any(os.readlink(f"/proc/{h.pid}/ns/net") == ours for h in holders):
        if time.monotonic() > end:
            for h in holders:
                h.kill()
            raise AssertionError("the hosts' namespaces did not come up")
        time.sleep(0.02)
    return holders
