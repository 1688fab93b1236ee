"""The USB double for the end-to-end tests: a Wine prefix of its own in which
SetupAPI lists simulated phones, the stand-in winusb.dll in that prefix's
system32, and the device model (usb_sim) behind it.

Under Wine, SetupAPI reads device interfaces from the registry (the
DeviceClasses and Enum\\USB keys), and CreateFileW on an interface path opens
the file of that (lower-case) name in the prefix's dosdevices folder. The
registry below holds every binding state the tests use (B1-B6); a device is
present while usb_sim keeps its dosdevices file, so each test starts usb_sim
with only the devices it wants.
"""

import contextlib
import os
import shutil
import subprocess
import time
from pathlib import Path

import harness

ANDROID_GUID = "{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b}"  # B1, B2
WINUSB_GUID = "{dee824ef-729b-4a0e-9c14-b7117d33a817}"  # B3: generic WinUSB class
VENDOR_GUID = "{5b1f3a1e-2f6b-4c3a-9f55-2d1a7c9e0b11}"  # a vendor's own GUID
USB_DEVICE_CLASS = "{88bae032-5a81-49f0-bc3d-a4ff138216d6}"


class Node:
    """One device node: its instance ID, driver, the interface classes it is
    registered under, and what its Device Parameters say."""

    def __init__(self, key, instance, serial, interfaces, params_guids, service="WinUSB",
                 proto="01"):
        self.key = key
        self.instance = instance
        self.serial = serial
        self.interfaces = interfaces
        self.params_guids = params_guids
        self.service = service
        self.proto = proto

    def path(self, guid):
        return "\\\\?\\" + self.instance.replace("\\", "#").lower() + "#" + guid

    def file_names(self):
        return [self.path(g)[4:].lower() for g in self.interfaces]


NODES = {n.key: n for n in [
    # B1/B2: the in-box WinUSB binding with the Android GUID.
    Node("adb", r"USB\VID_18D1&PID_4EE7\USBSIM01", "USBSIM01", [ANDROID_GUID], [ANDROID_GUID]),
    Node("adb2", r"USB\VID_18D1&PID_4EE7\USBSIM02", "USBSIM02", [ANDROID_GUID], [ANDROID_GUID]),
    # B3: generic WinUSB section, no GUID in Device Parameters.
    Node("generic", r"USB\VID_12D1&PID_107E\GENERIC01", "GENERIC01", [WINUSB_GUID], None),
    # B3: generic WinUSB with the phone's own GUID supplied.
    Node("vendor", r"USB\VID_12D1&PID_107F\VENDOR01", "VENDOR01", [VENDOR_GUID], [VENDOR_GUID]),
    # B6: one node, two interface GUIDs.
    Node("twoguids", r"USB\VID_18D1&PID_4EE8\TWOGUID1", "TWOGUID1", [ANDROID_GUID, WINUSB_GUID],
         [ANDROID_GUID, WINUSB_GUID]),
    # B4: a vendor child node without pid_/mi_ in its instance path.
    Node("huawei", r"USB\VID_12D1&SUBCLASS_42&PROT_01\7&2A1B3C4D&0&0001", "HWSIM001",
         [ANDROID_GUID], [ANDROID_GUID]),
    # B5: the Android GUID from a driver that is not WinUSB.
    Node("otherdriver", r"USB\VID_18D1&PID_4EE9\OTHERDRV1", "OTHERDRV1", [ANDROID_GUID],
         [ANDROID_GUID], service="AndroidUsb"),
    # A device without a serial number.
    Node("noserial", r"USB\VID_18D1&PID_4EEA\6&1A2B3C&0&1", "", [ANDROID_GUID], [ANDROID_GUID]),
    # A phone in fastboot mode (interface protocol 03).
    Node("fastboot", r"USB\VID_18D1&PID_4EE0\FBSIM001", "FBSIM001", [ANDROID_GUID],
         [ANDROID_GUID], proto="03"),
    # A WinUSB device of another kind (not FF/42) under the generic class.
    Node("camera", r"USB\VID_0BDA&PID_5678\CAM00001", "CAM00001", [WINUSB_GUID], None,
         proto="cam"),
]}


