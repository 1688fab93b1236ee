"""The simulated phone checked against real, independent ADB hosts: Debian's
adb (its own server on a private port) and @yume-chan/adb (straight over
TCP). Runs natively; no Wine."""

import base64
import struct
import subprocess
import sys
import time
import unittest
import warnings
from pathlib import Path

import harness
import phone_lib

HWOUC = "com.huawei.android.hwouc"


def setUpModule():
    # harness.phone() leaves the simulator's pipes to the garbage collector.
    warnings.simplefilter("ignore", ResourceWarning)


def big_text(size):
    """What the phone's `cat /bigfile` prints."""
    out = []
    total = 0
    n = 1
    while total < size:
        line = f"{n:08d} the quick brown fox jumps over the dog\n"
        out.append(line)
        total += len(line)
        n += 1
    return "".join(out)[:size]


class DebianAdbTest(unittest.TestCase):
    """Each test: a fresh private adb server and a fresh HOME (new adbkey)."""

    def connected(self, adb, phone):
        adb.connect(phone.adb_port)
        r = adb.wait_for_state(phone.serial)
        self.assertEqual(r.stdout, "device\n", r.stderr)

    def test_normal_phone_with_a_new_key(self):
        with harness.phone("--big-size", "3000000") as phone, phone_lib.debian_adb() as adb:
            # A fresh key: the signature fails, the public key is then allowed.
            self.connected(adb, phone)
            s = phone.serial
            self.assertRegex(adb.device_line(s), r"^127\.0\.0\.1:\d+ +device product:simphone "
                             r"model:SimPhone_11 device:simdev transport_id:\d+$")
            self.assertEqual(adb.run("-s", s, "get-serialno").stdout, s + "\n")
            self.assertEqual(sorted(adb.run("-s", s, "features").stdout.split()),
                             ["apex", "cmd", "fixed_push_mkdir", "fixed_push_symlink_timestamp",
                              "ls_v2", "shell_v2", "stat_v2"])

            cases = [
                # (command, stdout, stderr must contain, exit code, state afterwards)
                ("getprop ro.serialno", "SIMPHONE0001\n", "", 0, "enabled"),
                (f"pm disable-user {HWOUC}", f"Package {HWOUC} new state: disabled-user\n", "",
                 0, "disabled-user"),
                (f"pm enable {HWOUC}", f"Package {HWOUC} new state: enabled\n", "", 0,
                 "enabled"),
                ("pm enable com.nope", "",
                 "\nException occurred while executing 'enable':\n"
                 "java.lang.IllegalArgumentException: Unknown package: com.nope\n\tat ", 255,
                 "enabled"),
                ("pm disable-user com.nope", "",
                 "\nException occurred while executing 'disable-user':\n"
                 "java.lang.IllegalArgumentException: Unknown package: com.nope\n", 255,
                 "enabled"),
                ("pm enable", "", "Error: no package or component specified\n", 1, "enabled"),
                ("echo out; echo err >&2; exit 3", "out\n", "err\n", 3, "enabled"),
                ("nosuchcmd", "", "/system/bin/sh: nosuchcmd: inaccessible or not found\n", 127,
                 "enabled"),
            ]
            for command, out, err, code, state in cases:
                with self.subTest(command=command):
                    r = adb.run("-s", s, "shell", command)
                    self.assertEqual(r.stdout, out)
                    self.assertIn(err, r.stderr)
                    self.assertEqual(r.returncode, code)
                    self.assertEqual(phone.package_state(), state)

            # Several MB cross in many WRTEs, each acknowledged.
            r = adb.run("-s", s, "shell", "cat /bigfile", timeout=60)
            self.assertEqual(r.returncode, 0)
            self.assertTrue(r.stdout == big_text(3000000), f"{len(r.stdout)} bytes")

            # reboot: the phone takes it, drops the link and the server comes back by itself
            # (its reconnect CNXN has no byte sum).
            adb.run("-s", s, "reboot", "bootloader")
            events = Path(str(phone.state_file) + ".events")
            self.assertEqual(events.read_text(), "reboot bootloader\n")
            self.assertEqual(adb.wait_for_state(s, timeout=30).stdout, "device\n")

            # A new server with the same HOME: the key is now allowed, the signature passes.
            adb.stop()
            adb.start()
            self.assertEqual(adb.connect(phone.adb_port).stdout,
                             f"connected to {s}\n")

    def test_known_key_gets_in_by_signature(self):
        with harness.temp_folder("us-adbhome-") as home, phone_lib.debian_adb(home) as adb:
            pub = home / ".android" / "adbkey.pub"
            # Unauthorized mode never allows a new key: only the signature can let adb in.
            with harness.phone("--mode", "unauthorized", "--trust-key", str(pub)) as phone:
                self.assertEqual(adb.connect(phone.adb_port).stdout,
                                 f"connected to {phone.serial}\n")
                r = adb.run("-s", phone.serial, "shell", f"pm disable-user {HWOUC}")
                self.assertEqual((r.returncode, phone.package_state()), (0, "disabled-user"))

    def test_phone_states_other_than_device(self):
        # (mode, state `devices` shows, a word get-state's error holds)
        cases = [
            ("unauthorized", "unauthorized", "unauthorized"),
            ("offline", "offline", "offline"),
        ]
        for mode, state, word in cases:
            with self.subTest(mode=mode), harness.phone("--mode", mode) as phone, \
                    phone_lib.debian_adb() as adb:
                adb.connect(phone.adb_port)
                line = adb.device_line(phone.serial)
                self.assertIsNotNone(line)
                self.assertEqual(line.split()[1], state)
                r = adb.run("-s", phone.serial, "get-state")
                self.assertEqual(r.returncode, 1)
                self.assertIn(word, r.stderr)
                self.assertEqual(phone.package_state(), "enabled")

    def test_phone_without_auth(self):
        with harness.phone("--mode", "noauth") as phone, phone_lib.debian_adb() as adb:
            self.assertEqual(adb.connect(phone.adb_port).stdout, f"connected to {phone.serial}\n")
            r = adb.run("-s", phone.serial, "shell", f"pm disable-user {HWOUC}")
            self.assertEqual((r.returncode, phone.package_state()), (0, "disabled-user"))

    def test_garbage_never_becomes_a_device(self):
        with harness.phone("--mode", "garbage") as phone, phone_lib.debian_adb() as adb:
            adb.connect(phone.adb_port)
            r = adb.run("-s", phone.serial, "get-state")
            self.assertEqual(r.returncode, 1)
            self.assertNotEqual(r.stdout, "device\n")

    def test_dropped_stream_loses_the_end(self):
        with harness.phone("--mode", "drop") as phone, phone_lib.debian_adb() as adb:
            self.connected(adb, phone)
            r = adb.run("-s", phone.serial, "shell", f"pm disable-user {HWOUC}")
            self.assertNotIn("new state: disabled-user\n", r.stdout)
            # The command ran before the link went down.
            self.assertEqual(phone.package_state(), "disabled-user")

    def test_big_output_mode(self):
        with harness.phone("--mode", "bigoutput", "--big-size", "2000000") as phone, \
                phone_lib.debian_adb() as adb:
            self.connected(adb, phone)
            r = adb.run("-s", phone.serial, "shell", f"pm enable {HWOUC}", timeout=60)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stdout, big_text(2000000) + f"Package {HWOUC} new state: enabled\n")

    def test_android_6(self):
        with harness.phone("--android", "6") as phone, phone_lib.debian_adb() as adb:
            # Android 6 checks the byte sum of every packet the host sends.
            self.connected(adb, phone)
            s = phone.serial
            self.assertIn("model:SimPhone_6 device:simdev", adb.device_line(s))
            self.assertEqual(adb.run("-s", s, "features").stdout, "")
            # Legacy shell: merged output through a terminal (CR LF), no exit code.
            cases = [
                (f"pm disable-user {HWOUC}", f"Package {HWOUC} new state: disabled-user\r\n",
                 "disabled-user"),
                ("pm enable com.nope",
                 "Error: java.lang.IllegalArgumentException: Unknown package: com.nope\r\n",
                 "disabled-user"),
                ("echo a; echo b >&2; exit 3", "a\r\nb\r\n", "disabled-user"),
            ]
            for command, out, state in cases:
                with self.subTest(command=command):
                    r = adb.run("-s", s, "shell", command)
                    self.assertEqual((r.stdout, r.returncode), (out, 0))
                    self.assertEqual(phone.package_state(), state)


