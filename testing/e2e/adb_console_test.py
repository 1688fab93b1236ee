"""adb.exe's shell and device commands for console users, under Wine, each case run by our adb
(through our server, and through Debian's) and by Debian's adb (through its own server) against
one simulated phone, and compared: exit code, stdout and stderr. Standard input comes from a file, as in
`adb shell cat < file`; an interactive console is not available here (see carried/adb/README.md).
"""

import contextlib
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import termios
import tempfile
import time
import unittest
from pathlib import Path

import harness
import phone_lib

ADB = harness.WINDOWS_BIN / "adb.exe"
SCRIPT = b"echo one\nfalse\n"
TEXT = "abc\n\u7cfb\u7edf\u66f4\u65b0 \xe9\n\x00\x01\xff-no-newline".encode("utf-8", "surrogatepass")
BIG = bytes(range(256)) * (2 * 1024 * 1024 // 256)

# (name, arguments, standard input or None for none). {serial} and {tid} are the phone's
# serial and the transport id each server gave it.
CASES = [
    ("exit code", ["shell", "exit", "5"], None),
    ("stdout and stderr", ["shell", "echo", "out;", "echo", "err", ">&2;", "exit", "3"], None),
    ("stdin streamed", ["shell", "cat"], TEXT),
    ("stdin and -T", ["shell", "-T", "cat"], TEXT),
    ("-n reads nothing", ["shell", "-n", "cat"], TEXT),
    ("2 MiB of stdin", ["shell", "cat"], BIG),
    ("a script on stdin", ["shell"], SCRIPT),
    ("-t without a console", ["shell", "-t", "echo", "hi"], None),
    ("-tt forces a terminal", ["shell", "-tt"], b"echo one\nexit 3\n"),
    ("-x legacy shell", ["shell", "-x", "echo", "hi;", "echo", "err", ">&2"], None),
    ("bad shell option", ["shell", "-q", "echo"], None),
    ("logcat", ["logcat", "-d", "-v", "brief", "it's"], None),
    ("get-devpath", ["get-devpath"], None),
    ("missing serial", ["-s", "nosuch", "shell", "echo", "hi"], None),
    ("-d without USB", ["-d", "shell", "echo", "hi"], None),
    ("-e", ["-e", "shell", "echo", "e"], None),
    ("-t ID", ["-t", "{tid}", "shell", "echo", "t"], None),
    ("-t unknown ID", ["-t", "99", "shell", "echo", "t"], None),
    ("wait-for-device", ["wait-for-device"], None),
    ("wait-for with -s", ["-s", "{serial}", "wait-for-any-device"], None),
    ("wait-for-local-device", ["wait-for-local-device"], None),
    ("wait-for bad state", ["wait-for-soon"], None),
    ("wait-for bad transport", ["wait-for-bus-device"], None),
]


def lf(data):
    return data.replace(b"\r\n", b"\n")


def transport_id(devices_l, serial):
    for line in devices_l.splitlines():
        if line.startswith(serial + " ") or line.startswith(serial + "\t"):
            m = re.search(r"transport_id:(\d+)", line)
            if m:
                return m.group(1)
    raise AssertionError("no transport id for " + serial + " in " + repr(devices_l))


class Ours:
    """Our adb.exe with its own server on a private port and a key folder of its own."""

    def __init__(self, stack):
        self.port = harness.free_port()
        self.home = stack.enter_context(harness.temp_folder("us-console-home-"))
        stack.callback(self.stop)

    def run(self, args, stdin=None, extra=None, timeout=60):
        env = {"ANDROID_ADB_SERVER_PORT": str(self.port),
               "USERPROFILE": harness.winpath(self.home),
               "UPDATESWITCH_ADB_NO_SERVER_START": "0", **(extra or {})}
        with _stdin(stdin) as f:
            r = harness.run_wine(ADB, args, env=env, timeout=timeout, stdin=f)
        return r.returncode, r.stdout, r.stderr

    def attach(self, serial):
        """Connects the phone and waits until the phone has allowed our new key."""
        self.run(["connect", serial])
        deadline = time.monotonic() + 20
        while self.run(["-s", serial, "get-state"])[1].strip() != b"device":
            if time.monotonic() > deadline:
                raise RuntimeError("our server does not reach the phone")
            time.sleep(0.3)

    def stop(self):
        if harness.listening(self.port):
            self.run(["kill-server"])


class Theirs:
    def __init__(self, adb):
        self.adb = adb

    def run(self, args, stdin=None, timeout=60):
        with _stdin(stdin) as f:
            r = subprocess.run(["adb", "-P", str(self.adb.port), *args], env=self.adb.env,
                               stdin=f, capture_output=True, timeout=timeout)
        return r.returncode, r.stdout, r.stderr


@contextlib.contextmanager
def _stdin(data):
    if data is None:
        yield subprocess.DEVNULL
        return
    with tempfile.TemporaryFile() as f:
        f.write(data)
        f.seek(0)
        yield f


class ConsoleCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        try:
            cls.phone = cls.stack.enter_context(harness.phone())
            cls.theirs = Theirs(cls.stack.enter_context(phone_lib.debian_adb()))
            cls.ours = Ours(cls.stack)
            serial = cls.phone.serial
            cls.theirs.adb.connect(cls.phone.adb_port)
            cls.theirs.adb.wait_for_state(serial)
            cls.ours.attach(serial)
            cls.tids = {
                "ours": transport_id(cls.ours.run(["devices", "-l"])[1].decode(), serial),
                "theirs": transport_id(cls.theirs.adb.run("devices", "-l").stdout, serial),
            }
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def fill(self, args, who):
        return [a.format(serial=self.phone.serial, tid=self.tids[who]) for a in args]

    def test_cases_as_debian_adb(self):
        for name, args, stdin in CASES:
            with self.subTest(name):
                theirs = self.theirs.run(self.fill(args, "theirs"), stdin)
                ours = self.ours.run(self.fill(args, "ours"), stdin)
                # Our client through Debian's server too.
                mixed = self.ours.run(["-P", str(self.theirs.adb.port)] +
                                      self.fill(args, "theirs"), stdin)
                for got in (ours, mixed):
                    self.assertEqual(got[0], theirs[0], (got, theirs))
                    self.assertEqual(lf(got[1]), lf(theirs[1]))
                    self.assertEqual(lf(got[2]), lf(theirs[2]))
        # The cases that carry input really got it there, whole.
        self.assertEqual(self.ours.run(["shell", "cat"], BIG)[1], BIG)

    def test_no_arguments_print_help_on_stdout(self):
        theirs = self.theirs.run([])
        ours = self.ours.run([])
        self.assertEqual((ours[0], ours[2]), (theirs[0], b""))
        self.assertEqual(theirs[2], b"")
        self.assertTrue(ours[1].startswith(b"Android Debug Bridge version 1.0.41"), ours)

    def test_get_state_names_a_missing_serial(self):
        # Debian's adb says "error: device 'nosuch' not found"; ours keeps the word "device"
        # for the state alone (the utility looks for it) and answers unknown.
        theirs = self.theirs.run(["-s", "nosuch", "get-state"])
        ours = self.ours.run(["-s", "nosuch", "get-state"])
        self.assertEqual(theirs[:3], (1, b"", b"error: device 'nosuch' not found\n"))
        self.assertEqual(ours, (1, b"unknown\r\n", b"adb: phone 'nosuch' not found\n"))


def on_terminal(command, env, typed, rows=30, cols=100, timeout=60):
    """Runs command with a pseudo-terminal of rows x cols as its console; types each piece of
    `typed` once the output so far ends with the shell's prompt. Returns (exit code, output)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    proc = subprocess.Popen(command, env=env, stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True)
    os.close(slave)
    output = b""
    pending = list(typed)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                output += chunk
            plain = re.sub(rb"\x1b\[[?0-9;]*[A-Za-z]", b"", output)
            if pending and plain.rstrip().endswith(b"$"):
                os.write(master, pending.pop(0))
                output += b"<typed>"
            if proc.poll() is not None and not ready:
                break
        return proc.wait(timeout=max(1, deadline - time.monotonic())), output
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)


class InteractiveShellTest(unittest.TestCase):
    """Wine gives a program started on a Unix terminal a console over it: our adb sees a
    console, as on Windows. What Wine's console does not pass on (Ctrl+C as a key) is left to
    the unit tests."""

    def test_interactive_shell_as_debian_adb(self):
        typed = ["echo \u7cfb\u7edf\r".encode(), b"exit 7\r"]
        with harness.temp_folder("us-pty-") as folder, contextlib.ExitStack() as stack:
            log = folder / "phone.log"
            phone = stack.enter_context(harness.phone("--log", str(log)))
            theirs = stack.enter_context(phone_lib.debian_adb())
            theirs.connect(phone.adb_port)
            theirs.wait_for_state(phone.serial)
            ours = Ours(stack)
            ours.attach(phone.serial)
            results = {}
            for who in ("theirs", "ours"):
                start = log.stat().st_size
                if who == "theirs":
                    command = ["adb", "-P", str(theirs.port), "-s", phone.serial, "shell"]
                    env = theirs.env
                else:
                    command = ["wine", str(ADB), "-s", phone.serial, "shell"]
                    env = harness.wine_env({"ANDROID_ADB_SERVER_PORT": str(ours.port),
                                            "USERPROFILE": harness.winpath(ours.home),
                                            "UPDATESWITCH_ADB_NO_SERVER_START": "0"})
                code, output = on_terminal(command, env, typed)
                lines = [line for line in log.read_bytes()[start:].decode().splitlines()
                         if "window size" in line or "shell line" in line]
                results[who] = (code, lines)
            self.assertEqual(results["theirs"],
                             (7, ["adb: window size 30x100,0x0", "adb: shell line echo \u7cfb\u7edf",
                                  "adb: shell line exit 7"]))
            self.assertEqual(results["ours"], results["theirs"], output)


class RebootAndKeysTest(unittest.TestCase):
    def test_reboot_passes_any_target_on(self):
        for target in ("fastboot", "recovery", ""):
            with self.subTest(target), contextlib.ExitStack() as stack:
                events = []
                for who in ("theirs", "ours"):
                    phone = stack.enter_context(harness.phone())
                    if who == "theirs":
                        adb = Theirs(stack.enter_context(phone_lib.debian_adb()))
                        adb.adb.connect(phone.adb_port)
                        adb.adb.wait_for_state(phone.serial)
                    else:
                        adb = Ours(stack)
                        adb.attach(phone.serial)
                    code, out, err = adb.run(["-s", phone.serial, "reboot"] +
                                             ([target] if target else []))
                    self.assertEqual(code, 0, (who, out, err))
                    events_file = Path(str(phone.state_file) + ".events")
                    deadline = time.monotonic() + 5
                    while not events_file.exists() and time.monotonic() < deadline:
                        time.sleep(0.1)
                    events.append(events_file.read_text())
                self.assertEqual(events[1], events[0])
                self.assertEqual(events[0], ("reboot " + target).strip() + "\n")

    def test_keygen_writes_a_key_debian_adb_uses(self):
        with harness.temp_folder("us-keygen-") as folder, contextlib.ExitStack() as stack:
            ours = Ours(stack)
            code, out, err = ours.run(["keygen", harness.winpath(folder / "k")])
            self.assertEqual((code, out, err), (0, b"", b""))
            self.assertTrue((folder / "k").read_text().startswith("-----BEGIN PRIVATE KEY-----"))
            home = folder / "home"
            (home / ".android").mkdir(parents=True)
            (folder / "k").rename(home / ".android" / "adbkey")
            phone = stack.enter_context(
                harness.phone("--mode", "unauthorized", "--trust-key", str(folder / "k.pub")))
            adb = stack.enter_context(phone_lib.debian_adb(home))
            adb.connect(phone.adb_port)
            self.assertEqual(adb.wait_for_state(phone.serial, timeout=15).stdout.strip(),
                             "device")
            self.assertEqual(ours.run(["keygen"])[0], 1)


if __name__ == "__main__":
    unittest.main()
