"""UpdateSwitch.exe runs elevated: it must not load any DLL from its own
folder (a planted DLL there would run with administrator rights). So its
import table may name only DLLs that Windows itself provides."""

import struct
import unittest
from pathlib import Path

import harness

SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll", "advapi32.dll", "shell32.dll",
    "comctl32.dll", "ole32.dll", "oleaut32.dll", "shlwapi.dll", "ntdll.dll", "ws2_32.dll",
    "bcrypt.dll", "crypt32.dll", "setupapi.dll", "version.dll", "uxtheme.dll", "comdlg32.dll",
}


def imported_dlls(path):
    data = Path(path).read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError(f"{path}: not a PE file")
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    import_rva = struct.unpack_from("<I", data, directories + 8)[0]
    table = optional + optional_size
    spans = [struct.unpack_from("<IIII", data, table + 40 * i + 8) for i in range(sections)]

    def offset(rva):
        for vsize, vaddr, rawsize, rawptr in spans:
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rawptr + rva - vaddr
        raise ValueError(f"rva {rva:#x} outside every section")

    names = []
    entry = offset(import_rva) if import_rva else None
    while entry is not None:
        name_rva = struct.unpack_from("<I", data, entry + 12)[0]
        if name_rva == 0:
            break
        start = offset(name_rva)
        names.append(data[start:data.index(b"\0", start)].decode("ascii"))
        entry += 20
    return names


class ImportTable(unittest.TestCase):
    def test_utility_imports_only_system_dlls(self):
        # Both the shipped 32-bit build and the build that Wine runs here.
        checked = 0
        for folder in {harness.WINDOWS_BIN, harness.WINDOWS_BIN.parent.parent / "windows" / "bin"}:
            exe = folder / "UpdateSwitch.exe"
            if not exe.exists():
                continue
            with self.subTest(exe=str(exe)):
                names = imported_dlls(exe)
                self.assertIn("kernel32.dll", [n.lower() for n in names])
                foreign = [n for n in names
                           if n.lower() not in SYSTEM_DLLS and not n.lower().startswith("api-ms-win-")]
                self.assertEqual(foreign, [], f"{exe} imports DLLs that Windows does not provide")
                checked += 1
        self.assertGreater(checked, 0, "no UpdateSwitch.exe found")

    def test_reader_sees_a_dll_import(self):
        # The check above is only worth something if the reader finds imports at all.
        exe = harness.WINDOWS_BIN / "UpdateSwitch.exe"
        self.assertTrue(any(n.lower() == "user32.dll" for n in imported_dlls(exe)))


if __name__ == "__main__":
    unittest.main()
