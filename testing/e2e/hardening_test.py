"""UpdateSwitch.exe runs elevated from wherever the user saved it, and starts
cmd.exe and our adb.exe, elevated too. Tried here as an attacker would:
files planted beside the program, and hostile peers on loopback.

- planted cmd.exe, adb.com, adb.bat, adb.cmd, bcrypt.dll and winusb.dll
  (testing/planted/): each leaves a marker if it is ever run or loaded, and
  none may appear while the utility connects to the simulated phone;
- an adb server that streams a shell's output without end: the utility stays
  small, and its children are gone soon after it is ended;
- an adb server that trickles one byte at a time, and a phone that talks
  without end but never finishes its handshake: adb ends within its deadline.

Facts modelled by the hostile peers (reference adb-facts.md, server-facts.md):
  S1: a smart-socket request is 4 hex digits of length plus text; the answer
      is "OKAY" or "FAIL" + 4 hex digits + reason; a query's OKAY is followed
      by 4 hex digits of length and the text.
  A1: an ADB message is a 24-byte header (command, arg0, arg1, data_length,
      data_check = byte sum of the payload, magic = command XOR 0xFFFFFFFF),
      all little-endian, then the payload.
"""

import contextlib
import os
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest
import uuid
from pathlib import Path

import harness
from app_lib import DISABLE_BUTTON, Driver

PREFIX = "设备序列号："
START_SUFFIX = "        设备连接成功！"


def linux_processes_tagged(tag):
    """Linux pids of the utility and of the interpreters and adbs whose environment holds
    US_HARDEN_TAG=tag: Wine hands a Windows process's environment on to the Unix process that
    carries it. Wine's own helpers that one of them happened to start (the desktop's
    explorer.exe) are no children of the utility's and are left out."""
    want = f"US_HARDEN_TAG={tag}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environ = (entry / "environ").read_bytes()
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if want in environ.split(b"\0") and any(
                word in cmdline.lower() for word in ("updateswitch", "cmd.exe", "adb")):
            found.append((int(entry.name), cmdline))
    return found


