"""The whole road with our own tools: UpdateSwitch.exe in an empty folder
writes its four carried files, and its own adb.exe then reaches the
simulated phone (ANDROID_SERIAL=127.0.0.1:PORT in the inherited
environment) for the start-up check and both switches."""

import contextlib
import os
import shutil
import subprocess
import time
import unittest
from pathlib import Path

import harness
from app_lib import CHECK_BUTTON, DISABLE_BUTTON, ENABLE_BUTTON, Driver

TOOLS = ["adb.exe", "AdbWinApi.dll", "AdbWinUsbApi.dll", "fastboot.exe"]
BOX_TITLE = "信息："
START_FAILURE = "连接失败！请检查是否开启USB调试  或 数据线损坏 "
PREFIX = "设备序列号："
START_SUFFIX = "        设备连接成功！"
PACKAGE = "com.huawei.android.hwouc"


def built(name):
    return (harness.WINDOWS_BIN / name).read_bytes()


@contextlib.contextmanager
def started(folder, serial, **env):
    """UpdateSwitch.exe of `folder` started by the driver, with the phone's serial
    in the environment and a private adb key folder."""
    home = Path(folder).parent / (Path(folder).name + "-home")
    home.mkdir(exist_ok=True)
    extra = {"ANDROID_SERIAL": serial, "USERPROFILE": harness.winpath(home), **env}
    driver = Driver(env=extra)
    try:
        driver.ok("start", harness.winpath(Path(folder) / "UpdateSwitch.exe"), harness.winpath(folder))
        yield driver
    finally:
        driver.close()


def fresh_folder(parent):
    folder = Path(parent) / "run"
    folder.mkdir()
    shutil.copy(harness.WINDOWS_BIN / "UpdateSwitch.exe", folder)
    return folder


def stamps(folder):
    return {n: os.stat(folder / n).st_mtime_ns for n in TOOLS if (folder / n).exists()}


@contextlib.contextmanager
def small_mount(size_bytes=None, read_only=False):
    """A tmpfs of limited size (or read-only) holding a copy of UpdateSwitch.exe."""
    with harness.temp_folder("us-mnt-") as parent:
        mnt = parent / "run"
        mnt.mkdir()
        exe = harness.WINDOWS_BIN / "UpdateSwitch.exe"
        size = size_bytes or exe.stat().st_size + (1 << 20)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mnt)],
                          capture_output=True).returncode != 0:
            raise unittest.SkipTest("cannot mount a tmpfs here (needs root)")
        try:
            shutil.copy(exe, mnt)
            if read_only:
                subprocess.run(["mount", "-o", "remount,ro", str(mnt)], check=True)
            yield mnt
        finally:
            for _ in range(50):
                if subprocess.run(["umount", str(mnt)], capture_output=True).returncode == 0:
                    break
                time.sleep(0.1)


