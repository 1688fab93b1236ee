"""adb round trips under Wine against the simulated phone, each beside the cheapest process of
the same shape (`cmd.exe /c` of a do-nothing exe, or the utility with an adb that answers at
once), taking turns so that a busy machine slows both alike:

- warm `adb get-state` through our running server;
- cold `adb get-state`: the server is started and the phone's handshake done within the run;
- the utility's start-up (window with its title) with our server running, and with none;
- `adb shell cat` of 64 MiB from the phone through our server, and through Debian's adb server
  with the same phone and the same client;
- `adb push` and `adb pull` of a 256 MiB file: our adb.exe through our server, and Debian's
  adb (native) through its own, with the peak memory of our adb.exe beside that of
  `adb version` (the resident set of the Wine process: Wine's own libraries included).

Wine's output goes to files: a background server keeps what it inherited open."""

import contextlib
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import bench
import harness
from app_lib import Driver, set_reply
from phone_lib import DebianAdb

TOOLS = ["adb.exe", "AdbWinApi.dll", "AdbWinUsbApi.dll", "fastboot.exe"]
BIG = 64 * 1024 * 1024
FILE = 256 * 1024 * 1024


def run(args, folder, env, expect=None, stdout=None):
    """Seconds one `wine ...` took; its output goes to files."""
    with tempfile.TemporaryFile() as err, contextlib.ExitStack() as stack:
        out = stdout or stack.enter_context(tempfile.TemporaryFile())
        begun = time.perf_counter()
        subprocess.run(["wine", *args], cwd=folder, env=harness.wine_env(env),
                       stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=300, check=False)
        took = time.perf_counter() - begun
        if expect is not None:
            out.seek(0)
            got = out.read()
            if got != expect:
                err.seek(0)
                raise RuntimeError(f"{args}: unexpected output {got[:200]!r} {err.read()[:500]!r}")
        return took


def peak_kib(pattern):
    """The highest VmHWM (KiB) among running processes whose command line matches."""
    peak = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ")
            if not re.search(pattern, cmdline):
                continue
            m = re.search(rb"VmHWM:\s+(\d+) kB", Path(f"/proc/{pid}/status").read_bytes())
            if m:
                peak = max(peak, int(m.group(1)))
        except OSError:
            pass
    return peak


