"""Shared pieces of the end-to-end tests: running our Windows programs under
Wine, and starting the simulated phone.

The tests are plain unittest scripts that CTest starts. CTest passes:
  US_WINDOWS_BIN  folder with the cross-built Windows binaries (adb.exe, ...)
  US_WINDOWS_TEST_BIN  folder with the cross-built test helpers (driver, stand-ins)
  US_HOST_BIN     folder with the native binaries (phone_sim, ...)
The Wine settings (WINEPREFIX, DISPLAY, LC_ALL, ...) come from scripts/test.
"""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

WINDOWS_BIN = Path(os.environ.get("US_WINDOWS_BIN", "build/windows/bin"))
WINDOWS_TEST_BIN = Path(os.environ.get("US_WINDOWS_TEST_BIN", "build/windows/test-bin"))
HOST_BIN = Path(os.environ.get("US_HOST_BIN", "build/host/bin"))

# No test may talk to a real adb server on this machine by accident: every
# Wine run gets a server port that nothing listens on unless a test says so.
DEAD_SERVER_PORT = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something accepts connections on 127.0.0.1:PORT."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def dead_server_port():
    global DEAD_SERVER_PORT
    if DEAD_SERVER_PORT is None:
        DEAD_SERVER_PORT = free_port()
    return DEAD_SERVER_PORT


def wine_env(extra=None):
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    env.setdefault("LC_ALL", "zh_CN.UTF-8")
    env["ANDROID_ADB_SERVER_PORT"] = str(dead_server_port())
    # Our adb starts its background server when nothing answers on the port; suites that
    # test the direct routes keep it from doing so (the server suite turns it back on).
    env["UPDATESWITCH_ADB_NO_SERVER_START"] = "1"
    env.pop("ANDROID_SERIAL", None)
    if extra:
        env.update(extra)
    return env


def winpath(path):
    """The Windows form of a Linux path inside the prefix's Z: drive."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def _run_captured(args, cwd, env, timeout, stdin):
    """Runs wine with its output in files, read once it has ended: a pipe's end can come late
    (another Wine process started meanwhile may hold it), a file's cannot."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run(args, cwd=cwd, env=wine_env(env), stdin=stdin, stdout=out,
                           stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(args, p.returncode, out.read(), err.read())


def run_wine(exe, args=(), cwd=None, env=None, timeout=60, stdin=subprocess.DEVNULL):
    """Runs a Windows program to its end; returns CompletedProcess with bytes."""
    return _run_captured(["wine", str(exe), *args], cwd, env, timeout, stdin)


def cmd_c(command_line, cwd, env=None, timeout=60):
    """Runs `cmd.exe /c command_line` under Wine in cwd, as the utility does."""
    return _run_captured(["wine", "cmd.exe", "/c", command_line], cwd, env, timeout,
                         subprocess.DEVNULL)


@contextlib.contextmanager
def temp_folder(prefix="us-e2e-"):
    path = Path(tempfile.mkdtemp(prefix=prefix))
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def package_state(state_file, package="com.huawei.android.hwouc"):
    """A package's state as a simulated phone holds it in its state file: 'enabled',
    'disabled-user', ...; None for a package it does not have."""
    for line in Path(state_file).read_text().splitlines():
        name, _, state = line.partition(" ")
        if name == package:
            return state
    return None


class Phone:
    """A running simulated phone. `adb_port` is where it serves ADB over TCP,
    `serial` is how our adb names it (127.0.0.1:PORT)."""

    def __init__(self, proc, ports, state_file):
        self.proc = proc
        self.adb_port = ports.get("adb-port")
        self.fastboot_port = ports.get("fastboot-port")
        self.state_file = state_file

    @property
    def serial(self):
        return f"127.0.0.1:{self.adb_port}"

    def package_state(self, package="com.huawei.android.hwouc"):
        return package_state(self.state_file, package)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@contextlib.contextmanager
def phone(*args, adb=True, fastboot=False):
    """Starts testing/phone's simulator; args are its options (see its --help)."""
    with temp_folder("us-phone-") as folder:
        state_file = folder / "packages.txt"
        cmd = [str(HOST_BIN / "phone_sim"), "--state-file", str(state_file), *args]
        if adb:
            cmd += ["--adb-port", "0"]
        if fastboot:
            cmd += ["--fastboot-port", "0", "--fastboot-dir", str(folder / "partitions")]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ports = {}
        deadline = time.monotonic() + 10
        want = (1 if adb else 0) + (1 if fastboot else 0)
        while len(ports) < want:
            line = proc.stdout.readline()
            if not line or time.monotonic() > deadline:
                proc.kill()
                raise RuntimeError("phone_sim did not start: " + proc.stderr.read())
            key, _, value = line.strip().partition(" ")
            if key in ("adb-port", "fastboot-port"):
                ports[key] = int(value)
        p = Phone(proc, ports, state_file)
        try:
            yield p
        finally:
            p.stop()