class Deployment(unittest.TestCase):
    def test_first_start_writes_the_four_files_in_order_and_a_second_start_none(self):
        with harness.phone() as phone, harness.temp_folder() as parent:
            folder = fresh_folder(parent)
            with started(folder, phone.serial) as d:
                d.ok("wait-window", 60000)
                self.assertEqual(d.ok("state")["title"],
                                 PREFIX + phone.serial + "\r\n" + START_SUFFIX)
            for name in TOOLS:
                self.assertEqual((folder / name).read_bytes(), built(name), name)
            first = stamps(folder)
            order = sorted(TOOLS, key=lambda n: first[n])
            self.assertEqual(order, TOOLS)

            with started(folder, phone.serial) as d:
                d.ok("wait-window", 60000)
            self.assertEqual(stamps(folder), first)

    def test_only_missing_files_are_written_and_any_entry_counts(self):
        with harness.phone() as phone, harness.temp_folder() as parent:
            folder = fresh_folder(parent)
            for name in TOOLS[:2] + TOOLS[3:]:
                shutil.copy(harness.WINDOWS_BIN / name, folder / name)
            before = stamps(folder)
            time.sleep(0.05)
            with started(folder, phone.serial) as d:
                d.ok("wait-window", 60000)
            after = stamps(folder)
            self.assertEqual({n: after[n] for n in before}, before)
            self.assertEqual((folder / "AdbWinUsbApi.dll").read_bytes(), built("AdbWinUsbApi.dll"))

        with harness.phone() as phone, harness.temp_folder() as parent:
            folder = fresh_folder(parent)
            (folder / "adb.exe").mkdir()
            (folder / "FASTBOOT.EXE").write_bytes(b"")
            with started(folder, phone.serial) as d:
                box = d.ok("wait-box", 60000)  # a directory named adb.exe cannot run
                self.assertEqual(box["text"], START_FAILURE)
                d.ok("press-ok", 5000)
            self.assertTrue((folder / "adb.exe").is_dir())
            # An empty file is what an interrupted write leaves: it is written again, under
            # whichever case the name had.
            fastboot = [p for p in folder.iterdir() if p.name.lower() == "fastboot.exe"]
            self.assertEqual(len(fastboot), 1)
            self.assertEqual(fastboot[0].read_bytes(), built("fastboot.exe"))
            self.assertTrue((folder / "AdbWinApi.dll").exists())

    def test_read_only_folder_gives_only_the_connection_message(self):
        with harness.phone() as phone, small_mount(read_only=True) as folder:
            with started(folder, phone.serial) as d:
                box = d.ok("wait-box", 60000)
                self.assertEqual((box["title"], box["text"]), (BOX_TITLE, START_FAILURE))
                d.ok("press-ok", 5000)
                self.assertTrue(d.ok("no-box", 500)["ok"])
                d.ok("wait-window", 10000)
            self.assertEqual(stamps(folder), {})

    def test_a_write_that_fails_part_way_leaves_no_file(self):
        exe = harness.WINDOWS_BIN / "UpdateSwitch.exe"
        # Room for the program and part of adb.exe, not for all of it.
        room = exe.stat().st_size + (harness.WINDOWS_BIN / "adb.exe").stat().st_size // 2
        with harness.phone() as phone, small_mount(size_bytes=room) as folder:
            with started(folder, phone.serial) as d:
                d.ok("wait-box", 60000)
                d.ok("press-ok", 5000)
            for name in TOOLS:
                if (folder / name).exists():
                    self.assertEqual((folder / name).read_bytes(), built(name), name)
            self.assertFalse((folder / "adb.exe").exists())
            self.assertEqual([p.name for p in folder.iterdir() if p.name.endswith(".part")], [])


class WholeRoad(unittest.TestCase):
    def test_switch_off_and_on_again(self):
        with harness.phone() as phone, harness.temp_folder() as parent:
            folder = fresh_folder(parent)
            with started(folder, phone.serial) as d:
                d.ok("wait-window", 60000)
                self.assertEqual(phone.package_state(), "enabled")
                for button, text, state in ((DISABLE_BUTTON, "禁用成功", "disabled-user"),
                                            (ENABLE_BUTTON, "启用成功", "enabled")):
                    d.ok("click", button)
                    box = d.ok("wait-box", 60000)
                    self.assertEqual((box["title"], box["text"]), (BOX_TITLE, text))
                    self.assertEqual(phone.package_state(), state)
                    d.ok("press-ok", 5000)
                d.ok("click", CHECK_BUTTON)
                self.assertTrue(d.ok("no-box", 3000)["ok"])
                self.assertTrue(d.ok("state")["title"].endswith("  设备连接成功！"))

    def test_unknown_package_fails_to_enable(self):
        with harness.phone("--no-package") as phone, harness.temp_folder() as parent:
            folder = fresh_folder(parent)
            with started(folder, phone.serial) as d:
                d.ok("wait-window", 60000)
                d.ok("click", ENABLE_BUTTON)
                box = d.ok("wait-box", 60000)
                self.assertEqual(box["text"], "启用失败")

    def test_unusable_phones_give_the_start_up_message_in_bounded_time(self):
        cases = [("unauthorized", ["--mode", "unauthorized"]), ("offline", ["--mode", "offline"]),
                 ("no phone", None)]
        for name, args in cases:
            with self.subTest(name), harness.temp_folder() as parent:
                folder = fresh_folder(parent)
                with contextlib.ExitStack() as stack:
                    if args is None:
                        serial = f"127.0.0.1:{harness.free_port()}"  # nothing listens there
                    else:
                        serial = stack.enter_context(harness.phone(*args)).serial
                    begun = time.monotonic()
                    with started(folder, serial) as d:
                        box = d.ok("wait-box", 90000, timeout=120)
                        self.assertEqual(box["text"], START_FAILURE)
                        self.assertLess(time.monotonic() - begun, 90)
                        d.ok("press-ok", 5000)
                        d.ok("wait-window", 10000)
                        self.assertEqual(d.ok("state")["title"], "")


if __name__ == "__main__":
    unittest.main()
