"""scripts/release, run on two fresh clones of the current commit in two
different folders: both give byte-identical archives and checksum files, and
the archive holds what a Windows user needs, with the version in its name
equal to the version block of the exe inside."""

import hashlib
import io
import os
import re
import struct
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TOOL_FILES = ("adb.exe", "AdbWinApi.dll", "AdbWinUsbApi.dll", "fastboot.exe")


def release(folder):
    """Clones the commit into folder, runs scripts/release there, returns dist/'s files."""
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "HEAD"], check=True,
                            capture_output=True, text=True).stdout.strip()
    subprocess.run(["git", "clone", "-q", "--no-checkout", str(ROOT), str(folder)], check=True)
    subprocess.run(["git", "-C", str(folder), "checkout", "-q", commit], check=True)
    env = dict(os.environ, US_JOBS=os.environ.get("US_JOBS", "2"))
    env.pop("SOURCE_DATE_EPOCH", None)
    with open(folder / "release.log", "wb") as log:
        done = subprocess.run([str(folder / "scripts" / "release")], cwd=folder, env=env,
                              stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                              timeout=1500)
    if done.returncode != 0:
        raise AssertionError((folder / "release.log").read_text(errors="replace")[-3000:])
    return {p.name: p.read_bytes() for p in sorted((folder / "dist").iterdir())}


def pe_time_stamps(image):
    """TimeDateStamp of the COFF header of every PE image in image: the
    program's own and those of the tool files it carries."""
    stamps = []
    for at in (m.start() for m in re.finditer(b"MZ", image)):
        if at + 0x40 > len(image):
            continue
        pe = at + struct.unpack_from("<I", image, at + 0x3C)[0]
        if pe + 12 <= len(image) and image[pe:pe + 4] == b"PE\0\0":
            stamps.append(struct.unpack_from("<I", image, pe + 8)[0])
    return stamps


def version_resource(image):
    """The time stamp of the PE image's own resource directory, and the data
    of its first RT_VERSION resource (not one inside a carried tool file)."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    resources_rva = struct.unpack_from("<I", image, directories + 2 * 8)[0]
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            size, address, _, raw = struct.unpack_from("<4I", image, table + 40 * i + 8)
            if address <= rva < address + size:
                return rva - address + raw
        raise ValueError(hex(rva))

    root = offset(resources_rva)

    def first_entry(directory, wanted=None):
        named, numbered = struct.unpack_from("<HH", image, directory + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", image, directory + 16 + 8 * i)
            if wanted is None or name == wanted:
                return root + (target & 0x7FFFFFFF)
        raise KeyError(wanted)

    leaf = first_entry(first_entry(first_entry(root, 16)))
    rva, size = struct.unpack_from("<II", image, leaf)
    return struct.unpack_from("<I", image, root + 4)[0], image[offset(rva):offset(rva) + size]


def fixed_version(image):
    """File and product version of the image's VS_FIXEDFILEINFO."""
    _, block = version_resource(image)
    at = block.index(struct.pack("<I", 0xFEEF04BD))
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", block, at + 8)
    show = lambda ms, ls: f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    return show(file_ms, file_ls), show(product_ms, product_ls)


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="us-release-")
        base = Path(cls.tmp.name)
        cls.first = release(base / "one")
        cls.second = release(base / "clone-two")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_two_clones_give_the_same_bytes(self):
        self.assertEqual(sorted(self.first), sorted(self.second))
        for name in self.first:
            self.assertEqual(hashlib.sha256(self.first[name]).hexdigest(),
                             hashlib.sha256(self.second[name]).hexdigest(), name)

    def test_archive_contents_and_checksums(self):
        names = [n for n in self.first if n.endswith(".zip")]
        self.assertEqual(len(names), 1, names)
        name = names[0]
        version = re.fullmatch(r"UpdateSwitch-(\d+\.\d+\.\d+\.\d+)-win32\.zip", name).group(1)
        digest = hashlib.sha256(self.first[name]).hexdigest()
        archive = zipfile.ZipFile(io.BytesIO(self.first[name]))
        exe_digest = hashlib.sha256(archive.read("UpdateSwitch.exe")).hexdigest()
        self.assertEqual(self.first["SHA256SUMS"].decode(),
                         f"{digest}  {name}\n{exe_digest}  UpdateSwitch.exe\n")

        self.assertEqual(archive.namelist(), ["UpdateSwitch.exe", "使用说明.txt", "LICENSE"])
        for info in archive.infolist():
            self.assertEqual(info.extra, b"", info.filename)
            self.assertEqual(archive.testzip(), None)
        exe = archive.read("UpdateSwitch.exe")
        self.assertEqual(fixed_version(exe), (version, version))
        # No link time in the program, nor in any of the four tool files it carries.
        self.assertEqual(pe_time_stamps(exe), [0] * (1 + len(TOOL_FILES)))
        self.assertEqual(version_resource(exe)[0], 0)  # nor in its resources

        guide = archive.read("使用说明.txt")
        self.assertTrue(guide.startswith(b"\xef\xbb\xbf"))  # Notepad takes it as UTF-8
        self.assertEqual(guide.count(b"\n"), guide.count(b"\r\n"))
        text = guide.decode("utf-8")
        for needed in ("华为", "荣耀", "连接失败", "禁用失败", "一律允许使用这台计算机进行调试",
                       "管理员", r"%USERPROFILE%\.android", "UpdateSwitch.exe", *TOOL_FILES):
            self.assertIn(needed, text)
        licence = archive.read("LICENSE")
        self.assertIn(b"MIT License", licence)
        self.assertEqual(licence.count(b"\n"), licence.count(b"\r\n"))


if __name__ == "__main__":
    unittest.main()
