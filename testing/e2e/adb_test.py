"""Our adb.exe under Wine against the simulated phone: direct TCP (by -s and by
ANDROID_SERIAL), the route through Debian's real adb server, the key files,
every fault mode the phone has, and no phone at all. Each case checks the
output byte for byte where the utility depends on it, the exit code, and that
the command ends in bounded time."""

import concurrent.futures
import shutil
import time
import unittest
import warnings
from pathlib import Path

import harness
import phone_lib
from phone_test import big_text

HWOUC = "com.huawei.android.hwouc"
TESTDATA = Path(__file__).resolve().parents[2] / "carried" / "adb" / "testdata"
UNAUTHORIZED = (b"error: device unauthorized. Please check the confirmation dialog on "
                b"your device.\n")
# The handshake gives up 15 s after the phone's last message; Wine start-up and
# a loaded machine get some slack on top.
SILENT_PHONE_BOUND = 15 + 10
# After offering a new key we wait 30 s for the user.
UNALLOWED_KEY_BOUND = 30 + 15 + 10


def setUpModule():
    warnings.simplefilter("ignore", ResourceWarning)


class Run:
    """One finished adb.exe run."""

    def __init__(self, completed, seconds):
        self.out = completed.stdout
        self.err = completed.stderr
        self.code = completed.returncode
        self.seconds = seconds

    def __repr__(self):
        return (f"exit {self.code} after {self.seconds:.1f} s, stdout {self.out[:300]!r}, "
                f"stderr {self.err[:300]!r}")


def adb(*args, env=None, exe=None, timeout=90):
    """Runs adb.exe ARGS under Wine (in the prefix's own user profile)."""
    start = time.monotonic()
    r = harness.run_wine(exe or harness.WINDOWS_BIN / "adb.exe", args, env=env,
                         timeout=timeout)
    return Run(r, time.monotonic() - start)


def adb_in_profile(profile, *args, env=None, timeout=90):
    """Runs adb.exe ARGS with USERPROFILE set to a private folder. Wine sets
    USERPROFILE itself for a program started from Linux, but a child of cmd.exe
    keeps what cmd hands it, so the run goes through `cmd /c`, as the utility's
    do. The arguments must be plain words: cmd sees the line first."""
    for a in args:
        assert not set(a) & set('"&|<>^%'), a
    line = f"set USERPROFILE={harness.winpath(profile)}&& adb.exe " + " ".join(args)
    start = time.monotonic()
    r = harness.cmd_c(line, cwd=harness.WINDOWS_BIN, env=env, timeout=timeout)
    return Run(r, time.monotonic() - start)


def private_profile(test, key=True):
    """A fresh USERPROFILE; with key, holding the test key that phones here trust."""
    folder = test.enterContext(harness.temp_folder("us-profile-"))
    if key:
        (folder / ".android").mkdir()
        shutil.copy(TESTDATA / "adbkey", folder / ".android" / "adbkey")
        shutil.copy(TESTDATA / "adbkey.pub", folder / ".android" / "adbkey.pub")
    return folder


class Case(unittest.TestCase):
    def enterContext(self, cm):  # unittest has it from Python 3.11 on
        result = cm.__enter__()
        self.addCleanup(cm.__exit__, None, None, None)
        return result

    def assertNoEvice(self, run):
        self.assertNotIn(b"evice", run.out + run.err, run)

    def assertUnknown(self, run, bound):
        """get-state for a phone that cannot be used."""
        self.assertEqual(run.out, b"unknown\r\n", run)
        self.assertEqual(run.code, 1, run)
        self.assertNoEvice(run)
        self.assertLess(run.seconds, bound, run)


