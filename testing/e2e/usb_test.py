"""adb.exe over "USB" under Wine: AdbWinApi.dll and AdbWinUsbApi.dll through the
stand-in winusb.dll to the device model (usb_lib.py, usb_sim). No TCP route
exists here: the server port is dead and no phone listens on TCP.

The model is checked against the USB facts by usb_double_test.py; what it
holds about the phone's answers above USB is phone_sim's, which phone_test.py
checks against Debian's adb and @yume-chan/adb."""

import tempfile
import threading
import time
import unittest
import warnings
from pathlib import Path

import harness
import usb_lib
from phone_test import big_text

PREFIX = None
KEY = None


def setUpModule():
    global PREFIX, KEY
    warnings.simplefilter("ignore", ResourceWarning)
    PREFIX = usb_lib.UsbPrefix(Path(tempfile.mkdtemp(prefix="us-usbprefix-")))
    try:
        # The first run makes the user's key; the phones of the other cases know it (A4).
        with usb_lib.usb_sim(PREFIX, ["adb"]) as sim:
            usb_lib.run(PREFIX, sim, harness.WINDOWS_BIN / "adb.exe", ["devices"])
        keys = list((PREFIX.prefix / "drive_c" / "users").glob("*/.android/adbkey.pub"))
        KEY = str(keys[0]) if keys else None
    except BaseException:
        PREFIX.close()  # tearDownModule does not run after a failed setUpModule
        raise


def tearDownModule():
    if PREFIX:
        PREFIX.close()


def sim(nodes, packet=512, allow="always", extra=(), trusted=True, android=11):
    extra = list(extra)
    if trusted and KEY:
        extra += ["--trust-key", KEY]
    return usb_lib.usb_sim(PREFIX, nodes, packet=packet, allow=allow, extra=extra,
                           android=android)


def adb(s, *args, timeout=120):
    return usb_lib.run(PREFIX, s, harness.WINDOWS_BIN / "adb.exe", args, timeout=timeout)


