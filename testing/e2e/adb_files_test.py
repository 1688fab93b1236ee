"""adb.exe's push, pull, install and uninstall under Wine, each case run with Debian's adb too
against the same simulated phone, so our client and the phone cannot agree on a wrong
protocol: the phone's files, the pulled files, the summary lines, error texts and exit codes
are compared. Our adb runs through its own background server on a private port; Debian's adb
through its own. Debian's adb 29 prints its errors on stdout, ours on stderr."""

import contextlib
import os
import subprocess
import re
import shutil
import tempfile
import time
import unittest
import warnings
from pathlib import Path

import harness
import phone_lib

ADB = harness.WINDOWS_BIN / "adb.exe"
RATE = re.compile(r"\d+\.\d MB/s \((\d+) bytes in \d+\.\d{3}s\)")


def run_files(args, env, timeout=120):
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run(["wine", *map(str, args)], env=harness.wine_env(env),
                           stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        return p.returncode, out.read().decode("utf-8", "replace"), \
            err.read().decode("utf-8", "replace")


class PhoneCase(unittest.TestCase):
    """One simulated phone, Debian's adb server and ours, both connected to it."""
    PHONE = ()

    @classmethod
    def setUpClass(cls):
        warnings.simplefilter("ignore", ResourceWarning)
        cls.stack = contextlib.ExitStack()
        try:
            cls.start()
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def start(cls):
        cls.phone = cls.stack.enter_context(harness.phone(*cls.PHONE))
        cls.debian = cls.stack.enter_context(phone_lib.debian_adb())
        cls.here = cls.stack.enter_context(harness.temp_folder("us-files-"))
        cls.files = Path(str(cls.phone.state_file) + ".files")
        cls.port = harness.free_port()
        cls.home = cls.here / "home"
        cls.home.mkdir()
        cls.stack.callback(cls.stop_our_server)
        cls.debian.connect(cls.phone.adb_port)
        assert cls.debian.wait_for_state(cls.phone.serial).stdout == "device\n"
        # The first connect may answer "failed to authenticate" while the phone allows the key.
        cls.ours_raw("connect", cls.phone.serial)
        deadline = time.monotonic() + 20
        while cls.ours_raw("get-state")[1].strip() != "device":
            assert time.monotonic() < deadline, "our server never saw the phone"
            time.sleep(0.3)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    @classmethod
    def stop_our_server(cls):
        if harness.listening(cls.port):
            run_files([ADB, "kill-server"], cls.env())

    @classmethod
    def env(cls):
        return {"ANDROID_ADB_SERVER_PORT": str(cls.port),
                "USERPROFILE": harness.winpath(cls.home),
                "UPDATESWITCH_ADB_NO_SERVER_START": "0",
                "ANDROID_SERIAL": cls.phone.serial}

    @classmethod
    def ours_raw(cls, *args):
        return run_files([ADB, *args], cls.env())

    def ours(self, *args):
        """(exit code, stdout with LF ends, stderr) of our adb.exe; local paths in Windows form."""
        code, out, err = self.ours_raw(*[harness.winpath(a) if isinstance(a, Path) else a
                                         for a in args])
        return code, out.replace("\r\n", "\n"), err.replace("\r\n", "\n")

    def theirs(self, *args, timeout=120):
        r = self.debian.run("-s", self.phone.serial, *map(str, args), timeout=timeout)
        return r.returncode, r.stdout, r.stderr

    def both(self, *args):
        """Runs one case with both; yields (who, code, out, err, local path form)."""
        yield ("ours",) + self.ours(*args) + (harness.winpath,)
        yield ("debian",) + self.theirs(*args) + (str,)

    def assertSummary(self, text, name, count, pushed, size):
        verb = "pushed" if pushed else "pulled"
        files = "1 file" if count == 1 else f"{count} files"
        line = next((l for l in text.splitlines() if l.startswith(name + ": ")), None)
        self.assertIsNotNone(line, f"no summary for {name!r} in {text!r}")
        head = f"{name}: {files} {verb}, 0 skipped. "
        self.assertTrue(line.startswith(head), line)
        m = RATE.fullmatch(line[len(head):])
        self.assertIsNotNone(m, line)
        self.assertEqual(int(m.group(1)), size)


class FilesTest(PhoneCase):
    """A phone with stat_v2, ls_v2 and cmd (Android 11)."""

    def test_files_and_folders_with_unicode_names_there_and_back(self):
        src = self.here / "源"
        (src / "子 目录").mkdir(parents=True)
        photo = src / "照片 1.bin"
        photo.write_bytes(os.urandom(300_000))
        os.utime(photo, (1_600_000_000, 1_600_000_000))
        (src / "子 目录" / "Ωmega.txt").write_bytes(b"omega\n")
        (src / "子 目录" / "empty").write_bytes(b"")
        for who in ("ours", "debian"):
            run = self.ours if who == "ours" else self.theirs
            form = harness.winpath if who == "ours" else str
            remote = f"/sdcard/{who}"
            (self.files / "sdcard" / who).mkdir()
            code, out, err = run("push", photo, f"{remote}/")
            self.assertEqual(code, 0, (who, out, err))
            self.assertSummary(out, form(photo), 1, True, 300_000)
            self.assertNotIn("%]", out)  # no progress line when stdout is not a console
            on_phone = self.files / "sdcard" / who / photo.name
            self.assertEqual(on_phone.read_bytes(), photo.read_bytes(), who)
            self.assertEqual(int(on_phone.stat().st_mtime), 1_600_000_000, who)

            # A folder into a folder that exists: it becomes a child of it.
            code, out, err = run("push", src, f"{remote}/")
            self.assertEqual(code, 0, (who, out, err))
            self.assertSummary(out, form(src) + "/", 3, True, 300_006)
            tree = self.files / "sdcard" / who / src.name
            self.assertEqual((tree / "子 目录" / "Ωmega.txt").read_bytes(), b"omega\n")
            self.assertEqual((tree / "子 目录" / "empty").read_bytes(), b"")

            # And back, into a folder that does not exist yet: the contents land in it.
            back = self.here / f"back-{who}"
            code, out, err = run("pull", f"{remote}/{src.name}", back)
            self.assertEqual(code, 0, (who, out, err))
            self.assertSummary(out, f"{remote}/{src.name}/", 3, False, 300_006)
            for rel in ("照片 1.bin", "子 目录/Ωmega.txt", "子 目录/empty"):
                self.assertEqual((back / rel).read_bytes(), (src / rel).read_bytes(), (who, rel))
            self.assertEqual(sorted(p.name for p in back.rglob("*")),
                             sorted(p.name for p in src.rglob("*")), who)

            # One file into a folder that exists, with -a (the phone's time) and without.
            into = self.here / f"into-{who}"
            into.mkdir()
            code, out, err = run("pull", "-a", f"{remote}/{photo.name}", into)
            self.assertEqual(code, 0, (who, out, err))
            self.assertSummary(out, f"{remote}/{photo.name}", 1, False, 300_000)
            self.assertEqual(int((into / photo.name).stat().st_mtime), 1_600_000_000, who)
            plain = self.here / f"plain-{who}.bin"
            code, out, err = run("pull", f"{remote}/{photo.name}", plain)
            self.assertEqual(code, 0, (who, out, err))
            self.assertGreater(plain.stat().st_mtime, 1_700_000_000, who)
            self.assertEqual(plain.read_bytes(), photo.read_bytes())
            self.assertEqual([p.name for p in self.here.glob("*tmp*")], [])

            # Several sources: a line each and one for all of them.
            code, out, err = run("pull", f"{remote}/{photo.name}",
                                 f"{remote}/{src.name}/子 目录/Ωmega.txt", into)
            self.assertEqual(code, 0, (who, out, err))
            last = out.splitlines()[-1]
            self.assertTrue(last.startswith("2 files pulled, 0 skipped. "), last)
            self.assertEqual(int(RATE.search(last).group(1)), 300_006)

    def test_through_another_adb_server(self):
        # A console user may have another adb's server running (Debian's here): our client
        # sends the sync and install streams through it for the HOST:PORT phone it keeps.
        data = self.here / "via.bin"
        data.write_bytes(os.urandom(200_000))
        (self.files / "sdcard" / "via").mkdir(parents=True)
        via = ("-P", str(self.debian.port))
        code, out, err = self.ours(*via, "push", data, "/sdcard/via/")
        self.assertEqual(code, 0, (out, err))
        self.assertEqual((self.files / "sdcard" / "via" / data.name).read_bytes(),
                         data.read_bytes())
        back = self.here / "via-back.bin"
        code, out, err = self.ours(*via, "pull", f"/sdcard/via/{data.name}", back)
        self.assertEqual(code, 0, (out, err))
        self.assertEqual(back.read_bytes(), data.read_bytes())

    def test_errors_as_debian_reports_them(self):
        a = self.here / "a.txt"
        a.write_bytes(b"a\n")
        self.theirs("push", a, "/sdcard/errors/a.txt")
        missing = self.here / "missing"
        cases = [
            (("push", missing, "/sdcard/errors/"), "cannot stat '{missing}': No such file or directory"),
            (("push", a, a, "/sdcard/errors/a.txt"), "target '/sdcard/errors/a.txt' is not a directory"),
            (("push", a, "/sdcard/errors/a.txt/"), "failed to access '/sdcard/errors/a.txt/': Not a directory"),
            (("pull", "/sdcard/nosuch", self.here / "x"), "failed to stat remote object '/sdcard/nosuch': No such file or directory"),
            (("pull", "/sdcard/errors/a.txt", "/sdcard/errors/a.txt", missing),
             "failed to access '{missing}': No such file or directory"),
            (("pull", "/sdcard/errors/a.txt", "/sdcard/errors/a.txt", a), "target '{a}' is not a directory"),
            (("pull", "/sdcard/errors/a.txt", missing / "x"),
             "cannot create file/directory '{missing_x}': No such file or directory"),
        ]
        for args, text in cases:
            for who, code, out, err, form in self.both(*args):
                want = "adb: error: " + text.format(missing=form(missing), a=form(a),
                                                    missing_x=form(missing / "x"))
                said = err if who == "ours" else out
                self.assertEqual(code, 1, (who, args, out, err))
                self.assertIn(want, said, (who, args))
        self.assertFalse((self.here / "x").exists())
        self.assertFalse(missing.exists())
        for who, code, out, err, form in self.both("push", a):
            self.assertEqual((code, err.strip()), (1, "adb: push requires an argument"), who)
        for who, code, out, err, form in self.both("pull"):
            self.assertEqual((code, err.strip()), (1, "adb: pull requires an argument"), who)

    def test_install_and_uninstall(self):
        apk = self.here / "hello.apk"
        apk.write_bytes(b"PK\x03\x04" + os.urandom(200_000) + b"\npackage=com.example.hello\n")
        bad = self.here / "bad.apk"
        bad.write_bytes(b"not a zip")
        for who in ("ours", "debian"):
            run = self.ours if who == "ours" else self.theirs
            state = lambda: self.phone.package_state("com.example.hello")
            code, out, err = run("install", apk)
            self.assertEqual((code, out, err), (0, "Performing Streamed Install\nSuccess\n", ""), who)
            self.assertEqual(state(), "enabled")
            code, out, err = run("install", apk)
            self.assertEqual(code, 1, who)
            self.assertIn("Failure [INSTALL_FAILED_ALREADY_EXISTS: Attempt to re-install "
                          "com.example.hello without first uninstalling.]", err, who)
            code, out, err = run("install", "-r", "-d", "-g", apk)
            self.assertEqual((code, out), (0, "Performing Streamed Install\nSuccess\n"), who)
            code, out, err = run("install", bad)
            self.assertEqual(code, 1, who)
            self.assertIn("Failure [INSTALL_PARSE_FAILED_NOT_APK", err, who)
            code, out, err = run("uninstall", "com.example.hello")
            self.assertEqual((code, out), (0, "Success\n"), who)
            self.assertIsNone(state())
            code, out, err = run("uninstall", "com.example.hello")
            self.assertEqual((code, out), (1, "Failure [DELETE_FAILED_INTERNAL_ERROR]\n"), who)
        for who, code, out, err, form in self.both("install", self.here / "nosuch.apk"):
            self.assertEqual(code, 1)
            self.assertIn(f"adb: failed to stat {form(self.here / 'nosuch.apk')}: No such file "
                          "or directory", err, who)
        for who, code, out, err, form in self.both("install"):
            self.assertEqual((code, err), (1, "adb: install requires an argument\n"), who)

    def test_a_phone_that_goes_away_half_way(self):
        """The phone vanishes during a pull: an error and exit code 1 soon, no file under the
        target's name, no temporary file left."""
        with harness.phone() as gone:
            files = Path(str(gone.state_file) + ".files")
            (files / "sdcard").mkdir(parents=True, exist_ok=True)
            with open(files / "sdcard" / "big.bin", "wb") as f:
                f.truncate(64 << 20)
            local = self.here / "vanish"
            local.mkdir()
            self.ours_raw("connect", gone.serial)
            deadline = time.monotonic() + 20
            while self.ours("-s", gone.serial, "get-state")[1].strip() != "device":
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.3)
            with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                env = {**self.env(), "ANDROID_SERIAL": gone.serial}
                p = subprocess.Popen(["wine", str(ADB), "pull", "/sdcard/big.bin",
                                      harness.winpath(local / "big.bin")],
                                     env=harness.wine_env(env), stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=err)
                while not any(local.iterdir()) and p.poll() is None:
                    time.sleep(0.01)
                gone.stop()
                code = p.wait(timeout=60)
                err.seek(0)
                said = err.read().decode("utf-8", "replace")
        if code == 0:
            self.skipTest("the pull finished before the phone went away")
        self.assertEqual(code, 1, said)
        self.assertIn("adb: error: ", said)
        self.assertEqual(list(local.iterdir()), [])