class DirectTcpTest(Case):
    """A phone named host:port is reached straight over TCP."""

    def trusted_phone(self, *options):
        profile = private_profile(self)
        phone = self.enterContext(harness.phone(
            "--trust-key", str(TESTDATA / "adbkey.pub"), *options))
        return profile, phone

    def test_commands_by_serial_and_by_android_serial(self):
        profile, phone = self.trusted_phone()
        s = phone.serial
        for how, args, env in [("-s", ["-s", s], None),
                               ("ANDROID_SERIAL", [], {"ANDROID_SERIAL": s})]:
            with self.subTest(how):
                r = adb_in_profile(profile, *args, "get-state", env=env)
                self.assertEqual((r.out, r.err, r.code), (b"device\r\n", b"", 0), r)
                r = adb_in_profile(profile, *args, "get-serialno", env=env)
                self.assertEqual((r.out, r.err, r.code), (s.encode() + b"\r\n", b"", 0), r)
                r = adb_in_profile(profile, *args, "shell", "getprop", "ro.serialno", env=env)
                self.assertEqual((r.out, r.code), (b"SIMPHONE0001\n", 0), r)
        # The key files given were used as they are.
        self.assertEqual((profile / ".android" / "adbkey").read_bytes(),
                         (TESTDATA / "adbkey").read_bytes())

    def test_shell_passes_output_and_exit_code_and_changes_packages(self):
        _, phone = self.trusted_phone()
        s = phone.serial
        unknown = "com.example.nothere"
        cases = [
            # (shell words, stdout, stderr contains, exit code, hwouc state afterwards)
            (["echo out; echo err >&2; exit 7"], b"out\n", b"err\n", 7, "enabled"),
            (["pm", "disable-user", HWOUC],
             f"Package {HWOUC} new state: disabled-user\n".encode(), b"", 0, "disabled-user"),
            (["pm", "disable-user", "--user", "0", HWOUC],
             f"Package {HWOUC} new state: disabled-user\n".encode(), b"", 0, "disabled-user"),
            (["pm", "enable", HWOUC], f"Package {HWOUC} new state: enabled\n".encode(), b"", 0,
             "enabled"),
            (["pm", "enable", unknown], b"",
             f"java.lang.IllegalArgumentException: Unknown package: {unknown}".encode(), 255,
             "enabled"),
            (["echo 系统更新"], "系统更新\n".encode(), b"", 0, "enabled"),
            (["nosuchtool"], b"", b"nosuchtool: inaccessible or not found", 127, "enabled"),
        ]
        for words, out, err, code, state in cases:
            with self.subTest(words=words):
                r = adb("-s", s, "shell", *words)
                self.assertEqual(r.out, out, r)
                self.assertIn(err, r.err, r)
                self.assertEqual(r.code, code, r)
                self.assertEqual(phone.package_state(), state)

    def test_shell_leaves_its_standard_input_unread(self):
        # Without a server a command runs with no input: adb must not read its standard
        # input. A file given as stdin shares its read position with us, so any read would
        # show. (Through a server it goes to the phone: e2e_adb_console.)
        _, phone = self.trusted_phone()
        with harness.temp_folder("us-stdin-") as folder:
            (folder / "in.txt").write_bytes(b"not for adb\n" * 100)
            with open(folder / "in.txt", "rb") as stdin:
                r = harness.run_wine(harness.WINDOWS_BIN / "adb.exe",
                                     ["-s", phone.serial, "shell", "echo", "hi"], stdin=stdin)
                self.assertEqual((r.stdout, r.returncode), (b"hi\n", 0), r)
                self.assertEqual(stdin.tell(), 0)

    def test_devices_and_reboot(self):
        profile, phone = self.trusted_phone()
        s = phone.serial
        r = adb_in_profile(profile, "-s", s, "devices")
        self.assertEqual(r.out, f"List of devices attached\r\n{s}\tdevice\r\n\r\n".encode(), r)
        r = adb_in_profile(profile, "-s", s, "devices", "-l")
        self.assertEqual(r.out, (f"List of devices attached\r\n{s:<22} device product:simphone "
                                 f"model:SimPhone_11 device:simdev\r\n\r\n").encode(), r)
        events = Path(str(phone.state_file) + ".events")
        for target in ["bootloader", ""]:
            r = adb_in_profile(profile, "-s", s, "reboot", target)
            self.assertEqual((r.err, r.code), (b"", 0), r)
        self.assertEqual(events.read_text().splitlines(), ["reboot bootloader", "reboot"])

    def test_very_large_output_passes_intact(self):
        size = 8 * 1024 * 1024
        _, phone = self.trusted_phone("--big-size", str(size))
        r = adb("-s", phone.serial, "shell", "cat", "/bigfile")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len(r.out), size)
        self.assertTrue(r.out == big_text(size).encode(), "the output differs from the phone's")
        print(f"\n8 MiB through adb.exe shell in {r.seconds:.2f} s", flush=True)

    def test_android_6_without_shell_v2(self):
        _, phone = self.trusted_phone("--android", "6")
        s = phone.serial
        r = adb("-s", s, "get-state")
        self.assertEqual((r.out, r.code), (b"device\r\n", 0), r)
        r = adb("-s", s, "shell", "pm", "disable-user", HWOUC)
        # The old shell has no exit status and ends lines as a terminal does.
        self.assertEqual(r.out, f"Package {HWOUC} new state: disabled-user\r\n".encode(), r)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(phone.package_state(), "disabled-user")
        size = 300000
        with harness.phone("--android", "6", "--big-size", str(size)) as big:
            r = adb("-s", big.serial, "shell", "cat", "/bigfile")
            self.assertEqual(r.out, big_text(size).replace("\n", "\r\n").encode())

    def test_a_closed_port(self):
        port = harness.free_port()
        s = f"127.0.0.1:{port}"
        self.assertUnknown(adb("-s", s, "get-state"), 10)
        r = adb("-s", s, "shell", "echo", "hi")
        self.assertEqual((r.out, r.err, r.code), (b"", b"error: device not found\n", 1), r)