class UsbAdbTest(unittest.TestCase):
    def test_commands_at_each_packet_size(self):
        # Outputs whose WRTE payload (shell v2: 5 + n + 6 bytes) fills whole packets
        # of each size, a 16 KiB one, none at all, and 16 MiB.
        sizes = [0, 53, 501, 1013, 16373, 30000]
        for packet in (64, 512, 1024):
            with self.subTest(packet=packet), sim(["adb"], packet=packet,
                                                  extra=["--big-size", str(16 << 20)]) as s:
                r = adb(s, "devices")
                self.assertEqual(r.stdout, b"List of devices attached\r\nUSBSIM01\tdevice\r\n\r\n")
                self.assertEqual((adb(s, "get-state").stdout, adb(s, "get-serialno").stdout),
                                 (b"device\r\n", b"USBSIM01\r\n"))
                for n in sizes:
                    r = adb(s, "shell", "echo", "-n", "x" * n)
                    self.assertEqual((r.returncode, len(r.stdout)), (0, n), r.stderr)
                r = adb(s, "shell", "exit", "3")
                self.assertEqual(r.returncode, 3)
                r = adb(s, "shell", "cat", "/bigfile")
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout == big_text(16 << 20).encode(), len(r.stdout))
                self.assertEqual(s.status("adb")["drops"], 0)

    def test_disable_and_enable_over_usb(self):
        with sim(["adb"]) as s:
            r = adb(s, "shell", "pm", "disable-user", "com.huawei.android.hwouc")
            self.assertIn(b"new state: disabled-user", r.stdout)
            self.assertEqual(s.package_state(), "disabled-user")
            adb(s, "shell", "pm", "enable", "com.huawei.android.hwouc")
            self.assertEqual(s.package_state(), "enabled")

    def test_phone_without_a_serial_number_is_usable(self):
        with sim(["noserial"]) as s:
            self.assertEqual(adb(s, "get-state").stdout, b"device\r\n")
            self.assertEqual(adb(s, "shell", "echo", "hi").stdout, b"hi\n")

    def test_allow_once_is_asked_again_by_every_command(self):
        # A5/A8: without a server holding the connection, each adb.exe run is a new CNXN, and a
        # key allowed only once is asked for again.
        with sim(["adb"], allow="once", trusted=False) as s:
            for _ in range(2):
                self.assertEqual(adb(s, "shell", "echo", "hi").stdout, b"hi\n")
            self.assertEqual(s.log_text().count("prompt shown"), 2)

    def test_server_keeps_one_connection_per_plug_in(self):
        # A8: our background server holds the phone, so "allow once" lasts until unplug; it
        # notices the unplug and the re-plug by itself.
        port = str(harness.free_port())
        env = {"UPDATESWITCH_ADB_NO_SERVER_START": "0", "ANDROID_ADB_SERVER_PORT": port}
        with sim(["adb"], allow="once", trusted=False) as s:
            def echo_until_answered(word):
                # A phone that is still asking, or still coming back, answers a moment later.
                deadline = time.monotonic() + 30
                while True:
                    r = usb_lib.run(PREFIX, s, harness.WINDOWS_BIN / "adb.exe",
                                    ["shell", "echo", word], env=env)
                    if r.stdout == word.encode() + b"\n" or time.monotonic() > deadline:
                        return r
                    time.sleep(1)

            try:
                # The first command may meet the phone while its prompt is still up.
                echo_until_answered("hi")
                for _ in range(3):
                    r = usb_lib.run(PREFIX, s, harness.WINDOWS_BIN / "adb.exe",
                                    ["shell", "echo", "hi"], env=env)
                    self.assertEqual(r.stdout, b"hi\n", r.stderr)
                self.assertEqual(s.log_text().count("prompt shown"), 1)
                s.command("unplug adb")
                time.sleep(3)
                r = usb_lib.run(PREFIX, s, harness.WINDOWS_BIN / "adb.exe", ["get-state"], env=env)
                self.assertNotEqual(r.stdout, b"device\r\n")
                s.command("replug adb")
                r = echo_until_answered("back")
                self.assertEqual(r.stdout, b"back\n", r.stderr)
                self.assertEqual(s.log_text().count("prompt shown"), 2)  # a new plug-in asks again
            finally:
                usb_lib.run(PREFIX, s, harness.WINDOWS_BIN / "adb.exe", ["kill-server"], env=env)


