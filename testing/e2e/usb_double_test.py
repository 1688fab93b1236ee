"""The USB double's own tests: usb_sim spoken to directly, as the stand-in
winusb.dll speaks to it, and checked against the USB facts (W1-W8, A1-A3).
No Wine here; the device set-up is checked by usb_test.py through adb.exe."""

import shutil
import socket
import struct
import tempfile
import time
import unittest
from pathlib import Path

import harness

OPEN, DESC, IFACE, PIPE, SETPOL, GETPOL, READ, WRITE, ABORT, RESET = range(1, 11)
IN, OUT = 0x82, 0x01
TIMEOUT_POLICY = 3


class Host:
    """One WinUSB handle as the stand-in DLL holds it."""

    def __init__(self, port, device):
        self.port = port
        self.s = socket.create_connection(("127.0.0.1", port))
        err, data = self.call(OPEN, 0, 0, 0, device.encode())
        self.error = err
        self.id = struct.unpack("<I", data)[0] if err == 0 else 0

    def call(self, op, hid, a, b, data=b"", s=None):
        s = s or self.s
        s.sendall(struct.pack("<5I", op, hid, a, b, len(data)) + data)
        head = b""
        while len(head) < 8:
            head += s.recv(8 - len(head))
        err, n = struct.unpack("<2I", head)
        body = b""
        while len(body) < n:
            body += s.recv(n - len(body))
        return err, body

    def read(self, n, timeout_ms=0):
        self.call(SETPOL, self.id, IN, TIMEOUT_POLICY, struct.pack("<I", timeout_ms))
        return self.call(READ, self.id, IN, n)

    def write(self, data):
        return self.call(WRITE, self.id, OUT, 0, data)[0]

    def close(self):
        self.s.close()


def header(cmd, arg0, arg1, payload):
    c = struct.unpack("<I", cmd)[0]
    return struct.pack("<6I", c, arg0, arg1, len(payload), 0, c ^ 0xFFFFFFFF)


class Sim:
    def __init__(self, packet=512, extra=(), android=11):
        self.dir = Path(tempfile.mkdtemp(prefix="us-usbdouble-"))
        self.file = self.dir / "dev"
        cmd = [str(harness.HOST_BIN / "usb_sim"), "--state-file", str(self.dir / "p.txt"),
               "--device", f"id=p,serial=SER1,packet={packet},android={android},files={self.file}",
               "--allow", "manual", *extra]
        import subprocess
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.port = int(self.proc.stdout.readline().split()[1])

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def status(self):
        return dict(f.split("=") for f in self.command("status p").split()[1:])

    def stop(self):
        self.command("quit")
        self.proc.wait(5)
        shutil.rmtree(self.dir, ignore_errors=True)