def run_watched(args, folder, env, pattern, watch=True):
    """Seconds one `wine ...` took and the peak memory (KiB) of the process matching `pattern`,
    sampled every 20 ms while it runs (with watch=False: not sampled, so that the sampling's
    own work does not slow the run on a small machine; the peak is then 0)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        begun = time.perf_counter()
        p = subprocess.Popen(["wine", *args], cwd=folder, env=harness.wine_env(env),
                             stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        peak = 0
        while p.poll() is None:
            if watch:
                peak = max(peak, peak_kib(pattern))
            time.sleep(0.02)
        took = time.perf_counter() - begun
        if p.returncode != 0:
            out.seek(0)
            err.seek(0)
            raise RuntimeError(f"{args}: exit {p.returncode} {out.read()[:300]!r} "
                               f"{err.read()[:300]!r}")
        return took, peak


def transfers(folder, env, phone, port):
    """Seconds and peaks of push and pull of a FILE-byte file: ours, Debian's, and the memory
    of `adb version`."""
    big = Path(folder) / "big.bin"
    with open(big, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(FILE >> 20):
            f.write(chunk)
    back = Path(folder) / "back.bin"
    adb = str(harness.WINDOWS_BIN / "adb.exe")
    result = {"push": [], "pull": [], "push_peak": 0, "pull_peak": 0}
    # Two timed rounds, then one whose memory is sampled.
    for watch in (False, False, True):
        took, peak = run_watched([adb, "push", harness.winpath(big), "/sdcard/big.bin"],
                                 folder, env, rb"adb\.exe.*push", watch)
        took_pull, peak_pull = run_watched([adb, "pull", "/sdcard/big.bin", harness.winpath(back)],
                                           folder, env, rb"adb\.exe.*pull", watch)
        if watch:
            result["push_peak"], result["pull_peak"] = peak, peak_pull
        else:
            result["push"].append(took)
            result["pull"].append(took_pull)
        if back.stat().st_size != FILE:
            raise RuntimeError("our pull brought back the wrong size")
        back.unlink()
    # `adb version` is short: a sample may come before Wine has loaded everything, or after
    # the process ended. The highest of several runs is its peak.
    result["version_peak"] = max(
        run_watched([adb, "version"], folder, env, rb"adb\.exe.*version")[1] for _ in range(10))
    kill_server(folder, env, port)
    debian = DebianAdb(Path(folder) / "debian-home-files")
    debian.start()
    result["debian_push"], result["debian_pull"] = [], []
    try:
        debian.run("connect", phone.serial)
        debian.wait_for_state(phone.serial)
        for _ in range(2):
            for verb, args in (("push", (str(big), "/sdcard/big.bin")),
                               ("pull", ("/sdcard/big.bin", str(back)))):
                begun = time.perf_counter()
                r = debian.run("-s", phone.serial, verb, *args, timeout=600)
                if r.returncode != 0:
                    raise RuntimeError(f"Debian's adb {verb}: {r.stdout} {r.stderr}")
                result["debian_" + verb].append(time.perf_counter() - begun)
            back.unlink()
    finally:
        debian.stop()
    big.unlink()
    return result


def kill_server(folder, env, port):
    run(["cmd.exe", "/c", "adb kill-server"], folder, env)
    while harness.listening(port):
        time.sleep(0.05)


def pairs(first, second, runs, before=None):
    """Medians (ms) of two commands run in turns; the first round warms up and is not counted."""
    a, b = [], []
    for i in range(runs + 1):
        if before:
            before()
        x = first()
        y = second()
        if i:
            a.append(x)
            b.append(y)
    return statistics.median(a) * 1000, statistics.median(b) * 1000


def start_up(folder, env):
    driver = Driver(env=env)
    try:
        return bench.start_up(driver, folder)
    finally:
        driver.close()


def line(what, ours, floor, goal):
    print(f"{what}: {ours:.0f} ms, against {floor:.0f} ms: ratio {ours / floor:.2f} (goal <= {goal})")


def main():
    port = harness.free_port()
    with harness.phone("--big-size", str(BIG)) as phone, \
            harness.temp_folder("us-bench-adb-") as folder, \
            harness.temp_folder("us-bench-utility-") as stand_in:
        for name in TOOLS:
            shutil.copy(harness.WINDOWS_BIN / name, folder)
        shutil.copy(harness.WINDOWS_BIN / "UpdateSwitch.exe", folder)
        # The stand-in prints nothing when no reply is set: a do-nothing child.
        shutil.copy(harness.WINDOWS_TEST_BIN / "stand_in_adb.exe", folder / "nothing.exe")
        shutil.copy(harness.WINDOWS_BIN / "UpdateSwitch.exe", stand_in)
        shutil.copy(harness.WINDOWS_TEST_BIN / "stand_in_adb.exe", stand_in / "adb.exe")
        set_reply(stand_in, "get-state", b"device\r\n")
        set_reply(stand_in, "get-serialno", phone.serial.encode() + b"\r\n")
        env = {"ANDROID_SERIAL": phone.serial, "USERPROFILE": harness.winpath(folder),
               "ANDROID_ADB_SERVER_PORT": str(port), "UPDATESWITCH_ADB_NO_SERVER_START": "0"}
        try:
            adb = lambda: run(["cmd.exe", "/c", "adb get-state"], folder, env, b"device\r\n")
            nothing = lambda: run(["cmd.exe", "/c", "nothing"], folder, env, b"")
            # The first command starts the server and offers a new key, which the phone
            # stores ("always allow"); from then on the key is trusted.
            run(["cmd.exe", "/c", "adb get-state"], folder, env)
            deadline = time.monotonic() + 30
            while True:
                try:
                    adb()
                    break
                except RuntimeError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.3)
            warm = pairs(adb, nothing, 20)
            cold = pairs(adb, nothing, 8, before=lambda: kill_server(folder, env, port))

            utility = lambda: start_up(folder, env)
            floor = lambda: start_up(stand_in, env)
            adb()
            with_server = pairs(utility, floor, 5)
            without = pairs(utility, floor, 5, before=lambda: kill_server(folder, env, port))

            adb()
            shell = ["cmd.exe", "/c", "adb shell cat /bigfile"]
            ours = []
            for _ in range(3):
                with tempfile.TemporaryFile() as out:
                    ours.append(run(shell, folder, env, stdout=out))
                    if out.tell() != BIG:
                        raise RuntimeError(f"our server: {out.tell()} bytes")
            kill_server(folder, env, port)
            debian = DebianAdb(Path(folder) / "debian-home")
            debian.start()
            theirs = []
            try:
                debian.run("connect", phone.serial)
                env_debian = {**env, "ANDROID_ADB_SERVER_PORT": str(debian.port)}
                for _ in range(3):
                    with tempfile.TemporaryFile() as out:
                        theirs.append(run(shell, folder, env_debian, stdout=out))
                        if out.tell() != BIG:
                            raise RuntimeError(f"Debian's server: {out.tell()} bytes")
            finally:
                debian.stop()
            adb()
            files = transfers(folder, env, phone, port)
        finally:
            if harness.listening(port):
                kill_server(folder, env, port)
    print(f"Wine build measured: {sys.argv[1]}; medians; the floor is `cmd.exe /c` of a "
          f"do-nothing exe, or the utility with an adb that answers at once")
    line("warm adb get-state through our running server", *warm, 1.1)
    line("cold adb get-state (server start and handshake included)", *cold, 2)
    line("utility start-up with our server running", *with_server, 1.2)
    line("utility start-up with no server running", *without, 1.6)
    o, t = statistics.median(ours) * 1000, statistics.median(theirs) * 1000
    print(f"adb shell cat of 64 MiB: {o:.0f} ms through our server, {t:.0f} ms through Debian's "
          f"adb server (same client and phone): ratio {o / t:.2f} (goal <= 1.0)")
    mib = FILE >> 20
    for verb in ("push", "pull"):
        o = min(files[verb])
        t = min(files["debian_" + verb])
        print(f"adb {verb} of {mib} MiB (best of 2): {o:.2f} s ({mib / o:.0f} MiB/s) with our "
              f"adb.exe, {t:.2f} s ({mib / t:.0f} MiB/s) with Debian's adb: ratio {o / t:.2f}; "
              f"our adb.exe's peak memory {files[verb + '_peak'] / 1024:.1f} MiB")
    if files["version_peak"]:
        print(f"our adb.exe's peak memory for `adb version`: {files['version_peak'] / 1024:.1f} "
              f"MiB (the floor: Wine's own share)")
    else:
        print("our adb.exe's peak memory for `adb version`: not caught (it ended before a sample)")


main()