def resident_mib(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


class Listener:
    """A TCP server on a private loopback port that hands each connection to `serve`."""

    def __init__(self, serve):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.serve = serve
        self.stopped = threading.Event()
        self.requests = []
        self.sent = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        with conn:
            try:
                self.serve(self, conn)
            except OSError:
                pass

    def close(self):
        self.stopped.set()
        self.sock.close()


def read_request(conn):
    """S1: one smart-socket request."""
    head = b""
    while len(head) < 4:
        piece = conn.recv(4 - len(head))
        if not piece:
            raise OSError("closed")
        head += piece
    length = int(head, 16)
    body = b""
    while len(body) < length:
        piece = conn.recv(length - len(body))
        if not piece:
            raise OSError("closed")
        body += piece
    return body.decode()


def query_answer(text):
    return b"OKAY" + f"{len(text):04x}".encode() + text.encode()


def streaming_server(listener, conn):
    """Answers as a server with one phone in state device, and then streams the output of any
    shell without end (S1)."""
    while True:
        request = read_request(conn)
        listener.requests.append(request)
        if request.endswith("get-state"):
            conn.sendall(query_answer("device"))
        elif request.endswith("get-serialno"):
            conn.sendall(query_answer("HOSTILE01"))
        elif request.endswith("features"):
            conn.sendall(query_answer(""))  # no shell_v2: the raw shell stream
        elif request.endswith("version"):
            conn.sendall(query_answer("0029"))
        elif request.startswith("host:transport") or request.startswith("host-serial:") and \
                request.endswith(":transport"):
            conn.sendall(b"OKAY")
        elif request.startswith("shell"):
            conn.sendall(b"OKAY")
            block = b"flood " * 10922
            while not listener.stopped.is_set():
                conn.sendall(block)
                listener.sent += len(block)
            return
        else:
            reason = b"unknown request"
            conn.sendall(b"FAIL" + f"{len(reason):04x}".encode() + reason)
            return


def trickling_server(listener, conn):
    """A server that answers every request with OKAY and a 255-byte answer, one byte every 5 s:
    never silent for long, never done (S1)."""
    listener.requests.append(read_request(conn))
    conn.sendall(b"OKAY00ff")
    while not listener.stopped.is_set():
        conn.sendall(b"x")
        listener.stopped.wait(5)


def message(command, arg0, arg1, payload=b""):
    """A1: one ADB message."""
    code = struct.unpack("<I", command)[0]
    return struct.pack("<6I", code, arg0, arg1, len(payload), sum(payload) & 0xFFFFFFFF,
                       code ^ 0xFFFFFFFF) + payload


def noisy_phone(listener, conn):
    """A phone that answers our CNXN with a well-formed message that means nothing to a host
    (a stream's data for a stream never opened) every 100 ms, and never sends its own CNXN."""
    conn.recv(65536)
    listener.requests.append("CNXN")
    while not listener.stopped.is_set():
        conn.sendall(message(b"WRTE", 7, 7, b"noise"))
        listener.stopped.wait(0.1)


@contextlib.contextmanager
def listening(serve):
    listener = Listener(serve)
    try:
        yield listener
    finally:
        listener.close()


def run_captured(command, env, timeout, cwd=None):
    """Runs a Wine command line with its output captured through files, not pipes: a process
    that it leaves running (an adb server) could keep a pipe open. Returns (seconds, stdout,
    stderr) as text."""
    with harness.temp_folder("us-out-") as out:
        begun = time.monotonic()
        with open(out / "stdout", "wb") as stdout, open(out / "stderr", "wb") as stderr:
            subprocess.run(command, cwd=cwd, env=harness.wine_env(env), stdin=subprocess.DEVNULL,
                           stdout=stdout, stderr=stderr, timeout=timeout)
        seconds = time.monotonic() - begun
        return (seconds, (out / "stdout").read_bytes().decode(errors="replace"),
                (out / "stderr").read_bytes().decode(errors="replace"))


def run_adb(args, env, timeout=120):
    """Our adb.exe from the build folder."""
    return run_captured(["wine", str(harness.WINDOWS_BIN / "adb.exe"), *args], env, timeout)


class PlantedFiles(unittest.TestCase):
    def test_nothing_planted_beside_the_utility_is_run_or_loaded(self):
        planted_exe = harness.WINDOWS_TEST_BIN / "planted_exe.exe"
        planted_dll = harness.WINDOWS_TEST_BIN / "planted_dll.dll"

        def script(folder, name):
            (folder / name).write_text(f"@echo off\r\necho ran> \"%~dp0{name}.ran\"\r\n")

        # One case per way in, so that each one shows on its own.
        cases = [
            ("an interpreter found before System32's", {"cmd.exe": planted_exe}),
            ("an adb that cmd.exe would try before adb.exe",
             {"adb.com": planted_exe, "adb.bat": script, "adb.cmd": script}),
            ("DLLs that are not KnownDLLs", {"bcrypt.dll": planted_dll, "winusb.dll": planted_dll}),
        ]
        for name, plants in cases:
            with self.subTest(name), harness.phone() as phone, harness.temp_folder() as parent:
                folder = parent / "Downloads"
                folder.mkdir()
                shutil.copy(harness.WINDOWS_BIN / "UpdateSwitch.exe", folder)
                for file_name, source in plants.items():
                    if callable(source):
                        source(folder, file_name)
                    else:
                        shutil.copy(source, folder / file_name)
                # Wine's loader told to prefer a DLL found along the search path over its own,
                # as Windows' loader does for any DLL that is not a KnownDLL.
                overrides = os.environ.get("WINEDLLOVERRIDES", "mscoree,mshtml=")
                env = {"ANDROID_SERIAL": phone.serial,
                       "WINEDLLOVERRIDES": overrides + ";bcrypt,winusb=n,b"}
                driver = Driver(env=env)
                try:
                    driver.ok("start", harness.winpath(folder / "UpdateSwitch.exe"),
                              harness.winpath(folder))
                    shown = driver("wait-window", 60000).get("ok")
                    title = driver.ok("state")["title"] if shown else None
                finally:
                    driver.close()
                markers = sorted(p.name for p in folder.iterdir()
                                 if p.name.endswith((".ran", ".loaded")))
                self.assertEqual(markers, [])
                # The whole road ran: cmd.exe from System32, our adb.exe, and CNG (bcrypt.dll)
                # for the key that the phone asked for: it sends AUTH before its CNXN.
                self.assertEqual(title, PREFIX + phone.serial + "\r\n" + START_SUFFIX)

    def test_a_tool_file_left_empty_is_written_again(self):
        with harness.phone() as phone, harness.temp_folder() as parent:
            folder = parent / "run"
            folder.mkdir()
            home = parent / "home"
            home.mkdir()
            shutil.copy(harness.WINDOWS_BIN / "UpdateSwitch.exe", folder)
            (folder / "adb.exe").write_bytes(b"")  # an interrupted write
            driver = Driver(env={"ANDROID_SERIAL": phone.serial,
                                 "USERPROFILE": harness.winpath(home)})
            try:
                driver.ok("start", harness.winpath(folder / "UpdateSwitch.exe"),
                          harness.winpath(folder))
                driver.ok("wait-window", 60000)
                self.assertEqual(driver.ok("state")["title"],
                                 PREFIX + phone.serial + "\r\n" + START_SUFFIX)
            finally:
                driver.close()
            self.assertEqual((folder / "adb.exe").read_bytes(),
                             (harness.WINDOWS_BIN / "adb.exe").read_bytes())


class HostilePeers(unittest.TestCase):
    def test_an_endless_shell_stream_neither_fills_the_utility_nor_outlives_it(self):
        tag = uuid.uuid4().hex
        with listening(streaming_server) as server, harness.temp_folder() as parent:
            folder = parent / "run"
            folder.mkdir()
            shutil.copy(harness.WINDOWS_BIN / "UpdateSwitch.exe", folder)
            env = {"ANDROID_ADB_SERVER_PORT": str(server.port), "US_HARDEN_TAG": tag,
                   "USERPROFILE": harness.winpath(parent)}
            driver = Driver(env=env)
            try:
                driver.ok("start", harness.winpath(folder / "UpdateSwitch.exe"),
                          harness.winpath(folder))
                driver.ok("wait-window", 60000)
                self.assertEqual(driver.ok("state")["title"], PREFIX + "HOSTILE01\r\n" + START_SUFFIX)
                driver.ok("click", DISABLE_BUTTON)
                deadline = time.monotonic() + 30
                while not any(r.startswith("shell") for r in server.requests):
                    self.assertLess(time.monotonic(), deadline, "the shell never began")
                    time.sleep(0.1)
                utility = [pid for pid, cmd in linux_processes_tagged(tag) if "UpdateSwitch" in cmd]
                self.assertEqual(len(utility), 1, linux_processes_tagged(tag))
                # Without a bound the utility grew by about 10 MB a second here.
                peak = 0.0
                sent_before = server.sent
                until = time.monotonic() + 90
                while server.sent - sent_before < (80 << 20) and time.monotonic() < until:
                    peak = max(peak, resident_mib(utility[0]))
                    time.sleep(0.25)
                flood_mib = (server.sent - sent_before) / (1 << 20)
                if os.environ.get("US_HARDEN_VERBOSE"):
                    print(f"peak {peak:.1f} MiB while {flood_mib:.0f} MiB went through")
                self.assertLess(peak, 64, f"the utility grew to {peak:.0f} MiB")
                # The flood did reach it: more than the bound went through.
                self.assertGreaterEqual(flood_mib, 80)
                children = [p for p in linux_processes_tagged(tag) if "UpdateSwitch" not in p[1]]
                self.assertTrue(children, "the shell's adb is not running")
            finally:
                driver.close()  # ends the utility, which is still waiting for its command
            deadline = time.monotonic() + 5
            left = linux_processes_tagged(tag)
            while left and time.monotonic() < deadline:
                time.sleep(0.1)
                left = linux_processes_tagged(tag)
            self.assertEqual(left, [], "children outlived the utility")

    def test_adb_gives_up_on_a_trickling_server_and_a_noisy_phone_within_its_deadlines(self):
        cases = [
            # (name, peer, how adb finds it, bound in seconds: the deadline plus Wine's start-up)
            ("server that trickles its answer", trickling_server, "server", 30 + 10),
            ("phone that talks but never finishes its handshake", noisy_phone, "phone", 15 + 10),
        ]
        for name, serve, kind, bound in cases:
            with self.subTest(name), listening(serve) as peer, harness.temp_folder() as home:
                env = {"USERPROFILE": harness.winpath(home)}
                if kind == "server":
                    env["ANDROID_ADB_SERVER_PORT"] = str(peer.port)
                else:
                    env["ANDROID_SERIAL"] = f"127.0.0.1:{peer.port}"
                seconds, out, err = run_adb(["get-state"], env, timeout=bound + 60)
                self.assertTrue(peer.requests, "adb never reached the peer")
                self.assertEqual(out, "unknown\r\n", err)
                self.assertLess(seconds, bound, err)


class UnusableKey(unittest.TestCase):
    def test_a_key_file_that_cannot_be_used_is_named_with_its_remedy(self):
        noise = bytes((i * 7919) % 251 for i in range(3000))
        kinds = (("random bytes", lambda p: p.write_bytes(noise)),
                 ("empty", lambda p: p.write_bytes(b"")),
                 ("a folder", lambda p: p.mkdir()))
        # Straight to the phone, and through the background server, which meets the phone's
        # key request itself and must pass the key's problem on.
        for route in ("direct", "server"):
            for name, make in kinds:
                with self.subTest(route=route, key=name), harness.phone() as phone, \
                        harness.temp_folder() as home:
                    (home / ".android").mkdir()
                    make(home / ".android" / "adbkey")
                    env = {"ANDROID_SERIAL": phone.serial}
                    if route == "server":
                        env.update({"ANDROID_ADB_SERVER_PORT": str(harness.free_port()),
                                    "UPDATESWITCH_ADB_NO_SERVER_START": "0"})
                    # Wine sets USERPROFILE itself for a program started from Linux; a child
                    # of cmd.exe keeps what cmd hands it.
                    line = f"set USERPROFILE={harness.winpath(home)}&& adb.exe get-state"
                    try:
                        _, out, err = run_captured(["wine", "cmd.exe", "/c", line], env, 120,
                                                   cwd=harness.WINDOWS_BIN)
                    finally:
                        if route == "server":
                            run_captured(["wine", "cmd.exe", "/c", "adb.exe kill-server"], env,
                                         60, cwd=harness.WINDOWS_BIN)
                    self.assertEqual(out, "unknown\r\n", err)
                    self.assertIn("adbkey cannot be used", err)
                    self.assertIn("Move it elsewhere", err)
                    self.assertNotIn("allow USB debugging", err)  # a prompt that could never come


if __name__ == "__main__":
    unittest.main()
