"""A stand-in for the yt-dlp program: a shell script in its own directory,
put first on PATH, that records its arguments and prints what it is told.

    fake = FakeYtDlp(tmp_path, stdout=b"Title\\nhttps://cdn/v.mp4\\n")
    run("resolve", link, env=fake.env())
    fake.argv  # None when it never ran, else the list of arguments
    fake.started_with  # what it inherited: {"SigIgn": hex mask, "nofile": soft limit}
"""
import os
import pathlib


class FakeYtDlp:
    def __init__(self, root, stdout=b"", stderr=b"", code=0, installed=True):
        self.dir = pathlib.Path(root) / "fake-bin"
        self.dir.mkdir(parents=True, exist_ok=True)
        self._argv = self.dir / "argv"
        self._started = self.dir / "started-with"
        if not installed:
            return
        (self.dir / "out").write_bytes(stdout)
        (self.dir / "err").write_bytes(stderr)
        script = self.dir / "yt-dlp"
        script.write_text(
            "#!/bin/sh\n"
            f"for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '{self._argv}'\n"
            f"{{ grep '^SigIgn:' /proc/$$/status; echo \"nofile: $(ulimit -Sn)\"; }} > '{self._started}'\n"
            f"cat '{self.dir / 'out'}'\n"
            f"cat '{self.dir / 'err'}' >&2\n"
            f"exit {code}\n")
        script.chmod(0o755)

    def env(self, keep_path=True):
        path = str(self.dir)
        if keep_path:
            path += os.pathsep + os.environ.get("PATH", "")
        # Loopback pages must never go through a proxy from the caller's setup.
        return {"PATH": path, "NO_PROXY": "*", "no_proxy": "*"}

    @property
    def argv(self):
        if not self._argv.exists():
            return None
        data = self._argv.read_bytes()
        return [a.decode("utf-8", "surrogateescape") for a in data.split(b"\0")[:-1]]

    @property
    def started_with(self):
        if not self._started.exists():
            return None
        pairs = (line.split(":", 1) for line in self._started.read_text().splitlines())
        return {k.strip(): v.strip() for k, v in pairs}
