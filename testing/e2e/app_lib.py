"""Running UpdateSwitch.exe end to end: a fresh folder with the program and
the scripted stand-in adb next to it, and the Win32 test driver that works
its window (testing/driver/driver_win32.cpp lists the driver's commands)."""

import contextlib
import json
import os
import select
import shutil
import subprocess
import time
from pathlib import Path

import harness

GET_STATE = "get-state"
GET_SERIALNO = "get-serialno"
DISABLE = "shell pm disable-user com.huawei.android.hwouc"
ENABLE = "shell pm enable com.huawei.android.hwouc"

CHECK_BUTTON, DISABLE_BUTTON, ENABLE_BUTTON = 101, 102, 103


def set_reply(folder, args, out=b"", err=b"", code=0, delay_ms=None):
    """What the stand-in adb in folder answers to the arguments args."""
    base = Path(folder) / ("adb-reply." + args.replace(" ", "_"))
    for suffix in (".out", ".err", ".code", ".delay"):
        Path(str(base) + suffix).unlink(missing_ok=True)
    if out:
        Path(str(base) + ".out").write_bytes(out)
    if err or not out:
        Path(str(base) + ".err").write_bytes(err)
    if code:
        Path(str(base) + ".code").write_text(str(code))
    if delay_ms is not None:
        Path(str(base) + ".delay").write_text(str(delay_ms))


def calls(folder):
    """The argument lines that the stand-in adb received, in order."""
    log = Path(folder) / "adb-calls.txt"
    return log.read_text(encoding="utf-8").splitlines() if log.exists() else []


class Driver:
    """The running test driver: each call sends one command, returns its JSON."""

    def __init__(self, env=None):
        """env: extra variables for the driver, and so for the program it starts."""
        self.proc = subprocess.Popen(
            ["wine", str(harness.WINDOWS_TEST_BIN / "driver.exe")], env=harness.wine_env(env),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.pending = b""

    def __call__(self, *args, timeout=60):
        self.proc.stdin.write(("\t".join(str(a) for a in args) + "\n").encode("utf-8"))
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise TimeoutError(f"driver gave no answer to {args}")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError(f"driver ended during {args}")
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return json.loads(line.decode("utf-8"))

    def ok(self, *args, **kw):
        reply = self(*args, **kw)
        if not reply.get("ok"):
            raise AssertionError(f"{args}: {reply}")
        return reply

    def close(self):
        try:
            self("quit", timeout=20)
        except Exception:
            pass
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


@contextlib.contextmanager
def utility(replies=()):
    """A fresh folder with UpdateSwitch.exe and the stand-in as adb.exe, the
    replies set (tuples of set_reply's arguments without the folder), and the
    program started by the driver from another current directory, so that
    only the program's own run directory lets the interpreter find adb."""
    with harness.temp_folder("us-app-") as folder:
        shutil.copy(harness.WINDOWS_BIN / "UpdateSwitch.exe", folder)
        shutil.copy(harness.WINDOWS_TEST_BIN / "stand_in_adb.exe", folder / "adb.exe")
        for reply in replies:
            set_reply(folder, *reply)
        driver = Driver()
        try:
            driver.ok("start", harness.winpath(folder / "UpdateSwitch.exe"),
                      harness.winpath(harness.WINDOWS_TEST_BIN))
            yield folder, driver
        finally:
            driver.close()
