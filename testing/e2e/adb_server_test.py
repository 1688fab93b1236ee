"""adb.exe's background server under Wine: started by the first command, kept between runs,
one authorisation per phone connection ("allow once" asks again only after the server ends),
the utility's runner seeing the end of its pipe while the server lives on, the utility's whole
session through it, the host protocol checked against Debian's adb, and bad input.

Every test gets its own server port and key folder, and stops its server at the end. Wine's
output goes to files: a background server keeps whatever Unix descriptors it inherited."""

import contextlib
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import harness
from app_lib import CHECK_BUTTON, DISABLE_BUTTON, ENABLE_BUTTON, Driver
import json

from phone_lib import DebianAdb, npm_peer_dir

ADB = harness.WINDOWS_BIN / "adb.exe"
PROBE = harness.WINDOWS_TEST_BIN / "pipe_eof_probe.exe"
OUR_VERSION = 1041
START_FAILURE = "连接失败！请检查是否开启USB调试  或 数据线损坏 "
BOX_TITLE = "信息："


def run_files(args, env, cwd=None, timeout=90):
    """Runs wine with its output in files; returns (code, stdout bytes, stderr bytes)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run(["wine", *map(str, args)], env=harness.wine_env(env), cwd=cwd,
                           stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        return p.returncode, out.read(), err.read()


def frame(request):
    return b"%04x" % len(request) + request


def ask(port, request, read_all=True, timeout=10):
    """One smart-socket request from Python; returns everything the server sent."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(frame(request))
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
            if not read_all:
                break
        return data


class ServerCase(unittest.TestCase):
    """A private port and key folder, and our server stopped at the end."""

    def setUp(self):
        self.port = harness.free_port()
        self.home = Path(tempfile.mkdtemp(prefix="us-srv-home-"))
        self.addCleanup(shutil.rmtree, self.home, True)
        self.addCleanup(self.stop_server)

    def env(self, serial=None, **extra):
        env = {"ANDROID_ADB_SERVER_PORT": str(self.port), "USERPROFILE": harness.winpath(self.home),
               "UPDATESWITCH_ADB_NO_SERVER_START": "0", **extra}
        if serial:
            env["ANDROID_SERIAL"] = serial
        return env

    def adb(self, *args, serial=None, **extra):
        return run_files([ADB, *args], self.env(serial, **extra))

    def stop_server(self):
        if harness.listening(self.port):
            self.adb("kill-server")
        deadline = time.monotonic() + 10
        while harness.listening(self.port) and time.monotonic() < deadline:
            time.sleep(0.1)

    def state_until(self, serial, want, seconds=15):
        deadline = time.monotonic() + seconds
        while True:
            code, out, err = self.adb("get-state", serial=serial)
            if out.strip() == want.encode() or time.monotonic() > deadline:
                return code, out, err
            time.sleep(0.3)


def prompts(path):
    return Path(path).read_text().count("prompt") if Path(path).exists() else 0


