"""Start-up and click timings of UpdateSwitch.exe, with our adb and with a
do-nothing child in its place; the size of the shipped exe."""

import shutil
import statistics
import sys
import time
from pathlib import Path

import harness
from app_lib import DISABLE_BUTTON, Driver, set_reply

RUNS = 10
TOOLS = ["adb.exe", "AdbWinApi.dll", "AdbWinUsbApi.dll", "fastboot.exe"]


def prepare(folder, real):
    shutil.copy(harness.WINDOWS_BIN / "UpdateSwitch.exe", folder)
    for name in TOOLS:  # present already: start-up measures the check, not the first write
        shutil.copy(harness.WINDOWS_BIN / name, folder)
    if not real:
        shutil.copy(harness.WINDOWS_TEST_BIN / "stand_in_adb.exe", folder / "adb.exe")
        set_reply(folder, "get-state", b"device\r\n")
        set_reply(folder, "get-serialno", b"127.0.0.1:1\r\n")
        set_reply(folder, "shell pm disable-user com.huawei.android.hwouc",
                  b"Package com.huawei.android.hwouc new state: disabled-user\r\n")


def start_up(driver, folder):
    """Seconds from starting the utility in `folder` to its visible window with the
    simulated phone's serial in the title."""
    begun = time.perf_counter()
    driver.ok("start", harness.winpath(folder / "UpdateSwitch.exe"), harness.winpath(folder))
    driver.ok("wait-window", 60000)
    took = time.perf_counter() - begun
    if "127.0.0.1:" not in driver.ok("state")["title"]:
        raise RuntimeError("no serial in the title")
    return took


def measure(folder, env):
    """Seconds from start to a visible window with its title, and from a
    click on the disable button to its message box."""
    driver = Driver(env=env)
    try:
        started = start_up(driver, folder)
        begun = time.perf_counter()
        driver.ok("click", DISABLE_BUTTON)
        driver.ok("wait-box", 60000)
        click = time.perf_counter() - begun
        driver.ok("press-ok", 5000)
        return started, click
    finally:
        driver.close()


def series(real, phone, home):
    env = {"ANDROID_SERIAL": phone.serial, "USERPROFILE": harness.winpath(home)}
    with harness.temp_folder("us-bench-") as folder:
        prepare(folder, real)
        measure(folder, env)  # warm-up: caches, the adb key
        return [measure(folder, env) for _ in range(RUNS)]


def main():
    shipped = Path(sys.argv[1])
    with harness.phone() as phone, harness.temp_folder("us-bench-home-") as home:
        ours = series(True, phone, home)
        floor = series(False, phone, home)
    med = lambda xs: statistics.median(xs) * 1000
    s_ours, s_floor = med([a for a, _ in ours]), med([a for a, _ in floor])
    c_ours, c_floor = med([b for _, b in ours]), med([b for _, b in floor])
    print(f"Wine build measured: {sys.argv[2]}; median of {RUNS} runs each")
    print(f"start-up to visible window with title: {s_ours:.0f} ms with our adb, "
          f"{s_floor:.0f} ms with a do-nothing child, ratio {s_ours / s_floor:.2f} (goal <= 1.3)")
    print(f"click on disable to its message box:   {c_ours:.0f} ms with our adb, "
          f"{c_floor:.0f} ms with a do-nothing child, ratio {c_ours / c_floor:.2f}")
    size = shipped.stat().st_size
    tools = sum((shipped.parent / n).stat().st_size for n in TOOLS)
    print(f"UpdateSwitch.exe (32-bit, tools included): {size} bytes (goal <= 1000000); "
          f"the four tools alone: {tools} bytes")


if __name__ == "__main__":
    main()
