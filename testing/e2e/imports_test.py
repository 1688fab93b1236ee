"""UpdateSwitch.exe runs elevated, and so do the adb.exe and fastboot.exe it
starts, from a folder anybody may write to (Downloads). Before a program's
first instruction runs, Windows resolves its static imports by searching the
program's own folder first, unless the DLL is one of the KnownDLLs, which
always come from System32. So a static import of any other DLL would take a
DLL planted beside the program into an elevated process. The import tables
of all five binaries may name KnownDLLs only; every other DLL is loaded at
run time from System32 by flag (see base/win32/system_dll.h)."""

import struct
import unittest
from pathlib import Path

import harness

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of Windows 10 and 11 (the
# WOW64 list for 32-bit programs names the same DLLs), plus ntdll.dll, which every process has
# mapped before any import is resolved. Microsoft, "Dynamic-link library search order":
# "If the DLL is on the list of known DLLs for the version of Windows on which the application is
# running, the system uses its copy of the known DLL". Not here, and so not allowed: bcrypt,
# crypt32, version, uxtheme, comctl32, winusb, dbghelp, ...
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll",
    "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll",
    "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "ws2_32.dll", "ntdll.dll",
}

BINARIES = ["UpdateSwitch.exe", "adb.exe", "fastboot.exe", "AdbWinApi.dll", "AdbWinUsbApi.dll"]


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

    def name_at(rva):
        start = offset(rva)
        return data[start:data.index(b"\0", start)].decode("ascii")

    names = []
    entry = offset(import_rva) if import_rva else None
    while entry is not None:
        name_rva = struct.unpack_from("<I", data, entry + 12)[0]
        if name_rva == 0:
            break
        names.append(name_at(name_rva))
        entry += 20
    # Delay-loaded DLLs (data directory 13) are found by a search too: they count alike.
    delay_rva = struct.unpack_from("<I", data, directories + 13 * 8)[0]
    entry = offset(delay_rva) if delay_rva else None
    while entry is not None:
        name_rva = struct.unpack_from("<I", data, entry + 4)[0]
        if name_rva == 0:
            break
        names.append(name_at(name_rva))
        entry += 32
    return names


def resource_types(path):
    """The numbered resource types at the root of the image's resource directory."""
    data = Path(path).read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    resources_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
    if not resources_rva:
        return []
    table = optional + optional_size
    for i in range(sections):
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        if vaddr <= resources_rva < vaddr + max(vsize, rawsize):
            root = rawptr + resources_rva - vaddr
            break
    else:
        raise ValueError("resource directory outside every section")
    named, numbered = struct.unpack_from("<HH", data, root + 12)
    return [struct.unpack_from("<I", data, root + 16 + 8 * i)[0]
            for i in range(named, named + numbered)]


def not_known(names):
    return [n for n in names
            if n.lower() not in KNOWN_DLLS and not n.lower().startswith(("api-ms-win-", "ext-ms-win-"))]


class ImportTable(unittest.TestCase):
    def test_every_shipped_binary_imports_known_dlls_only(self):
        # Both the shipped 32-bit build and the build that Wine runs here.
        checked = 0
        for folder in {harness.WINDOWS_BIN, harness.WINDOWS_BIN.parent.parent / "windows" / "bin"}:
            for name in BINARIES:
                binary = folder / name
                if not binary.exists():
                    continue
                with self.subTest(binary=str(binary)):
                    names = imported_dlls(binary)
                    self.assertIn("kernel32.dll", [n.lower() for n in names])
                    self.assertEqual(not_known(names), [],
                                     f"{binary} imports DLLs that are not KnownDLLs")
                    checked += 1
        self.assertGreaterEqual(checked, len(BINARIES), "a shipped binary is missing")

    def test_every_program_has_a_manifest(self):
        # Without one, a folder "adb.exe.local" beside the program would redirect its DLL loads
        # (Microsoft, "Dynamic-link library redirection": with a manifest, .local is ignored).
        RT_MANIFEST = 24
        for name in ("UpdateSwitch.exe", "adb.exe", "fastboot.exe"):
            with self.subTest(name):
                self.assertIn(RT_MANIFEST, resource_types(harness.WINDOWS_BIN / name))

    def test_the_check_catches_an_import_that_is_not_known(self):
        # Worth something only if the reader finds imports at all, and the verdict rejects one:
        # the key store's test program links CNG statically, as adb.exe once did.
        self.assertTrue(any(n.lower() == "user32.dll"
                            for n in imported_dlls(harness.WINDOWS_BIN / "UpdateSwitch.exe")))
        test_program = harness.WINDOWS_TEST_BIN / "adb_win32_test.exe"
        self.assertEqual([n.lower() for n in not_known(imported_dlls(test_program))],
                         ["bcrypt.dll"])


if __name__ == "__main__":
    unittest.main()