class AllowOnce(ServerCase):
    def test_one_prompt_while_the_server_runs_and_a_new_one_after_it_ends(self):
        with harness.temp_folder() as t:
            asked = t / "prompts.txt"
            with harness.phone("--allow", "once", "--accept-delay-ms", "1500",
                               "--prompts-file", str(asked)) as phone:
                code, out, err = self.adb("get-state", serial=phone.serial)
                # The first command starts the server; the phone is still asking the user.
                self.assertEqual(out, b"unknown\r\n")
                self.assertEqual(code, 1)
                self.assertIn(b"* daemon not running. starting it now on port %d *\n" % self.port,
                              err)
                self.assertIn(b"* daemon started successfully *\n", err)
                self.assertIn(b"Always allow", err)
                self.assertNotIn(b"evice", err)

                code, out, err = self.state_until(phone.serial, "device")
                self.assertEqual((code, out, err), (0, b"device\r\n", b""))
                code, out, err = self.adb("get-serialno", serial=phone.serial)
                self.assertEqual((code, out, err), (0, phone.serial.encode() + b"\r\n", b""))
                for args, text, state in ((["pm", "disable-user", "com.huawei.android.hwouc"],
                                           b"new state: disabled-user", "disabled-user"),
                                          (["pm", "enable", "com.huawei.android.hwouc"],
                                           b"new state: enabled", "enabled")):
                    code, out, err = self.adb("shell", *args, serial=phone.serial)
                    self.assertEqual(code, 0, err)
                    self.assertIn(text, out)
                    self.assertEqual(phone.package_state(), state)
                code, out, _ = self.adb("devices", "-l")
                self.assertIn(phone.serial.encode() + b" ", out)
                self.assertIn(b" device product:simphone model:SimPhone_11", out)
                self.assertEqual(prompts(asked), 1)

                # A new server means a new connection: "allow once" asks again.
                code, _, err = self.adb("kill-server")
                self.assertEqual(code, 0, err)
                self.assertFalse(harness.listening(self.port))
                self.state_until(phone.serial, "device")
                self.assertEqual(prompts(asked), 2)

    def test_a_trusted_phone_is_device_on_the_first_cold_command(self):
        with harness.phone() as phone:  # "always allow": the key stays stored
            self.state_until(phone.serial, "device")
            self.adb("kill-server")
            code, out, err = self.adb("get-state", serial=phone.serial)
            self.assertEqual((code, out), (0, b"device\r\n"))
            self.assertIn(b"* daemon started successfully *", err)

    def test_server_commands(self):
        code, _, err = self.adb("kill-server")
        self.assertEqual(code, 0)
        self.assertIn(b"no adb server is running on port %d" % self.port, err)
        code, out, err = self.adb("start-server")
        self.assertEqual((code, out), (0, b""))
        self.assertIn(b"* daemon started successfully *", err)
        self.assertTrue(harness.listening(self.port))
        code, out, err = self.adb("start-server")  # already running: nothing to say
        self.assertEqual((code, out, err), (0, b"", b""))
        self.assertEqual(ask(self.port, b"host:version"), b"OKAY0004%04x" % OUR_VERSION)
        with harness.phone("--mode", "noauth") as phone:
            code, out, _ = self.adb("connect", phone.serial)
            self.assertEqual((code, out), (0, b"connected to %s\r\n" % phone.serial.encode()))
            code, out, _ = self.adb("connect", phone.serial)
            self.assertEqual(out, b"already connected to %s\r\n" % phone.serial.encode())
            code, out, _ = self.adb("devices")
            self.assertEqual(out, b"List of devices attached\r\n%s\tdevice\r\n\r\n"
                             % phone.serial.encode())
            code, out, _ = self.adb("disconnect", phone.serial)
            self.assertEqual(out, b"disconnected %s\r\n" % phone.serial.encode())
            code, out, _ = self.adb("devices")
            self.assertEqual(out, b"List of devices attached\r\n\r\n")