class YumeChanAdbTest(unittest.TestCase):
    """@yume-chan/adb, a second host written apart from Google's."""

    def test_shell_protocol_and_raw(self):
        with harness.phone() as phone:
            code, out = phone_lib.run_npm_peer(
                phone.adb_port, f"pm disable-user {HWOUC}", "pm enable com.nope",
                "echo out; echo err >&2; exit 7", "getprop ro.serialno")
            self.assertEqual(code, 0, out)
            self.assertEqual(out[0]["banner"]["model"], "SimPhone_11")
            self.assertEqual(out[1]["stdout"], f"Package {HWOUC} new state: disabled-user\n")
            self.assertEqual(out[1]["exitCode"], 0)
            self.assertIn("java.lang.IllegalArgumentException: Unknown package: com.nope",
                          out[2]["stderr"])
            self.assertEqual((out[2]["stdout"], out[2]["exitCode"]), ("", 255))
            self.assertEqual((out[3]["stdout"], out[3]["stderr"], out[3]["exitCode"]),
                             ("out\n", "err\n", 7))
            self.assertEqual(out[4]["stdout"], "SIMPHONE0001\n")
            self.assertEqual(phone.package_state(), "disabled-user")

            # exec: (no shell protocol), on a second connection: the key is allowed by now.
            code, out = phone_lib.run_npm_peer(phone.adb_port, f"pm enable {HWOUC}", raw=True)
            self.assertEqual(code, 0, out)
            self.assertEqual(out[1]["output"], f"Package {HWOUC} new state: enabled\n")
            self.assertEqual(phone.package_state(), "enabled")

    def test_android_6_has_no_shell_protocol(self):
        with harness.phone("--android", "6") as phone:
            code, out = phone_lib.run_npm_peer(phone.adb_port, f"pm disable-user {HWOUC}")
            self.assertEqual(code, 0, out)
            self.assertEqual(out[0]["banner"]["features"], [])
            self.assertEqual(out[1]["output"], f"Package {HWOUC} new state: disabled-user\n")
            self.assertEqual(phone.package_state(), "disabled-user")

    def test_unauthorized_never_lets_it_in(self):
        with harness.phone("--mode", "unauthorized") as phone:
            code, out = phone_lib.run_npm_peer(phone.adb_port, "echo hi", timeout_ms=3000)
            self.assertEqual(code, 124, out)
            self.assertFalse(any("banner" in o for o in out))

    def test_debian_key_signed_by_a_second_host(self):
        # Debian's adb writes the key pair; yume-chan signs with the private half; the
        # phone knows only the public half and never allows new keys.
        with harness.temp_folder("us-adbhome-") as home, phone_lib.debian_adb(home):
            android = home / ".android"
            with harness.phone("--mode", "unauthorized", "--trust-key",
                               str(android / "adbkey.pub")) as phone:
                code, out = phone_lib.run_npm_peer(phone.adb_port, "echo in",
                                                   key=android / "adbkey")
                self.assertEqual(code, 0, out)
                self.assertEqual(out[1]["stdout"], "in\n")


