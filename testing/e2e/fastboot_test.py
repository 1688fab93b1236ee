"""fastboot over TCP: the simulated phone's bootloader checked with Debian's real
fastboot (and a few raw exchanges), then our fastboot.exe under Wine against the
same bootloader."""

import contextlib
import os
import shutil
import socket
import struct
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
        self.assertIn("waits for the device until it appears", out)
        self.assertIn("is sent in sparse parts", out)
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
        empty = self.files / "empty.img"
        empty.write_bytes(b"")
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
            (("boot", harness.winpath(big)),
             f"is {MAX_DOWNLOAD + 1} bytes, more than the device accepts in one download "
             f"({MAX_DOWNLOAD} bytes)"),
            (("flash", "cache", harness.winpath(empty)),
             f"fastboot: error: '{harness.winpath(empty)}' is empty (0 bytes); nothing was sent\n"),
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


def sparse_file(block_size, total_blocks, chunks):
    """An Android sparse image: chunks are (type, blocks, data) with types 0xCAC1 RAW,
    0xCAC2 FILL, 0xCAC3 DONT_CARE, 0xCAC4 CRC32 (little-endian headers of 28 and 12 bytes)."""
    out = struct.pack("<IHHHHIIII", 0xED26FF3A, 1, 0, 28, 12, block_size, total_blocks,
                      len(chunks), 0)
    for kind, blocks, data in chunks:
        out += struct.pack("<HHII", kind, 0, blocks, 12 + len(data)) + data
    return out


