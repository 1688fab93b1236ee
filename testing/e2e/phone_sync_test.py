"""The simulated phone's sync: service (adb push, pull, ls) checked with Debian's adb
through its own server on a private port: the phone with stat_v2/ls_v2 (Android 11: STA2,
LIS2) and without (Android 6: STAT, LIST). Runs natively; no Wine."""

import os
import unittest
import warnings
from pathlib import Path

import harness
import phone_lib


def setUpModule():
    warnings.simplefilter("ignore", ResourceWarning)


class SyncServiceTest(unittest.TestCase):

    def check_phone(self, android):
        with harness.phone("--android", str(android)) as phone, \
                phone_lib.debian_adb() as adb, harness.temp_folder("us-sync-") as here:
            adb.connect(phone.adb_port)
            self.assertEqual(adb.wait_for_state(phone.serial).stdout, "device\n")
            files = Path(str(phone.state_file) + ".files")
            s = ("-s", phone.serial)

            # One file with a name outside ASCII, several DATA packets long.
            one = here / "照片 1.bin"
            one.write_bytes(os.urandom(300_000))
            os.utime(one, (1_600_000_000, 1_600_000_000))
            r = adb.run(*s, "push", str(one), "/sdcard/")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertRegex(r.stdout, r"1 file pushed, 0 skipped\. .*\(300000 bytes in ")
            on_phone = files / "sdcard" / one.name
            self.assertEqual(on_phone.read_bytes(), one.read_bytes())
            self.assertEqual(int(on_phone.stat().st_mtime), 1_600_000_000)  # DONE carries it

            # A folder with a subfolder (folders on the way are made), and back. The folder
            # does not exist on the phone yet: its contents become /sdcard/new.
            tree = here / "tree"
            (tree / "sub").mkdir(parents=True)
            (tree / "a.txt").write_bytes(b"a\n")
            (tree / "sub" / "b.bin").write_bytes(os.urandom(70_000))
            (tree / "sub" / "empty").write_bytes(b"")
            r = adb.run(*s, "push", str(tree), "/sdcard/new/")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("3 files pushed, 0 skipped.", r.stdout)
            back = here / "back"
            r = adb.run(*s, "pull", "/sdcard/new", str(back))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("3 files pulled, 0 skipped.", r.stdout)
            for name in ("a.txt", "sub/b.bin", "sub/empty"):
                self.assertEqual((back / name).read_bytes(), (tree / name).read_bytes(), name)

            r = adb.run(*s, "pull", f"/sdcard/{one.name}", str(here / "one-back"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual((here / "one-back").read_bytes(), one.read_bytes())

            r = adb.run(*s, "ls", "/sdcard/new/sub")
            self.assertEqual(r.returncode, 0, r.stderr)
            entries = {}
            for line in r.stdout.splitlines():
                mode, size, _, name = line.split(" ", 3)
                entries[name] = (mode[:6], size)
            self.assertEqual(set(entries), {".", "..", "b.bin", "empty"})
            self.assertEqual(entries["b.bin"], ("000081", "%08x" % 70_000))  # a regular file
            self.assertEqual(entries["empty"], ("000081", "00000000"))
            self.assertEqual(entries["."][0], "000041")  # a folder

            # Refusals: a missing file, a path that climbs out of the phone's files.
            r = adb.run(*s, "pull", "/sdcard/nosuch", str(here / "x"))
            self.assertEqual(r.returncode, 1)
            # Debian's adb 29 prints these errors on stdout; the STA2 reply carries an errno,
            # STAT only zeros.
            self.assertIn("failed to stat remote object '/sdcard/nosuch': No such file or "
                          "directory" if android >= 7 else
                          "remote object '/sdcard/nosuch' does not exist", r.stdout + r.stderr)
            self.assertFalse((here / "x").exists())
            r = adb.run(*s, "push", str(tree / "a.txt"), "/sdcard/../../escaped.txt")
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn("remote bad path: /sdcard/../../escaped.txt", r.stdout + r.stderr)
            self.assertFalse((files.parent / "escaped.txt").exists())

    def test_phone_with_stat_v2_and_ls_v2(self):
        self.check_phone(11)

    def test_old_phone(self):
        self.check_phone(6)


if __name__ == "__main__":
    unittest.main(verbosity=2)