class KeyTest(Case):
    """The user key: made on first use in %USERPROFILE%\\.android, reused after."""

    def test_first_run_creates_the_key_and_later_runs_reuse_it(self):
        profile = private_profile(self, key=False)
        keyfile = profile / ".android" / "adbkey"
        with harness.phone("--accept-delay-ms", "1500") as phone:
            r = adb_in_profile(profile, "-s", phone.serial, "get-state")
            self.assertEqual((r.out, r.code), (b"device\r\n", 0), r)
            # The wait for the user was announced, without naming a "device".
            self.assertIn(b"30 s", r.err)
            self.assertNotIn(b"evice", r.err)
            self.assertGreater(r.seconds, 1.5)
        pem = keyfile.read_bytes()
        pub = (profile / ".android" / "adbkey.pub").read_bytes()
        self.assertTrue(pem.startswith(b"-----BEGIN PRIVATE KEY-----\n"), pem[:40])
        self.assertEqual([len(line) for line in pem.splitlines()[1:-2]],
                         [64] * (len(pem.splitlines()) - 3))
        self.assertRegex(pub, rb"^[A-Za-z0-9+/]{699}= \S+@\S+$")

        # A phone that only knows the saved public key lets the same private key in.
        with harness.phone("--mode", "unauthorized",
                           "--trust-key", str(profile / ".android" / "adbkey.pub")) as phone:
            r = adb_in_profile(profile, "-s", phone.serial, "shell", "pm", "disable-user", HWOUC)
            self.assertEqual(r.code, 0, r)
            self.assertEqual(r.err, b"", r)
            self.assertEqual(phone.package_state(), "disabled-user")
        self.assertEqual(keyfile.read_bytes(), pem)
        self.assertEqual((profile / ".android" / "adbkey.pub").read_bytes(), pub)

    def test_vendor_keys(self):
        profile = private_profile(self, key=False)
        with harness.phone("--mode", "unauthorized",
                           "--trust-key", str(TESTDATA / "adbkey.pub")) as phone:
            vendor = f"{harness.winpath(profile)}\\nothere.pem;{harness.winpath(TESTDATA)}\\adbkey"
            r = adb_in_profile(profile, "-s", phone.serial, "get-state",
                               env={"ADB_VENDOR_KEYS": vendor})
            self.assertEqual((r.out, r.code), (b"device\r\n", 0), r)
            self.assertIn(b"nothere.pem", r.err)

    def test_a_phone_without_auth_never_touches_the_key_files(self):
        profile = private_profile(self, key=False)
        with harness.phone("--mode", "noauth") as phone:
            r = adb_in_profile(profile, "-s", phone.serial, "get-state")
            self.assertEqual((r.out, r.err, r.code), (b"device\r\n", b"", 0), r)
        self.assertFalse((profile / ".android").exists())


class FaultTest(Case):
    """Phones that cannot be used: get-state says "unknown" and never "device",
    shell says why; nothing hangs. The cases run side by side."""

    def run_parallel(self, jobs):
        with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
            futures = {name: pool.submit(job) for name, job in jobs.items()}
            return {name: f.result() for name, f in futures.items()}

    def test_unusable_phones(self):
        modes = {
            # mode: (how long get-state may take, shell's error line)
            "offline": (SILENT_PHONE_BOUND, b"error: device offline\n"),
            "garbage": (SILENT_PHONE_BOUND, b"error: device offline\n"),
            "unauthorized": (UNALLOWED_KEY_BOUND, UNAUTHORIZED),
        }
        phones = {m: self.enterContext(harness.phone("--mode", m)) for m in modes}
        jobs = {}
        for mode, phone in phones.items():
            jobs[(mode, "get-state")] = lambda p=phone: adb("-s", p.serial, "get-state")
            jobs[(mode, "get-serialno")] = lambda p=phone: adb("-s", p.serial, "get-serialno")
            jobs[(mode, "shell")] = lambda p=phone: adb("-s", p.serial, "shell", "pm",
                                                       "disable-user", HWOUC)
        runs = self.run_parallel(jobs)
        for mode, (bound, error) in modes.items():
            with self.subTest(mode):
                self.assertUnknown(runs[(mode, "get-state")], bound)
                self.assertUnknown(runs[(mode, "get-serialno")], bound)
                r = runs[(mode, "shell")]
                self.assertEqual((r.out, r.code), (b"", 1), r)
                self.assertIn(error, r.err, r)
                self.assertLess(r.seconds, bound, r)
                self.assertEqual(phones[mode].package_state(), "enabled")
        print("\n" + ", ".join(f"{m} get-state {runs[(m, 'get-state')].seconds:.1f} s"
                               for m in modes), flush=True)

    def test_connection_dropped_mid_stream(self):
        with harness.phone("--mode", "drop") as phone:
            r = adb("-s", phone.serial, "shell", "pm", "disable-user", HWOUC)
            # Half the output came, then the line went: an error, never success.
            self.assertNotEqual(r.code, 0, r)
            self.assertIn(b"error: ", r.err)
            self.assertTrue(f"Package {HWOUC} new state: disabled-user\n".encode().startswith(r.out),
                            r)
            self.assertLess(r.seconds, SILENT_PHONE_BOUND, r)
            self.assertEqual(phone.package_state(), "disabled-user")