def _multi_sz(values):
    data = "".join(v + "\0" for v in values) + "\0"
    return "hex(7):" + ",".join(f"{b:02x}" for b in data.encode("utf-16-le"))


def _reg_string(s):
    return '"' + s.replace("\\", "\\\\") + '"'


def registry_text():
    lines = ["Windows Registry Editor Version 5.00", ""]
    base = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet"
    for n in NODES.values():
        key = base + "\\Enum\\" + n.instance
        if n.proto == "cam":
            compat = [r"USB\Class_0e&SubClass_01&Prot_00", r"USB\Class_0e"]
        else:
            compat = [rf"USB\Class_ff&SubClass_42&Prot_{n.proto}", r"USB\Class_ff&SubClass_42",
                      r"USB\Class_ff"]
        hw = n.instance.rsplit("\\", 1)[0]
        lines += [f"[{key}]", f'"ClassGUID"={_reg_string(USB_DEVICE_CLASS)}',
                  f'"Service"={_reg_string(n.service)}', f'"HardwareID"={_multi_sz([hw])}',
                  f'"CompatibleIDs"={_multi_sz(compat)}', ""]
        lines += [f"[{key}\\Device Parameters]"]
        if n.params_guids:
            lines += [f'"DeviceInterfaceGUIDs"={_multi_sz([g.upper() for g in n.params_guids])}']
        lines += [""]
        for g in n.interfaces:
            ikey = (base + "\\Control\\DeviceClasses\\" + g + "\\##?#" +
                    n.instance.replace("\\", "#") + "#" + g)
            lines += [f"[{ikey}]", f'"DeviceInstance"={_reg_string(n.instance)}', "",
                      f"[{ikey}\\#]", f'"SymbolicLink"={_reg_string(n.path(g))}', "",
                      f"[{ikey}\\#\\Control]", '"Linked"=dword:00000001', ""]
    return "\r\n".join(lines) + "\r\n"