class DoubleTest(unittest.TestCase):
    def setUp(self):
        self.sims = []

    def tearDown(self):
        for s in self.sims:
            s.stop()

    def connect(self, h, key=None):
        """Sends CNXN (and the public key when given); returns the AUTH token."""
        banner = b"host::\0"
        h.write(header(b"CNXN", 0x01000001, 1 << 20, banner))
        h.write(banner)
        time.sleep(0.3)  # past CancelWrites
        if key:
            h.write(header(b"AUTH", 3, 0, key))
            h.write(key)
            time.sleep(0.2)

    def read_all(self, h):
        out = b""
        while True:
            err, data = h.read(4096, 200)
            if err:
                return out
            out += data

    def sim(self, **kw):
        s = Sim(**kw)
        self.sims.append(s)
        return s

    def test_reads_are_whole_packets_and_merge_full_packet_writes(self):
        # The facts' own example (W1, W2): two 16 KiB writes and 100 bytes arrive as one
        # 32,868-byte read when the host asks for 33,280 bytes at 512-byte packets.
        sim = self.sim(packet=512)
        h = Host(sim.port, "p")
        sim.command("device-write-message p 32868")  # header, then 16 KiB, 16 KiB, 100 bytes
        err, data = h.read(512, 1000)
        self.assertEqual((err, len(data)), (0, 24))  # the header is a short packet
        err, data = h.read(33280, 1000)
        self.assertEqual((err, len(data)), (0, 32868))

    def test_excess_is_carried_to_the_next_read_and_lost_on_close(self):
        # W1: a read of 10 bytes takes a 64-byte packet; the rest comes with the next read.
        sim = self.sim(packet=64)
        h = Host(sim.port, "p")
        sim.command("device-write p " + "ab" * 80)  # 80 bytes: a full packet and 16
        self.assertEqual(h.read(10, 1000), (0, b"\xab" * 10))
        self.assertEqual(h.read(100, 1000), (0, b"\xab" * 54))
        self.assertEqual(h.read(100, 1000), (0, b"\xab" * 16))  # the short packet
        sim.command("device-write p " + "cd" * 30)
        self.assertEqual(h.read(10, 1000), (0, b"\xcd" * 10))
        h.close()  # the carried 20 bytes die with the handle, the queue does not (W8)
        sim.command("device-write p " + "ef" * 3)
        time.sleep(0.2)
        h2 = Host(sim.port, "p")
        self.assertEqual(h2.read(64, 1000), (0, b"\xef" * 3))

    def test_timeout_loses_what_the_read_gathered(self):
        # W3: a 1024-byte read that got one full packet and then silence times out with
        # ERROR_SEM_TIMEOUT, and that packet is gone.
        sim = self.sim(packet=512)
        h = Host(sim.port, "p")
        sim.command("device-write p " + "11" * 512)
        err, data = h.read(1024, 200)
        self.assertEqual(err, 121)
        sim.command("device-write p " + "22" * 3)
        self.assertEqual(h.read(1024, 1000), (0, b"\x22" * 3))

    def test_in_queue_outlives_the_host_program(self):
        # W8: what the phone queued stays for the next program.
        sim = self.sim()
        h = Host(sim.port, "p")
        sim.command("device-write p " + "55" * 7)
        h.close()
        time.sleep(0.2)
        h2 = Host(sim.port, "p")
        self.assertEqual(h2.read(512, 1000), (0, b"\x55" * 7))

    def test_second_opener_is_refused_and_the_path_is_a_folder(self):
        # W6: one program at a time; CreateFile meets a folder (ERROR_ACCESS_DENIED under Wine).
        sim = self.sim()
        h = Host(sim.port, "p")
        self.assertTrue(sim.file.is_dir())
        self.assertEqual(Host(sim.port, "p").error, 5)
        h.close()
        time.sleep(0.2)
        self.assertTrue(sim.file.is_file())
        self.assertEqual(sim.file.read_text(), "p")

    def test_unplug_kills_old_handles_and_replug_needs_a_new_one(self):
        # W7
        sim = self.sim()
        h = Host(sim.port, "p")
        sim.command("unplug p 22")
        self.assertFalse(sim.file.exists())
        self.assertEqual(h.read(512, 100)[0], 22)
        self.assertEqual(h.write(b"x" * 24), 22)
        sim.command("replug p")
        self.assertEqual(h.read(512, 100)[0], 22)
        self.assertEqual(Host(sim.port, "p").error, 0)

    def test_stall_fails_every_read_until_reset(self):
        # W3: AUTO_CLEAR_STALL off.
        sim = self.sim()
        h = Host(sim.port, "p")
        sim.command("stall p")
        self.assertEqual(h.read(512, 100)[0], 31)
        self.assertEqual(h.read(512, 100)[0], 31)
        self.assertEqual(h.call(RESET, h.id, IN, 0)[0], 0)
        self.assertEqual(h.read(512, 100)[0], 121)

    def test_adbd_header_and_zlp_rules(self):
        # A1/A2: a CNXN is answered with AUTH; a payload of a whole number of packets
        # without a ZLP runs into the next header and the connection drops.
        for packet in (64, 512, 1024):
            with self.subTest(packet=packet):
                sim = self.sim(packet=packet)
                h = Host(sim.port, "p")
                banner = b"host::\0"
                self.assertEqual(h.write(header(b"CNXN", 0x01000001, 1 << 20, banner)), 0)
                self.assertEqual(h.write(banner), 0)
                err, head = h.read(packet, 1000)
                self.assertEqual((err, head[:4], len(head)), (0, b"AUTH", 24))
                self.assertEqual(len(h.read(packet, 1000)[1]), 20)  # the token
                key = b"k" * packet  # a whole number of packets, no ZLP
                h.write(header(b"AUTH", 3, 0, key))
                h.write(key)
                h.write(header(b"AUTH", 3, 0, key))  # this header runs into the payload
                self.assertEqual(sim.status()["drops"], "1")

    def test_header_of_the_wrong_size_drops_the_connection(self):
        sim = self.sim(packet=512)
        h = Host(sim.port, "p")
        h.write(header(b"CNXN", 0x01000001, 4096, b"") + b"x")
        self.assertEqual(sim.status()["drops"], "1")

    def test_cnxn_cancels_older_writes_after_a_delay(self):
        # A3: the transfer already with the controller survives; later ones are cancelled
        # shortly after the CNXN, but a read right after the CNXN still gets them.
        sim = self.sim(packet=512, extra=["--cancel-delay-ms", "300"])
        h = Host(sim.port, "p")
        for b in ("01", "02", "03"):
            sim.command("device-write p " + b * 5)
        banner = b"host::\0"
        h.write(header(b"CNXN", 0x01000001, 1 << 20, banner))
        h.write(banner)
        self.assertEqual(h.read(512, 1000)[1], b"\x01" * 5)
        self.assertEqual(h.read(512, 1000)[1], b"\x02" * 5)  # read before the cancel
        time.sleep(0.5)
        self.assertEqual(h.read(512, 1000)[1][:4], b"AUTH")  # 03 was cancelled

    def test_prompt_rules(self):
        # A5: "allow once" lasts for that connection; the next CNXN is asked again.
        # A6: an Allow after the host reconnected is ignored on Android 11+, while Android 10
        # sends its CNXN on the current connection whatever happened since.
        key = (Path(__file__).resolve().parents[2] / "carried/adb/testdata/adbkey.pub").read_bytes()
        key = key.strip() + b"\0"
        for android, online_after_stale_tap in ((11, "0"), (10, "1")):
            with self.subTest(android=android):
                sim = self.sim(android=android)
                h = Host(sim.port, "p")
                self.connect(h, key)
                self.assertEqual(sim.status()["prompting"], "1")
                self.assertEqual(sim.command("tap p once"), "ok")
                self.assertIn(b"CNXN", self.read_all(h))
                self.connect(h)  # a new connection: asked again
                self.assertEqual(sim.status()["online"], "0")
                self.connect(h, key)
                self.connect(h)  # the host gave up on that prompt and reconnected
                self.assertEqual(sim.command("tap p always"), "ok")
                self.assertEqual(sim.status()["online"], online_after_stale_tap)


if __name__ == "__main__":
    unittest.main(verbosity=2)