class UtilityThroughServer(ServerCase):
    def test_the_runner_sees_end_of_file_while_the_server_lives_on(self):
        with harness.phone("--mode", "noauth") as phone:
            env = self.env(phone.serial)
            code, out, err = run_files([PROBE, "adb get-state"], env, cwd=harness.WINDOWS_BIN)
            self.assertEqual(code, 0, err)
            lines = dict(line.split(" ", 1) for line in out.decode().splitlines())
            runner = bytes.fromhex(lines["runner-output"])
            self.assertIn(b"* daemon started successfully *", runner)
            self.assertTrue(runner.endswith(b"device\r\n"), runner)
            self.assertIn("eof-after-exit-ms", lines, out)
            self.assertLess(int(lines["eof-after-exit-ms"]), 2000)
            self.assertEqual(bytes.fromhex(lines["pipe-output"]), b"device\r\n")
            # ... and the server that the first command started still answers.
            self.assertEqual(ask(self.port, b"host:version"), b"OKAY0004%04x" % OUR_VERSION)

    def test_a_whole_session_with_allow_once_asks_once(self):
        with harness.temp_folder() as t:
            asked = t / "prompts.txt"
            folder = t / "run"
            folder.mkdir()
            shutil.copy(harness.WINDOWS_BIN / "UpdateSwitch.exe", folder)
            with harness.phone("--allow", "once", "--accept-delay-ms", "1000",
                               "--prompts-file", str(asked)) as phone:
                driver = Driver(env=self.env(phone.serial))
                try:
                    driver.ok("start", harness.winpath(folder / "UpdateSwitch.exe"),
                              harness.winpath(folder))
                    # The start-up check finds the phone still asking the user.
                    box = driver.ok("wait-box", 60000)
                    self.assertEqual((box["title"], box["text"]), (BOX_TITLE, START_FAILURE))
                    driver.ok("press-ok", 5000)
                    time.sleep(2)  # the user taps "Allow" (without "always")
                    driver.ok("click", CHECK_BUTTON)
                    self.assertTrue(driver.ok("no-box", 3000)["ok"])
                    title = driver.ok("state")["title"]
                    self.assertTrue(title.startswith("设备序列号：" + phone.serial + "\r\n"), title)
                    for button, text, state in ((DISABLE_BUTTON, "禁用成功", "disabled-user"),
                                                (ENABLE_BUTTON, "启用成功", "enabled")):
                        driver.ok("click", button)
                        box = driver.ok("wait-box", 60000)
                        self.assertEqual(box["text"], text)
                        self.assertEqual(phone.package_state(), state)
                        driver.ok("press-ok", 5000)
                finally:
                    driver.close()
                self.assertEqual(prompts(asked), 1)


class Peers(ServerCase):
    def test_debian_adb_replaces_our_server_cleanly(self):
        with harness.phone("--mode", "noauth") as phone:
            code, _, err = self.adb("connect", phone.serial)
            self.assertEqual(code, 0, err)
            debian = DebianAdb(self.home / "debian-home")
            debian.port = self.port
            debian.home.mkdir(parents=True)
            try:
                r = debian.run("devices")
                self.assertIn("doesn't match this client", r.stderr)
                self.assertEqual(r.returncode, 0, r.stderr)
                # Debian's own server now answers on the port, and ours is gone.
                self.assertEqual(ask(self.port, b"host:version"), b"OKAY00040029")
                # Our client uses the foreign server as it is, and never stops it.
                code, out, err = self.adb("get-state", serial=phone.serial)
                self.assertEqual(out, b"device\r\n", err)
                self.assertEqual(ask(self.port, b"host:version"), b"OKAY00040029")
            finally:
                debian.stop()

    def test_debian_adb_client_talks_to_our_server(self):
        # Debian's client kills any server whose version is not its own; the raw requests
        # it sends are checked here against ours instead.
        with harness.phone("--mode", "noauth") as phone:
            self.adb("connect", phone.serial)
            serial = phone.serial.encode()
            self.assertEqual(ask(self.port, b"host:get-state"), b"OKAY0006device")
            self.assertEqual(ask(self.port, b"host-serial:%s:get-serialno" % serial),
                             b"OKAY%04x%s" % (len(serial), serial))
            features = (b"shell_v2,cmd,stat_v2,ls_v2,fixed_push_mkdir,apex,"
                        b"fixed_push_symlink_timestamp")
            self.assertEqual(ask(self.port, b"host:features"),
                             b"OKAY%04x%s" % (len(features), features))
            self.assertEqual(ask(self.port, b"host:get-devpath"), b"OKAY0007unknown")
            tport = ask(self.port, b"host:tport:any", read_all=False)
            self.assertTrue(tport.startswith(b"OKAY"))
            with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                s.sendall(frame(b"host:transport-any"))
                self.assertEqual(s.recv(4), b"OKAY")
                s.sendall(frame(b"exec:echo hello"))
                data = b""
                while (chunk := s.recv(4096)):
                    data += chunk
                self.assertEqual(data, b"OKAYhello\n")
            with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                s.sendall(frame(b"host:transport-any") + frame(b"frobnicate:"))
                self.assertEqual(s.recv(4), b"OKAY")
                self.assertEqual(s.recv(64), b"FAIL0006closed")
            self.assertEqual(ask(self.port, b"host:frobnicate"),
                             b"FAIL0014unknown host service")
            self.assertEqual(ask(self.port, b"host-serial:nosuch:get-state"),
                             b"FAIL0019device 'nosuch' not found")
            self.assertEqual(ask(self.port, b"shell:ls"), b"FAIL001ddevice offline (no transport)")