class NoPhoneTest(Case):
    """No serial, no adb server: only USB is left, and Wine has no USB phone."""

    def folder_with(self, *names):
        folder = self.enterContext(harness.temp_folder("us-adbexe-"))
        for name in names:
            shutil.copy(harness.WINDOWS_BIN / name, folder / name)
        return folder

    def test_without_and_with_the_usb_dlls(self):
        layouts = {"adb.exe alone": ["adb.exe"],
                   "with AdbWinApi.dll": ["adb.exe", "AdbWinApi.dll", "AdbWinUsbApi.dll"]}
        for layout, names in layouts.items():
            with self.subTest(layout):
                exe = self.folder_with(*names) / "adb.exe"
                self.assertUnknown(adb("get-state", exe=exe), 10)
                self.assertUnknown(adb("get-serialno", exe=exe), 10)
                r = adb("shell", "echo", "hi", exe=exe)
                self.assertEqual((r.out, r.err, r.code), (b"", b"error: device not found\n", 1),
                                 r)
                r = adb("devices", exe=exe)
                self.assertEqual((r.out, r.code), (b"List of devices attached\r\n\r\n", 0), r)

    def test_version_and_usage(self):
        r = adb("version")
        self.assertEqual(r.code, 0, r)
        self.assertTrue(r.out.startswith(b"Android Debug Bridge version 1.0.41\r\n"), r)
        self.assertIn(b"adb.exe", r.out)
        r = adb("frobnicate")
        self.assertEqual((r.out, r.code), (b"", 1), r)
        self.assertIn(b"unknown command frobnicate", r.err)


class ServerRouteTest(Case):
    """Without a TCP serial, a running adb server (here Debian's, on a private
    port) is asked first; a phone it holds is reached through it."""

    def test_phone_held_by_a_running_server(self):
        profile = private_profile(self, key=False)
        phone = self.enterContext(harness.phone())
        server = self.enterContext(phone_lib.debian_adb())
        server.connect(phone.adb_port)
        self.assertEqual(server.wait_for_state(phone.serial).stdout, "device\n")
        env = {"ANDROID_ADB_SERVER_PORT": str(server.port)}
        s = phone.serial

        r = adb_in_profile(profile, "get-state", env=env)
        self.assertEqual((r.out, r.err, r.code), (b"device\r\n", b"", 0), r)
        r = adb_in_profile(profile, "get-serialno", env=env)
        self.assertEqual((r.out, r.code), (s.encode() + b"\r\n", 0), r)
        r = adb_in_profile(profile, "devices", env=env)
        self.assertEqual(r.out, f"List of devices attached\r\n{s}\tdevice\r\n\r\n".encode(), r)
        r = adb_in_profile(profile, "shell", "pm", "disable-user", HWOUC, env=env)
        self.assertEqual((r.out, r.code),
                         (f"Package {HWOUC} new state: disabled-user\n".encode(), 0), r)
        self.assertEqual(phone.package_state(), "disabled-user")
        r = adb_in_profile(profile, "shell", "exit", "5", env=env)
        self.assertEqual(r.code, 5, r)
        # Everything went through the server: our own key was never needed.
        self.assertFalse((profile / ".android").exists())
        # And the server is still there for its owner.
        self.assertEqual(server.run("-s", s, "get-state").stdout, "device\n")

    def test_server_without_a_phone(self):
        server = self.enterContext(phone_lib.debian_adb())
        env = {"ANDROID_ADB_SERVER_PORT": str(server.port)}
        self.assertUnknown(adb("get-state", env=env), 10)
        r = adb("shell", "echo", "hi", env=env)
        self.assertEqual((r.out, r.err, r.code), (b"", b"error: device not found\n", 1), r)
        self.assertEqual(server.run("devices").returncode, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
