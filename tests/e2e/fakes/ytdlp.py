"""A stand-in for the yt-dlp program: a shell script in its own directory,
put first on PATH, that records its arguments and prints what it is told.

    fake = FakeYtDlp(tmp_path, stdout=b"Title\\nhttps://cdn/v.mp4\\n")
    run("resolve", link, env=fake.env())
    fake.argv  # None when it never ran, else the list of arguments
    fake.started_with  # what it inherited: {"SigIgn": hex mask, "nofile": soft limit}

For the Windows build under Wine (KC_FAKE_YTDLP_EXE names the Windows tool
that stands in for yt-dlp.exe) the folder holds a copy of that tool instead,
which reads the same files, and reaches the program's PATH through WINEPATH.
"""
import os
import pathlib
import shutil

WINDOWS_TOOL = os.environ.get("KC_FAKE_YTDLP_EXE")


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
        if WINDOWS_TOOL:
            (self.dir / "code").write_text(str(code))
            shutil.copyfile(WINDOWS_TOOL, self.dir / "yt-dlp.exe")
            return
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
        env = {"PATH": path, "NO_PROXY": "*", "no_proxy": "*"}
        if WINDOWS_TOOL:
            env["WINEPATH"] = "Z:" + str(self.dir).replace("/", "\\")
        return env

    def print_forever(self, line):
        """It prints `line` until its output fails, and never ends by itself."""
        if WINDOWS_TOOL:
            (self.dir / "endless").write_bytes(line.encode() + b"\n")
        else:
            (self.dir / "yt-dlp").write_text(f"#!/bin/sh\nexec yes '{line}'\n")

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
