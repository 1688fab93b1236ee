"""Median of `cmd.exe /c adb get-state` against the simulated phone, beside a
do-nothing child started the same way."""

import shutil
import statistics
import sys
import time

import harness

RUNS = 20


def run_ms(folder, command_line, env, expect):
    begun = time.perf_counter()
    r = harness.cmd_c(command_line, folder, env)
    took = (time.perf_counter() - begun) * 1000
    if r.stdout != expect:
        raise RuntimeError(f"{command_line}: unexpected output {r.stdout!r} {r.stderr!r}")
    return took


def medians_ms(folder, env):
    """The two commands take turns, so that a machine busy for a while slows both alike."""
    adb, floor = [], []
    for i in range(RUNS + 1):  # the first round warms caches and is not counted
        a = run_ms(folder, "adb get-state", env, b"device\r\n")
        f = run_ms(folder, "nothing", env, b"")
        if i > 0:
            adb.append(a)
            floor.append(f)
    return statistics.median(adb), statistics.median(floor)


def main():
    with harness.phone() as phone, harness.temp_folder("us-bench-adb-") as folder:
        for name in ("adb.exe", "AdbWinApi.dll", "AdbWinUsbApi.dll"):
            shutil.copy(harness.WINDOWS_BIN / name, folder)
        # The stand-in prints nothing when no reply is set: a do-nothing child.
        shutil.copy(harness.WINDOWS_TEST_BIN / "stand_in_adb.exe", folder / "nothing.exe")
        env = {"ANDROID_SERIAL": phone.serial, "USERPROFILE": harness.winpath(folder)}
        adb, floor = medians_ms(folder, env)
    print(f"Wine build measured: {sys.argv[1]}; median of {RUNS} runs each")
    print(f"cmd.exe /c adb get-state: {adb:.0f} ms; cmd.exe /c of a do-nothing exe: {floor:.0f} ms; "
          f"ratio {adb / floor:.2f} (goal <= 1.2)")


main()