class YumeChanServerClient(ServerCase):
    def test_devices_state_shell_and_tracker_through_our_server(self):
        with harness.phone("--mode", "noauth") as phone:
            code, _, err = self.adb("connect", phone.serial)
            self.assertEqual(code, 0, err)
            r = subprocess.run(["node", str(npm_peer_dir() / "server-peer.mjs"), "--port",
                                str(self.port), "--serial", phone.serial, "--command",
                                "echo out; echo err >&2; exit 3"],
                               capture_output=True, text=True, timeout=60)
            lines = [json.loads(line) for line in r.stdout.splitlines()]
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            got = {k: v for line in lines for k, v in line.items()}
            self.assertEqual(got["version"], OUR_VERSION)
            self.assertEqual(got["tracked"], [{"serial": phone.serial, "state": "device"}])
            self.assertEqual(got["devices"], [{"serial": phone.serial, "state": "device",
                                               "model": "SimPhone_11", "transportId": 1}])
            self.assertEqual(got["state"], "device")
            self.assertEqual((got["stdout"], got["stderr"], got["exitCode"]),
                             ("out\n", "err\n", 3))
            self.assertEqual(got["removed"], [phone.serial])


class PortHeldByAnotherProgram(ServerCase):
    def test_the_client_does_the_job_itself_with_one_notice(self):
        import threading
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        self.port = listener.getsockname()[1]
        stop = threading.Event()

        def serve():
            listener.settimeout(0.2)
            while not stop.is_set():
                try:
                    conn, _ = listener.accept()
                except socket.timeout:
                    continue
                with conn:
                    conn.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\n")

        thread = threading.Thread(target=serve)
        thread.start()
        try:
            with harness.phone("--mode", "noauth") as phone:
                code, out, err = self.adb("get-state", serial=phone.serial)
                self.assertEqual((code, out), (0, b"device\r\n"), err)
                self.assertEqual(err.count(b"is held by a program that is not an adb server"), 1,
                                 err)
                self.assertNotIn(b"daemon", err)
        finally:
            stop.set()
            thread.join()
            listener.close()


class BadInput(ServerCase):
    def test_bad_requests_are_closed_and_the_server_goes_on(self):
        self.adb("start-server")
        for raw in (b"0000", b"zzzzhost:version", b"00\x01\x02", b"-001"):
            with self.subTest(raw=raw), socket.create_connection(("127.0.0.1", self.port),
                                                                  timeout=10) as s:
                s.sendall(raw)
                self.assertEqual(s.recv(100), b"")
        # Half a request, then silence: the others are served meanwhile, and it is let go.
        stalled = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        stalled.sendall(b"0100host:")
        self.assertEqual(ask(self.port, b"host:version"), b"OKAY0004%04x" % OUR_VERSION)
        begun = time.monotonic()
        self.assertEqual(stalled.recv(100), b"")
        self.assertLess(time.monotonic() - begun, 20)
        stalled.close()
        # Many clients at once: each is served or closed, and the server still answers.
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        many = []
        for _ in range(1000):
            try:
                many.append(socket.create_connection(("127.0.0.1", self.port), timeout=10))
            except OSError:
                break
        self.assertGreater(len(many), 900)
        # Each is answered or closed; a request on one of the last still gets its answer or a
        # closed socket, never a hang.
        many[-1].sendall(frame(b"host:version"))
        many[-1].settimeout(30)
        try:
            self.assertIn(many[-1].recv(100), (b"", b"OKAY0004%04x" % OUR_VERSION))
        except ConnectionResetError:
            pass
        for s in many:
            s.close()
        self.assertEqual(ask(self.port, b"host:version"), b"OKAY0004%04x" % OUR_VERSION)


if __name__ == "__main__":
    unittest.main()