class PublicKeyCheckTest(unittest.TestCase):
    """The phone refuses key structs whose fields do not fit their modulus."""

    def test_corrupt_keys_are_refused(self):
        with harness.temp_folder("us-adbhome-") as home, phone_lib.debian_adb(home):
            text = (home / ".android" / "adbkey.pub").read_text()
            blob = bytearray(base64.b64decode(text.split(" ")[0]))

            def flip(offset):
                b = bytearray(blob)
                b[offset] ^= 1
                return b

            cases = [
                ("words", bytearray(struct.pack("<I", 32)) + blob[4:], "64"),
                ("n0inv", flip(4), "n0inv"),
                ("rr", flip(264), "rr"),
                ("exponent", blob[:520] + struct.pack("<I", 17), "exponent"),
                ("short", blob[:-4], "524"),
                ("even modulus", flip(8), ""),
            ]
            for name, data, why in cases:
                with self.subTest(name), harness.temp_folder() as folder:
                    key = folder / "bad.pub"
                    key.write_text(base64.b64encode(bytes(data)).decode() + " tester@box")
                    r = subprocess.run([str(harness.HOST_BIN / "phone_sim"), "--state-file",
                                        str(folder / "s.txt"), "--trust-key", str(key)],
                                       capture_output=True, text=True, timeout=10)
                    self.assertEqual(r.returncode, 2)
                    self.assertIn(why, r.stderr)
            # The untouched key is taken.
            with harness.phone("--trust-key", str(home / ".android" / "adbkey.pub")):
                pass


if __name__ == "__main__":
    unittest.main(verbosity=2)