class UsbFaultTest(unittest.TestCase):
    """Faults a real PC brings; each case failed before its fix."""

    def test_answer_left_by_an_earlier_program_is_not_taken(self):
        # A6/W8: the user taps Allow after `devices` gave up: the phone's CNXN waits on
        # the IN endpoint for the next program, which must not take it as its own.
        with sim(["adb"], allow="manual", trusted=False) as s:
            r = adb(s, "devices")
            self.assertIn(b"USBSIM01\tunauthorized", r.stdout)
            s.command("tap adb always")
            time.sleep(0.3)
            self.assertGreater(s.status("adb")["queued"], 0)
            r = adb(s, "shell", "echo", "hi")
            self.assertEqual((r.returncode, r.stdout), (0, b"hi\n"), r.stderr)

    def test_output_of_a_killed_command_is_not_taken(self):
        # W8: a command killed mid-output leaves WRTE data queued on the phone.
        with sim(["adb"], extra=["--big-size", str(8 << 20)]) as s:
            # Killed while part of a WRTE is still on its way: the rest waits on the phone.
            # The host reads quickly, so the kill may land between two WRTEs; try again then.
            for _ in range(10):
                usb_lib.run_until(PREFIX, s, harness.WINDOWS_BIN / "adb.exe",
                                  ["shell", "cat", "/bigfile"], "adb: -> WRTE")
                time.sleep(1)
                if s.status("adb")["queued"] > 0:
                    break
            self.assertGreater(s.status("adb")["queued"], 0)
            for _ in range(2):
                r = adb(s, "shell", "echo", "hi")
                self.assertEqual((r.returncode, r.stdout), (0, b"hi\n"), r.stderr)

    def test_phone_held_by_another_program(self):
        # W6
        with sim(["adb"]) as s:
            s.command("hold adb")
            r = adb(s, "get-state")
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(b"in use by another program", r.stderr)
            s.command("release adb")
            self.assertEqual(adb(s, "get-state").stdout, b"device\r\n")

    def test_generic_winusb_binding(self):
        # B3: found through the generic class, with or without a GUID of its own.
        for node, serial in (("generic", b"GENERIC01"), ("vendor", b"VENDOR01")):
            with self.subTest(node=node), sim([node]) as s:
                self.assertEqual(adb(s, "get-serialno").stdout, serial + b"\r\n")

    def test_one_device_under_two_guids_is_one_phone(self):
        # B6
        with sim(["twoguids"]) as s:
            self.assertEqual(adb(s, "devices").stdout,
                             b"List of devices attached\r\nTWOGUID1\tdevice\r\n\r\n")
            self.assertEqual(adb(s, "get-state").stdout, b"device\r\n")

    def test_vendor_child_node_and_two_phones(self):
        # B4: an instance path without pid_/mi_; two phones need -s.
        with sim(["huawei", "adb2"]) as s:
            r = adb(s, "devices")
            self.assertIn(b"HWSIM001\tdevice\r\n", r.stdout)
            self.assertIn(b"USBSIM02\tdevice\r\n", r.stdout)
            self.assertIn(b"more than one", adb(s, "get-state").stderr)
            self.assertEqual(adb(s, "-s", "HWSIM001", "get-state").stdout, b"device\r\n")

    def test_driver_that_is_not_winusb(self):
        # B5
        with sim(["otherdriver"]) as s:
            r = adb(s, "get-state")
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(b"driver not supported: install the phone's WinUSB driver", r.stderr)

    def test_other_winusb_devices_are_never_opened(self):
        # Enumeration reads the class from the registry before opening anything.
        with sim(["camera", "adb"]) as s:
            self.assertEqual(adb(s, "get-state").stdout, b"device\r\n")
            self.assertNotIn("usb camera: opened", s.log_text())

    def test_unplug_mid_command_ends_it_at_once(self):
        # W7: every code an unplug brings ends the command as closed, without retries.
        for code in (433, 1167, 22, 31):
            with self.subTest(code=code), sim(["adb"]) as s:
                unplugged = []

                def unplug_once_running():
                    # Pulled out while the command runs on the phone.
                    deadline = time.monotonic() + 60
                    while "adb: open shell" not in s.log_text() and time.monotonic() < deadline:
                        time.sleep(0.05)
                    s.command(f"unplug adb {code}")
                    unplugged.append(time.monotonic())

                watcher = threading.Thread(target=unplug_once_running)
                watcher.start()
                r = adb(s, "shell", "sleep", "30")
                ended = time.monotonic()
                watcher.join()
                self.assertLess(ended - unplugged[0], 5)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(b"closed", r.stderr)
                self.assertEqual(s.log_text().count("opened by handle"), 1)  # no retries
                s.command("replug adb")
                self.assertEqual(adb(s, "get-state").stdout, b"device\r\n")


