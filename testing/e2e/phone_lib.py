"""Real, independent ADB hosts for checking the simulated phone (and anything
else that speaks ADB): Debian's adb with its own server on a private port, and
the npm package @yume-chan/adb through testing/phone/npm-peer/peer.mjs."""

import contextlib
import filecmp
import json
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import harness

REPO = Path(__file__).resolve().parents[2]
NPM_PEER_SOURCE = REPO / "testing" / "phone" / "npm-peer"


class DebianAdb:
    """Debian's `adb` with a server of its own on a free private port and a
    throwaway HOME (so ~/.android/adbkey is fresh unless `home` is given)."""

    def __init__(self, home):
        self.home = Path(home)
        self.port = harness.free_port()
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("ADB_VENDOR_KEYS", "ANDROID_SERIAL", "ADB_SERVER_SOCKET",
                                 "ANDROID_ADB_SERVER_PORT", "ANDROID_ADB_SERVER_ADDRESS")}
        self.env.update(HOME=str(self.home), LOGNAME="tester", USER="tester")

    def run(self, *args, timeout=30):
        """Runs `adb -P PORT ARGS`; returns CompletedProcess with str output."""
        r = subprocess.run(["adb", "-P", str(self.port), *args], env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        # Decoded by hand: line ends stay as the phone sent them.
        r.stdout = r.stdout.decode("utf-8", "replace")
        r.stderr = r.stderr.decode("utf-8", "replace")
        return r

    def start(self):
        self.home.mkdir(parents=True, exist_ok=True)
        r = self.run("start-server")
        if r.returncode != 0:
            raise RuntimeError("adb start-server failed: " + r.stderr)

    def stop(self):
        try:
            self.run("kill-server", timeout=10)
        except subprocess.TimeoutExpired:
            pass
        # The server is ours (it listens on our private port): make sure it is gone.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            pids = self._server_pids()
            if not pids:
                return
            for pid in pids:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            time.sleep(0.1)

    def _server_pids(self):
        try:
            out = subprocess.run(["ss", "-ltnpH", f"sport = :{self.port}"],
                                 capture_output=True, text=True, timeout=5).stdout
        except (OSError, subprocess.TimeoutExpired):
            return []
        return [int(p) for p in re.findall(r"pid=(\d+)", out)]

    def connect(self, port):
        return self.run("connect", f"127.0.0.1:{port}")

    def wait_for_state(self, serial, want="device", timeout=20):
        """Polls `get-state` until it prints `want`; returns the last result."""
        deadline = time.monotonic() + timeout
        while True:
            r = self.run("-s", serial, "get-state")
            if r.stdout.strip() == want or time.monotonic() > deadline:
                return r
            time.sleep(0.3)

    def device_line(self, serial):
        """The `devices -l` line of `serial`, or None."""
        for line in self.run("devices", "-l").stdout.splitlines():
            if line.split(" ")[0] == serial:
                return line
        return None


@contextlib.contextmanager
def debian_adb(home=None):
    """A running private Debian adb server; killed at the end."""
    with contextlib.ExitStack() as stack:
        if home is None:
            home = stack.enter_context(harness.temp_folder("us-adbhome-"))
        adb = DebianAdb(home)
        adb.start()
        try:
            yield adb
        finally:
            adb.stop()


def npm_peer_dir():
    """Installs testing/phone/npm-peer with `npm ci` into the build folder (once:
    kept while package-lock.json is unchanged) and returns that folder."""
    target = harness.HOST_BIN.resolve().parent / "npm-peer"
    target.mkdir(parents=True, exist_ok=True)
    lock = NPM_PEER_SOURCE / "package-lock.json"
    installed_lock = target / "installed-package-lock.json"
    if not (installed_lock.exists() and filecmp.cmp(lock, installed_lock, shallow=False)
            and (target / "node_modules" / "@yume-chan" / "adb").is_dir()):
        shutil.copy(NPM_PEER_SOURCE / "package.json", target)
        shutil.copy(lock, target)
        r = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"],
                           cwd=target, capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            raise RuntimeError("npm ci failed: " + r.stdout + r.stderr)
        shutil.copy(lock, installed_lock)
    for script in NPM_PEER_SOURCE.glob("*.mjs"):
        shutil.copy(script, target)
    return target


def run_npm_peer(port, *commands, key=None, raw=False, timeout_ms=15000):
    """Runs @yume-chan/adb against 127.0.0.1:port. Returns (exit code, list of
    the JSON objects it printed)."""
    args = ["node", str(npm_peer_dir() / "peer.mjs"), "--port", str(port),
            "--timeout", str(timeout_ms)]
    if key:
        args += ["--key", str(key)]
    if raw:
        args.append("--raw")
    r = subprocess.run([*args, *commands], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=timeout_ms / 1000 + 20)
    objects = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    return r.returncode, objects
