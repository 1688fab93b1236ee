"""fastboot over TCP: the simulated phone's bootloader checked with Debian's real
fastboot (and a few raw exchanges), then our fastboot.exe under Wine against the
same bootloader."""

import contextlib
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest
import warnings
from pathlib import Path

import harness

SERIAL = "FBSIM123"
MAX_DOWNLOAD = 0x04000000


def setUpModule():
    # harness.phone() leaves the simulator's pipes to the garbage collector.
    warnings.simplefilter("ignore", ResourceWarning)


class BootloaderCase(unittest.TestCase):
    """One simulated phone serving fastboot for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        cls.phone = cls.stack.enter_context(
            harness.phone("--serial", SERIAL, adb=False, fastboot=True))
        cls.parts = Path(cls.phone.state_file).parent / "partitions"
        cls.files = cls.stack.enter_context(harness.temp_folder("us-fb-files-"))

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def image(self, name):
        return self.parts / (name + ".img")

    def events(self):
        path = self.parts / "events.log"
        return path.read_text().splitlines() if path.exists() else []

    def make_file(self, name, size):
        path = self.files / name
        path.write_bytes(os.urandom(size))
        return path


class DebianFastbootTest(BootloaderCase):
    """Debian's fastboot retries forever when nothing answers, so every run is
    under `timeout`."""

    def fastboot(self, *args):
        with harness.temp_folder("us-fbhome-") as home:
            r = subprocess.run(["timeout", "30", "fastboot", "-s",
                                f"tcp:127.0.0.1:{self.phone.fastboot_port}", *args],
                               env={**os.environ, "HOME": str(home)}, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 124, f"fastboot {args} timed out: {r.stderr}")
        return r

    def test_getvar(self):
        for name, value in [("version", "0.4"), ("product", "simphone"), ("serialno", SERIAL),
                            ("max-download-size", "0x4000000"),
                            ("partition-type:userdata", "f2fs"),
                            ("partition-size:misc", "0x100000"), ("is-userspace", "no")]:
            with self.subTest(name=name):
                r = self.fastboot("getvar", name)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stderr.startswith(f"{name}: {value}\nFinished. Total time: "),
                                r.stderr)
        r = self.fastboot("getvar", "nosuchvar")
        self.assertIn("FAILED (remote: 'GetVar Variable Not found')", r.stderr)

    def test_getvar_all(self):
        r = self.fastboot("getvar", "all")
        self.assertEqual(r.returncode, 0, r.stderr)
        for line in ["(bootloader) version:0.4", f"(bootloader) serialno:{SERIAL}",
                     "(bootloader) max-download-size:0x4000000",
                     "(bootloader) partition-type:boot:raw",
                     "(bootloader) partition-size:boot:0x4000000"]:
            self.assertIn(line + "\n", r.stderr)
        self.assertIn("all: \nFinished. Total time: ", r.stderr)

    def test_flash_erase_reboot_oem(self):
        data = self.make_file("debian-boot.img", 300_001)
        r = self.fastboot("flash", "boot", str(data))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Sending 'boot' (292 KB)", r.stderr)
        self.assertIn("(bootloader) writing boot", r.stderr)
        self.assertEqual(self.image("boot").read_bytes(), data.read_bytes())

        r = self.fastboot("erase", "boot")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.image("boot").read_bytes(), b"")

        r = self.fastboot("flash", "nopart", str(data))
        self.assertEqual(r.returncode, 1)
        self.assertIn("FAILED (remote: 'partition does not exist')", r.stderr)

        r = self.fastboot("oem", "device-info")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("(bootloader) Device unlocked: true\n", r.stderr)

        before = len(self.events())
        for args in [("reboot",), ("reboot-bootloader",)]:
            r = self.fastboot(*args)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.events()[before:], ["reboot", "reboot bootloader"])


class RawBootloaderTest(BootloaderCase):
    """Exchanges Debian's fastboot never makes: over-size downloads, unknown
    commands, data split over many frames, a wrong handshake."""

    def connect(self, hello=b"FB01"):
        s = socket.create_connection(("127.0.0.1", self.phone.fastboot_port), timeout=10)
        s.sendall(hello)
        return s

    @staticmethod
    def recv_exact(s, n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                raise ConnectionError(f"closed after {data!r}")
            data += chunk
        return data

    def send(self, s, payload):
        s.sendall(len(payload).to_bytes(8, "big") + payload)

    def reply(self, s):
        return self.recv_exact(s, int.from_bytes(self.recv_exact(s, 8), "big"))

    def test_replies(self):
        with self.connect() as s:
            self.assertEqual(self.recv_exact(s, 4), b"FB01")
            for command, answer in [
                (b"download:%08x" % (MAX_DOWNLOAD + 1), b"FAILdata too large"),
                (b"download:xyz", b"FAILbad download size"),
                (b"frobnicate", b"FAILunknown command"),
                (b"flash:../../etc/passwd", b"FAILpartition does not exist"),
                (b"getvar:serialno", b"OKAY" + SERIAL.encode()),
            ]:
                with self.subTest(command=command):
                    self.send(s, command)
                    self.assertTrue(self.reply(s).startswith(answer))
            # Data in three frames of different sizes, then flashed.
            data = os.urandom(10_000)
            self.send(s, b"download:%08x" % len(data))
            self.assertEqual(self.reply(s), b"DATA%08x" % len(data))
            for piece in (data[:1], data[1:7000], data[7000:]):
                self.send(s, piece)
            self.assertEqual(self.reply(s), b"OKAY")
            self.send(s, b"flash:misc")
            self.assertEqual(self.reply(s), b"INFOwriting misc")
            self.assertEqual(self.reply(s), b"OKAY")
        self.assertEqual(self.image("misc").read_bytes(), data)

    def test_wrong_handshake_is_dropped(self):
        with self.connect(b"XX01") as s:
            self.assertEqual(s.recv(16), b"")


@contextlib.contextmanager
def fake_device(answer):
    """A TCP listener that accepts and then answers the handshake with `answer`
    (None: says nothing at all)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.2)
    stop = threading.Event()
    held = []

    def serve():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            held.append(conn)
            if answer is not None:
                conn.sendall(answer)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield listener.getsockname()[1]
    finally:
        stop.set()
        thread.join()
        for conn in held:
            conn.close()
        listener.close()


