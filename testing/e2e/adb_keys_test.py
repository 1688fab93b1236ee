"""Our adb.exe shares its key files with Google's adb: a phone that already
trusts the computer lets either tool in without asking again. Each phone here
runs in the mode that never allows a new key, so only a trusted key gets in."""

import shutil
import unittest

import harness
import phone_lib


def our_get_state(home, phone):
    # Wine sets USERPROFILE itself for a program started from Linux; a child of
    # cmd.exe keeps what cmd hands it, so the profile is set there.
    line = f"set USERPROFILE={harness.winpath(home)}&& adb.exe get-state"
    return harness.cmd_c(line, cwd=harness.WINDOWS_BIN, env={"ANDROID_SERIAL": phone.serial})


class KeyInteropTest(unittest.TestCase):
    def test_key_written_by_our_adb_lets_debian_adb_in(self):
        with harness.temp_folder("us-keys-") as ours, harness.temp_folder("us-keys-") as theirs:
            with harness.phone() as first:  # allows the new key at once
                r = our_get_state(ours, first)
                self.assertEqual(r.stdout, b"device\r\n", r.stderr)
            (theirs / ".android").mkdir()
            for name in ("adbkey", "adbkey.pub"):
                shutil.copy(ours / ".android" / name, theirs / ".android" / name)
            pub = ours / ".android" / "adbkey.pub"
            with harness.phone("--mode", "unauthorized", "--trust-key", str(pub)) as phone, \
                    phone_lib.debian_adb(theirs) as adb:
                adb.connect(phone.adb_port)
                r = adb.wait_for_state(phone.serial, timeout=15)
                self.assertEqual(r.stdout.strip(), "device", r.stderr)

    def test_key_written_by_debian_adb_lets_ours_in(self):
        with harness.temp_folder("us-keys-") as home:
            with phone_lib.debian_adb(home):
                pass  # the server creates ~/.android/adbkey on start
            pub = home / ".android" / "adbkey.pub"
            self.assertTrue(pub.exists())
            before = (home / ".android" / "adbkey").read_bytes()
            with harness.phone("--mode", "unauthorized", "--trust-key", str(pub)) as phone:
                r = our_get_state(home, phone)
                self.assertEqual(r.stdout, b"device\r\n", r.stderr)
            self.assertEqual((home / ".android" / "adbkey").read_bytes(), before,
                             "an existing key is never rewritten")


if __name__ == "__main__":
    unittest.main()