class DebianAndOursAgreeTest(BootloaderCase):
    """The same command lines through Debian's fastboot and through fastboot.exe under Wine
    must leave the same bytes in the simulated bootloader's partitions."""

    EXE = OurFastbootTest.EXE

    def setUp(self):
        self.parts.mkdir(exist_ok=True)
        self.conf = self.parts / "bootloader.conf"

    def tearDown(self):
        self.conf.unlink(missing_ok=True)

    def configure(self, **settings):
        self.conf.write_text("".join(f"{k.replace('_', '-')} {v}\n" for k, v in settings.items()))

    def debian(self, *args):
        r = DebianFastbootTest.fastboot(self, *[str(a) for a in args])
        return r.returncode, r.stderr

    def ours(self, *args):
        args = [harness.winpath(a) if isinstance(a, Path) else a for a in args]
        code, _, err = OurFastbootTest.run_exe(self, *args)
        return code, err

    def both(self, args, before, check):
        """Runs `args` with each tool: `before()` resets the partitions, `check(tool, code,
        stderr)` looks at the result."""
        for name, tool in (("debian", self.debian), ("ours", self.ours)):
            with self.subTest(tool=name, args=[str(a) for a in args]):
                before()
                code, err = tool(*args)
                check(name, code, err)

    def fill(self, **images):
        for name, data in images.items():
            self.image(name).write_bytes(data)

    def test_large_images_are_sent_in_sparse_parts(self):
        self.configure(max_download_size=1 << 20)
        mib = 1 << 20
        # Random data, zeros, a repeated 4-byte pattern, more random data: whole blocks, as
        # Debian's fastboot needs to cut an image correctly.
        plain = self.files / "system-plain.img"
        plain.write_bytes(os.urandom(mib) + bytes(mib) + b"\xab\xcd\xef\x01" * (mib // 4) +
                          os.urandom(8192))
        raw = os.urandom(3 * 4096)
        sparse = self.files / "vendor-sparse.img"
        sparse.write_bytes(sparse_file(4096, 600, [
            (0xCAC3, 10, b""), (0xCAC1, 3, raw), (0xCAC2, 300, b"\x11\x22\x33\x44"),
            (0xCAC4, 0, b"\0\0\0\0"), (0xCAC3, 87, b""), (0xCAC2, 200, bytes(4))]))
        old = os.urandom(700 * 4096)  # what the partition held, longer than the images
        vendor = bytearray(old[:600 * 4096])
        vendor[10 * 4096:13 * 4096] = raw
        vendor[13 * 4096:313 * 4096] = b"\x11\x22\x33\x44" * (300 * 1024)
        vendor[400 * 4096:] = bytes(200 * 4096)
        for args, part, expected, cut in [
            (("flash", "system", plain), "system", plain.read_bytes(), True),
            (("-S", "256K", "flash", "system", plain), "system", plain.read_bytes(), True),
            (("flash", "vendor", sparse), "vendor", bytes(vendor), False),  # sent as it is
            (("-S", "8K", "flash", "vendor", sparse), "vendor", bytes(vendor), True),
        ]:
            def check(tool, code, err, part=part, expected=expected, cut=cut):
                self.assertEqual(code, 0, err)
                self.assertRegex(err, rf"Sending sparse '{part}' 1/\d+ " if cut
                                 else rf"Sending '{part}' \(12 KB\)")
                got = self.image(part).read_bytes()
                self.assertEqual(len(got), len(expected))
                self.assertTrue(got == expected, f"{tool}: {part} differs")
            self.both(args, lambda part=part: self.fill(**{part: old}), check)

    def test_slots(self):
        self.configure(slot_count=2)
        data = self.make_file("slot-boot.img", 10_000)
        cases = [  # arguments, the images that must hold the data afterwards
            (("flash", "boot", data), ["boot_a"]),
            (("--slot", "b", "flash", "boot", data), ["boot_b"]),
            (("--slot", "all", "flash", "boot", data), ["boot_a", "boot_b"]),
            (("--slot", "other", "flash", "boot", data), ["boot_b"]),
            (("set_active", "b", "flash", "boot", data, "set_active", "a"), ["boot_b"]),
            (("--slot", "a", "erase", "boot"), []),
        ]
        for args, written in cases:
            def check(tool, code, err, written=written):
                self.assertEqual(code, 0, err)
                for name in ("boot_a", "boot_b"):
                    expected = data.read_bytes() if name in written else b"old " + name.encode()
                    if args[-2:] == ("erase", "boot") and name == "boot_a":
                        expected = b""
                    self.assertEqual(self.image(name).read_bytes(), expected, f"{tool}: {name}")
            self.both(args, lambda: self.fill(boot_a=b"old boot_a", boot_b=b"old boot_b"), check)
        def refused(tool, code, err):
            self.assertEqual(code, 1, err)
            self.assertIn("Slot c does not exist. supported slots are:\na\nb\n", err)
        self.both(("--slot", "c", "flash", "boot", data), lambda: None, refused)

    def test_wipe_erases_userdata_cache_and_metadata(self):
        self.configure(fs_type="raw")  # Debian's fastboot would format ext4 and f2fs
        kept = os.urandom(5000)
        def before():
            self.fill(userdata=b"photos", cache=b"cache", metadata=b"keys", misc=kept)
        def check(tool, code, err):
            self.assertEqual(code, 0, err)
            for name in ("userdata", "cache", "metadata"):
                self.assertEqual(self.image(name).read_bytes(), b"", f"{tool}: {name}")
                self.assertIn(f"Erasing '{name}'", err)
            self.assertEqual(self.image("misc").read_bytes(), kept)
            self.assertEqual(err.count("Erase successful, but not automatically formatting."), 3)
        self.both(("-w",), before, check)

    def test_vbmeta_flags(self):
        header = bytearray(256)
        header[0:4] = b"AVB0"
        struct.pack_into(">IIQQ", header, 4, 1, 0, 64, 320)
        struct.pack_into(">I", header, 120, 0x10)
        image = bytes(header) + os.urandom(384)
        image += bytes(4096 - len(image))
        vbmeta = self.files / "vbmeta.img"
        vbmeta.write_bytes(image)
        for args, flags in [(("--disable-verity",), 0x11), (("--disable-verification",), 0x12),
                            (("--disable-verity", "--disable-verification"), 0x13), ((), 0x10)]:
            expected = image[:120] + struct.pack(">I", flags) + image[124:]
            def check(tool, code, err, expected=expected):
                self.assertEqual(code, 0, err)
                self.assertEqual(self.image("vbmeta").read_bytes(), expected, tool)
            self.both((*args, "flash", "vbmeta", vbmeta), lambda: self.fill(vbmeta=b"old"),
                      check)

    def test_locking(self):
        data = self.make_file("locked-misc.img", 3000)
        def check(tool, code, err):
            run = getattr(self, tool)
            self.assertEqual(code, 0, err)
            code, err = run("flash", "misc", data)
            self.assertEqual(code, 1, err)
            self.assertIn("FAILED (remote: 'Flashing is not allowed in Lock State')", err)
            self.assertEqual(self.image("misc").read_bytes(), b"old misc")
            code, err = run("flashing", "get_unlock_ability")
            self.assertEqual(code, 0, err)
            self.assertIn("(bootloader) get_unlock_ability: 1\n", err)
            code, err = run("flashing", "unlock")
            self.assertEqual(code, 0, err)
            self.assertEqual(self.image("userdata").read_bytes(), b"")  # unlocking wipes it
            code, err = run("flash", "misc", data)
            self.assertEqual(code, 0, err)
            self.assertEqual(self.image("misc").read_bytes(), data.read_bytes())
        self.both(("flashing", "lock"), lambda: self.fill(misc=b"old misc", userdata=b"photos"),
                  check)

    def test_empty_image_never_reaches_the_phone(self):
        empty = self.files / "zero.img"
        empty.write_bytes(b"")
        def check(tool, code, err):
            self.assertEqual(code, 1, err)
            self.assertEqual(self.image("boot").read_bytes(), b"kept boot", tool)
            if tool == "ours":
                self.assertEqual(err, f"fastboot: error: '{harness.winpath(empty)}' is empty "
                                      "(0 bytes); nothing was sent\n")
        self.both(("flash", "boot", empty), lambda: self.fill(boot=b"kept boot"), check)


class UsbFastbootTest(BootloaderCase):
    """fastboot.exe's USB transport, through a stand-in AdbWinApi.dll (test-bin/stand-in-usb)
    that carries each bulk transfer to the simulated bootloader. fastboot.exe and the DLL sit
    in a folder of their own, and Wine runs them from another one."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = cls.files / "usb-tools"
        cls.folder.mkdir()
        shutil.copy(OurFastbootTest.EXE, cls.folder)
        shutil.copy(harness.WINDOWS_TEST_BIN / "stand-in-usb" / "AdbWinApi.dll", cls.folder)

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

    def test_sparse_parts_over_usb(self):
        conf = self.parts / "bootloader.conf"
        self.parts.mkdir(exist_ok=True)
        conf.write_text("max-download-size 0x180000\n")  # 1.5 MiB
        try:
            data = self.make_file("usb-system.img", 4 * 1024 * 1024)
            code, _, err = self.run_exe("flash", "system", harness.winpath(data),
                                        devices=[("fastboot", "FBUSB001")])
            self.assertEqual(code, 0, err)
            self.assertIn("Sending sparse 'system' 3/3 ", err)
            self.assertEqual(self.image("system").read_bytes(), data.read_bytes())
        finally:
            conf.unlink()


if __name__ == "__main__":
    unittest.main(verbosity=2)