class OurFastbootTest(BootloaderCase):
    """fastboot.exe under Wine against the simulated bootloader."""

    EXE = harness.WINDOWS_BIN / "fastboot.exe"

    def run_exe(self, *args, exe=None, wait=None, serial=True):
        env = {"FASTBOOT_WAIT_SECONDS": str(wait)} if wait is not None else None
        target = ["-s", f"tcp:127.0.0.1:{self.phone.fastboot_port}"] if serial else []
        r = harness.run_wine(exe or self.EXE, [*target, *args], env=env, timeout=90)
        return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")

    def test_version_help_and_devices(self):
        code, out, err = self.run_exe("--version", serial=False)
        self.assertEqual((code, out, err), (0, "fastboot version 1.0.0\n", ""))
        code, out, _ = self.run_exe("help", serial=False)
        self.assertEqual(code, 0)
        self.assertIn("waits up to 30 seconds", out)
        self.assertIn("sparse images are not supported", out)
        # No USB under Wine, with our AdbWinApi.dll beside it and without any DLL.
        lone = self.files / "lone"
        lone.mkdir()
        shutil.copy(self.EXE, lone)
        for exe in (self.EXE, lone / "fastboot.exe"):
            with self.subTest(exe=str(exe)):
                self.assertEqual(self.run_exe("devices", exe=exe, serial=False), (0, "", ""))
                self.assertEqual(self.run_exe("devices", "-l", exe=exe, serial=False),
                                 (0, "", ""))

    def test_getvar(self):
        code, out, err = self.run_exe("getvar", "product")
        self.assertEqual((code, out), (0, ""), err)
        self.assertRegex(err, r"^product: simphone\nFinished\. Total time: \d+\.\d{3}s\n$")

        code, _, err = self.run_exe("getvar", "all")
        self.assertEqual(code, 0, err)
        for line in [f"(bootloader) serialno:{SERIAL}", "(bootloader) is-userspace:no",
                     "(bootloader) partition-type:userdata:f2fs"]:
            self.assertIn(line + "\n", err)

    def test_flash_erase_oem_reboot(self):
        # A name outside ASCII, with a space: the path must survive UTF-8 inside and W calls.
        data = self.make_file("镜像 boot.img", 3 * 1024 * 1024 + 17)
        code, _, err = self.run_exe("flash", "boot", harness.winpath(data))
        self.assertEqual(code, 0, err)
        self.assertIn("Sending 'boot' (3072 KB)   OKAY [", err)
        self.assertIn("Writing 'boot'   (bootloader) writing boot\nOKAY [", err)
        self.assertIn("Finished. Total time: ", err)
        self.assertEqual(self.image("boot").read_bytes(), data.read_bytes())

        code, _, err = self.run_exe("erase", "boot")
        self.assertEqual(code, 0, err)
        self.assertEqual(self.image("boot").read_bytes(), b"")

        code, _, err = self.run_exe("oem", "device-info")
        self.assertEqual(code, 0, err)
        self.assertIn("(bootloader) Device unlocked: true\n", err)

        before = len(self.events())
        small = self.make_file("recovery.img", 4096)
        # Several commands in one run, ending with a reboot.
        code, _, err = self.run_exe("flash", "recovery", harness.winpath(small), "reboot",
                                    "bootloader")
        self.assertEqual(code, 0, err)
        self.assertEqual(self.image("recovery").read_bytes(), small.read_bytes())
        for args in [("reboot",), ("continue",)]:
            code, _, err = self.run_exe(*args)
            self.assertEqual(code, 0, err)
        self.assertEqual(self.events()[before:], ["reboot bootloader", "reboot", "continue"])

    def test_errors(self):
        good = self.make_file("good.img", 1000)
        big = self.files / "big.img"
        with open(big, "wb") as f:
            f.truncate(MAX_DOWNLOAD + 1)  # sparse on disk; fastboot.exe must not send it
        self.parts.mkdir(exist_ok=True)  # the phone may not have made it yet
        self.image("cache").write_bytes(b"untouched")
        missing = harness.winpath(self.files / "缺少的 boot.img")
        cases = [
            (("flash", "nopart", harness.winpath(good)),
             "Writing 'nopart'   FAILED (remote: 'partition does not exist')\n"
             "fastboot: error: Command failed\n"),
            (("oem", "frob"), "FAILED (remote: 'unknown oem command')\n"),
            (("getvar", "nosuchvar"), "FAILED (remote: 'GetVar Variable Not found')\n"),
            (("flash", "cache", missing),
             f"fastboot: error: cannot read '{missing}': no such file\n"),
            (("flash", "cache", harness.winpath(self.files)), "it is a folder, not a file"),
            (("flash", "cache", harness.winpath(big)),
             f"is {MAX_DOWNLOAD + 1} bytes, more than the device accepts in one download "
             f"(max-download-size {MAX_DOWNLOAD} bytes); splitting it into sparse images is "
             "not supported"),
            (("frobnicate",), "fastboot: error: unknown command 'frobnicate'"),
            (("flash", "cache"), "'flash' needs a PARTITION and a FILE"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = self.run_exe(*args)
                self.assertEqual((code, out), (1, ""), err)
                self.assertIn(message, err)
                self.assertNotIn("Finished", err)
        self.assertEqual(self.image("cache").read_bytes(), b"untouched")

    def test_no_device_ends_in_bounded_time(self):
        closed = harness.free_port()
        with fake_device(None) as silent, fake_device(b"XX01") as wrong:
            cases = [  # (port, FASTBOOT_WAIT_SECONDS, message, most seconds it may take)
                (closed, 2, "nothing answered at tcp:127.0.0.1:%d (cannot connect: "
                            "connection refused)", 20),
                (silent, 2, "nothing answered at tcp:127.0.0.1:%d (no handshake answer from "
                            "the device within 2 s)", 20),
                (wrong, 30, "Unrecognized initialization message. Target may not support TCP "
                            "fastboot", 15),  # no retries: a wrong answer will not get better
            ]
            for port, wait, message, limit in cases:
                with self.subTest(message=message):
                    started = time.monotonic()
                    r = harness.run_wine(self.EXE, ["-s", f"tcp:127.0.0.1:{port}", "getvar",
                                                    "product"],
                                         env={"FASTBOOT_WAIT_SECONDS": str(wait)}, timeout=90)
                    elapsed = time.monotonic() - started
                    err = r.stderr.decode("utf-8")
                    self.assertEqual(r.returncode, 1, err)
                    self.assertIn(message.replace("%d", str(port)), err)
                    self.assertLess(elapsed, limit, err)


class UsbFastbootTest(BootloaderCase):
    """fastboot.exe's USB transport, through a stand-in AdbWinApi.dll (test-bin/fake-usb)
    that carries each bulk transfer to the simulated bootloader. fastboot.exe and the DLL sit
    in a folder of their own, and Wine runs them from another one."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = cls.files / "usb-tools"
        cls.folder.mkdir()
        shutil.copy(OurFastbootTest.EXE, cls.folder)
        shutil.copy(harness.WINDOWS_TEST_BIN / "fake-usb" / "AdbWinApi.dll", cls.folder)

    def run_exe(self, *args, devices, **env):
        port = self.phone.fastboot_port
        entries = ";".join(f"{kind}:{serial}:{port}" for kind, serial in devices)
        r = harness.run_wine(self.folder / "fastboot.exe", list(args), cwd=self.files,
                             env={"FAKE_USB_DEVICES": entries, **env}, timeout=90)
        return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")

    def test_devices_lists_only_fastboot_interfaces(self):
        devices = [("fastboot", "FBUSB001"), ("adb", "ADBUSB01"), ("fastboot", "")]
        code, out, err = self.run_exe("devices", devices=devices)
        self.assertEqual((code, out), (0, "FBUSB001\tfastboot\n????????????\tfastboot\n"), err)
        code, out, err = self.run_exe("devices", "-l", devices=devices)
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"^FBUSB001 {15}fastboot \\\\\?\\usb#vid_18d1&pid_4ee0&mi_00#"
                              r"FBUSB001#\{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b\}\n"
                              r"\?{12} {11}fastboot \\\\\?\\usb#[^\n]*#noserial#[^\n]*\n$")

    def test_choosing_a_device(self):
        two = [("fastboot", "FBUSB001"), ("fastboot", "FBUSB002")]
        cases = [  # (devices, arguments, exit code, stderr must contain)
            ([("adb", "ADBUSB01"), ("fastboot", "FBUSB001")], ("getvar", "product"), 0,
             "product: simphone\n"),
            (two, ("-s", "FBUSB002", "getvar", "serialno"), 0, f"serialno: {SERIAL}\n"),
            (two, ("getvar", "product"), 1,
             "fastboot: error: more than one device; choose one with -s SERIAL\n"),
            (two, ("-s", "NOSUCH", "getvar", "product"), 1,
             "< waiting for NOSUCH >\n"
             "fastboot: error: no device in fastboot mode found within 1 s\n"),
            ([("adb", "ADBUSB01")], ("getvar", "product"), 1,
             "no device in fastboot mode found within 1 s"),
        ]
        for devices, args, code, message in cases:
            with self.subTest(args=args, devices=devices):
                got, out, err = self.run_exe(*args, devices=devices, FASTBOOT_WAIT_SECONDS="1")
                self.assertEqual((got, out), (code, ""), err)
                self.assertIn(message, err)

    def test_flash_in_chunks_of_at_most_one_mib(self):
        data = self.make_file("usb-boot.img", 3 * 1024 * 1024 + 17)
        log = self.files / "usb-writes.log"
        code, _, err = self.run_exe("flash", "boot", harness.winpath(data),
                                    devices=[("fastboot", "FBUSB001")],
                                    FAKE_USB_LOG=harness.winpath(log))
        self.assertEqual(code, 0, err)
        self.assertEqual(self.image("boot").read_bytes(), data.read_bytes())
        writes = [int(line.split()[1]) for line in log.read_text().splitlines()]
        runs = [writes[i:i + 4] for i in range(len(writes))]
        self.assertIn([1 << 20, 1 << 20, 1 << 20, 17], runs)
        self.assertLessEqual(max(writes), 1 << 20)


if __name__ == "__main__":
    unittest.main(verbosity=2)