class UsbPrefix:
    """A Wine prefix of the USB tests' own, cloned from the run's prefix."""

    def __init__(self, folder):
        self.folder = folder
        self.prefix = folder / "prefix"
        source = Path(os.environ["WINEPREFIX"])
        subprocess.run(["cp", "-al", str(source), str(self.prefix)], check=True)
        # Files Wine rewrites get copies of their own; hard links are for the rest.
        for name in ("system.reg", "user.reg", "userdef.reg"):
            p = self.prefix / name
            if p.exists():
                data = p.read_bytes()
                p.unlink()
                p.write_bytes(data)
        (self.prefix / ".update-timestamp").unlink(missing_ok=True)
        system32 = self.prefix / "drive_c/windows/system32"
        target = system32 / "winusb.dll"
        target.unlink(missing_ok=True)
        shutil.copyfile(harness.WINDOWS_TEST_BIN / "usb" / "winusb.dll", target)
        self.dosdevices = self.prefix / "dosdevices"
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        env = harness.wine_env(self.env())
        subprocess.run(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        reg = self.folder / "usb.reg"
        reg.write_bytes(registry_text().encode("utf-16"))
        for args in (["wineboot"], ["regedit", "/S", harness.winpath(reg)],
                     ["cmd.exe", "/c", "exit", "0"]):
            subprocess.run(["wine", *args], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def env(self, extra=None):
        env = {"WINEPREFIX": str(self.prefix),
               "WINEDLLOVERRIDES": "mscoree,mshtml=;winusb=n"}
        if extra:
            env.update(extra)
        return env

    def close(self):
        subprocess.run(["wineserver", "-k"], env=harness.wine_env(self.env()),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(self.folder, ignore_errors=True)


class UsbSim:
    """A running usb_sim. `command(...)` sends a control line and returns the answer."""

    def __init__(self, proc, port, state_file, log):
        self.proc = proc
        self.port = port
        self.state_file = state_file
        self.log = log

    def command(self, line):
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise RuntimeError("usb_sim ended: " +
                               (Path(self.log).parent / "usb_sim.err").read_text()[-3000:])
        answer = self.proc.stdout.readline().strip()
        if not answer.startswith("ok"):
            raise RuntimeError(f"usb_sim: {line}: {answer}")
        return answer

    def status(self, key):
        fields = dict(f.split("=") for f in self.command("status " + key).split()[1:])
        return {k: int(v) for k, v in fields.items()}

    def package_state(self, package="com.huawei.android.hwouc"):
        return harness.package_state(self.state_file, package)

    def log_text(self):
        return Path(self.log).read_text() if Path(self.log).exists() else ""


@contextlib.contextmanager
def usb_sim(prefix, nodes, packet=512, allow="always", extra=(), android=11):
    """Starts usb_sim with the given NODES keys present."""
    with harness.temp_folder("us-usb-") as folder:
        state = folder / "packages.txt"
        log = folder / "usb.log"
        cmd = [str(harness.HOST_BIN / "usb_sim"), "--state-file", str(state), "--allow", allow,
               "--log", str(log), *extra]
        for key in nodes:
            n = NODES[key]
            files = "|".join(str(prefix.dosdevices / f) for f in n.file_names())
            proto = {"03": "fastboot", "cam": "other"}.get(n.proto, "adb")
            driver = "winusb" if n.service == "WinUSB" else "other"
            cmd += ["--device", f"id={key},serial={n.serial},packet={packet},proto={proto},"
                                f"driver={driver},android={android},files={files}"]
        errors = open(folder / "usb_sim.err", "w")
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=errors, text=True)
        errors.close()
        line = proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            proc.kill()
            raise RuntimeError("usb_sim did not start")
        sim = UsbSim(proc, int(line[1]), state, log)
        try:
            yield sim
        finally:
            try:
                proc.stdin.write("quit\n")
                proc.stdin.flush()
                proc.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                proc.kill()
                proc.wait()


def run(prefix, sim, exe, args=(), cwd=None, timeout=120, env=None):
    """Runs a Windows program in the USB prefix, its output through files."""
    extra = prefix.env({"US_USB_SIM_PORT": str(sim.port)})
    if env:
        extra.update(env)
    with harness.temp_folder("us-usb-out-") as out:
        with open(out / "o", "wb") as o, open(out / "e", "wb") as e:
            start = time.monotonic()
            p = subprocess.run(["wine", str(exe), *args], cwd=cwd, env=harness.wine_env(extra),
                               stdin=subprocess.DEVNULL, stdout=o, stderr=e, timeout=timeout)
            p.elapsed = time.monotonic() - start
        p.stdout = (out / "o").read_bytes()
        p.stderr = (out / "e").read_bytes()
    return p


def run_until(prefix, sim, exe, args, log_text, timeout=60):
    """Starts a Windows program in the USB prefix and kills it once the model's log
    holds `log_text` (the phone is then busy with what the program asked)."""
    extra = prefix.env({"US_USB_SIM_PORT": str(sim.port)})
    seen = len(sim.log_text())
    with harness.temp_folder("us-usb-out-") as out:
        with open(out / "o", "wb") as o, open(out / "e", "wb") as e:
            p = subprocess.Popen(["wine", str(exe), *args], env=harness.wine_env(extra),
                                 stdin=subprocess.DEVNULL, stdout=o, stderr=e)
            deadline = time.monotonic() + timeout
            try:
                while log_text not in sim.log_text()[seen:]:
                    if time.monotonic() > deadline or p.poll() is not None:
                        raise RuntimeError(f"{log_text!r} never came (exit {p.poll()}, stderr "
                                           f"{(out / 'e').read_bytes()[-500:]!r}): " +
                                           sim.log_text()[-2000:])
                    time.sleep(0.05)
            finally:
                p.kill()
                p.wait()