class OldPhoneTest(PhoneCase):
    """A phone without stat_v2, ls_v2 and cmd (Android 6): STAT, LIST, and the install that
    pushes the APK and runs pm."""
    PHONE = ("--android", "6")

    def test_files_and_apps(self):
        src = self.here / "旧"
        src.mkdir()
        (src / "文件.txt").write_bytes(b"old phone\n")
        apk = self.here / "hello.apk"
        apk.write_bytes(b"PK\x03\x04" + os.urandom(70_000) + b"\npackage=com.example.hello\n")
        for who in ("ours", "debian"):
            run = self.ours if who == "ours" else self.theirs
            form = harness.winpath if who == "ours" else str
            code, out, err = run("push", src, f"/sdcard/{who}")
            self.assertEqual(code, 0, (who, out, err))
            self.assertSummary(out, form(src) + "/", 1, True, 10)
            back = self.here / f"back-{who}"
            code, out, err = run("pull", f"/sdcard/{who}", back)
            self.assertEqual(code, 0, (who, out, err))
            self.assertEqual((back / "文件.txt").read_bytes(), b"old phone\n")
            code, out, err = run("pull", "/sdcard/nosuch", back)
            self.assertEqual(code, 1, who)
            self.assertIn("adb: error: remote object '/sdcard/nosuch' does not exist",
                          err if who == "ours" else out, who)

            code, out, err = run("install", apk)
            self.assertEqual(code, 0, (who, out, err))
            lines = out.replace("\r\n", "\n").splitlines()
            self.assertEqual(lines[0], "Performing Push Install", who)
            self.assertTrue(lines[1].startswith(f"{form(apk)}: 1 file pushed, 0 skipped. "), who)
            self.assertEqual(lines[2:], ["\tpkg: /data/local/tmp/hello.apk", "Success"], who)
            self.assertEqual(self.phone.package_state("com.example.hello"), "enabled")
            self.assertEqual(list((self.files / "data" / "local" / "tmp").iterdir()), [], who)
            code, out, err = run("uninstall", "com.example.hello")
            self.assertEqual(out.replace("\r\n", "\n"), "Success\n", who)
            self.assertIsNone(self.phone.package_state("com.example.hello"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