class UsbFastbootTest(unittest.TestCase):
    """fastboot.exe over the same double, to a phone in fastboot mode (protocol 03)."""

    def fastboot(self, s, *args, timeout=180):
        return usb_lib.run(PREFIX, s, harness.WINDOWS_BIN / "fastboot.exe", args, timeout=timeout)

    def test_devices_getvar_and_a_multi_megabyte_flash(self):
        with tempfile.TemporaryDirectory() as parts, sim(
                ["fastboot", "adb"], extra=["--fastboot-dir", parts]) as s:
            self.assertEqual(self.fastboot(s, "devices").stdout, b"FBSIM001\tfastboot\n")
            r = self.fastboot(s, "getvar", "product")
            self.assertIn(b"product: simdev", r.stdout + r.stderr)
            image = Path(parts) / "in.bin"
            image.write_bytes(bytes(range(256)) * (5 * 4096 + 7))  # 5 MiB and a bit
            r = self.fastboot(s, "flash", "boot", harness.winpath(image))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual((Path(parts) / "boot.img").read_bytes(), image.read_bytes())

    def test_flash_that_stays_silent_for_a_minute(self):
        # G2: the OKAY of a long flash comes when it comes.
        with tempfile.TemporaryDirectory() as parts, sim(
                ["fastboot"], extra=["--fastboot-dir", parts, "--fastboot-silent-ms", "60000"]) as s:
            image = Path(parts) / "in.bin"
            image.write_bytes(b"\x5a" * (1 << 20))
            start = time.monotonic()
            r = self.fastboot(s, "flash", "system", harness.winpath(image), "getvar", "serialno",
                              timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertGreater(time.monotonic() - start, 60)
            self.assertIn(b"serialno: FBSIM001", r.stdout + r.stderr)
            self.assertEqual((Path(parts) / "system.img").read_bytes(), image.read_bytes())

    def test_late_reply_to_a_killed_flash_is_not_the_next_answer(self):
        # W8: the OKAY of a flash whose fastboot.exe was killed waits on the IN endpoint.
        with tempfile.TemporaryDirectory() as parts, sim(
                ["fastboot"], extra=["--fastboot-dir", parts, "--fastboot-silent-ms", "4000"]) as s:
            image = Path(parts) / "in.bin"
            image.write_bytes(b"\x11" * 4096)
            usb_lib.run_until(PREFIX, s, harness.WINDOWS_BIN / "fastboot.exe",
                              ["flash", "cache", harness.winpath(image)], "fastboot <- flash:cache")
            time.sleep(5)
            self.assertGreater(s.status("fastboot")["queued"], 0)
            r = self.fastboot(s, "getvar", "product")
            self.assertIn(b"product: simdev", r.stdout + r.stderr)


class UsbUtilityTest(unittest.TestCase):
    """UpdateSwitch.exe in an empty folder: it writes its own tools, and its adb.exe
    reaches the phone over the double only (no ANDROID_SERIAL, no server)."""

    def test_start_switch_unplug_and_replug(self):
        from app_lib import CHECK_BUTTON, DISABLE_BUTTON, ENABLE_BUTTON, Driver
        from startup_test import BOX_TITLE, PREFIX as TITLE, START_SUFFIX, fresh_folder
        with harness.temp_folder() as parent, sim(["adb"]) as s:
            folder = fresh_folder(parent)
            driver = Driver(env=PREFIX.env({"US_USB_SIM_PORT": str(s.port)}))
            try:
                driver.ok("start", harness.winpath(folder / "UpdateSwitch.exe"),
                          harness.winpath(folder))
                driver.ok("wait-window", 90000, timeout=120)
                self.assertEqual(driver.ok("state")["title"],
                                 TITLE + "USBSIM01\r\n" + START_SUFFIX)

                def click(button, timeout=90000):
                    # Right after a box closes the driver may first meet another of the
                    # program's windows; the main one is back a moment later.
                    for _ in range(50):
                        if driver("click", button).get("ok"):
                            break
                        time.sleep(0.1)
                    box = driver.ok("wait-box", timeout, timeout=timeout / 1000 + 30)
                    driver.ok("press-ok", 5000)
                    return box

                box = click(DISABLE_BUTTON)
                self.assertEqual((box["title"], box["text"]), (BOX_TITLE, "禁用成功"))
                self.assertEqual(s.package_state(), "disabled-user")
                s.command("unplug adb")
                box = click(ENABLE_BUTTON)
                self.assertNotEqual(box["text"], "启用成功")
                self.assertEqual(s.package_state(), "disabled-user")
                s.command("replug adb")
                box = click(ENABLE_BUTTON)
                self.assertEqual(box["text"], "启用成功")
                self.assertEqual(s.package_state(), "enabled")
                driver.ok("click", CHECK_BUTTON)
                self.assertTrue(driver.ok("no-box", 5000)["ok"])
                self.assertTrue(driver.ok("state")["title"].endswith("  设备连接成功！"))
            finally:
                driver.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
