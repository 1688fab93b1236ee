// Checks AdbWinApi.dll and AdbWinUsbApi.dll as their callers see them: the export and import
// tables in the files, the version resources, and the behaviour without any USB device (the
// only case Wine can show) and with bad handles.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/win32/unique_handle_win32.h"
#include "base/win32/wide_win32.h"
#include "carried/usb/adb_win_api.h"
#include "carried/usb/win32/usb_interface_win32.h"

namespace {

// The DLLs are in bin/, next to test-bin/ where this program runs.
std::wstring BinPath(const wchar_t* file) {
    // Full path of this test program; n is its length in characters.
    wchar_t self[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    // The two resizes drop the file name and then its folder. Example: C:\out\test-bin\t.exe
    // becomes C:\out\test-bin, then C:\out, giving C:\out\bin\AdbWinApi.dll.
    path.resize(path.find_last_of(L'\\'));
    path.resize(path.find_last_of(L'\\'));
    return path + L"\\bin\\" + file;
}

// Sets, so the tests compare contents regardless of table order.
struct PeTables {
    std::set<std::string> exports;
    std::set<std::string> importedDlls;  // lower case
};

// Reads the export names and imported DLL names straight from the file.
PeTables ReadPeTables(const std::wstring& path) {
    // When the file cannot be opened or read, both sets come back empty and the comparisons in the
    // test fail.
    PeTables tables;
    base::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    if (!file.valid()) return tables;
    // The whole file is read into memory; every header offset below indexes into raw.
    std::vector<char> raw(::GetFileSize(file.get(), nullptr));
    DWORD got = 0;
    if (!::ReadFile(file.get(), raw.data(), static_cast<DWORD>(raw.size()), &got, nullptr) ||
        got != raw.size()) {
        return tables;
    }
    if (raw.size() < sizeof(IMAGE_DOS_HEADER)) return tables;
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(raw.data());
    // The 32-bit view is read first: FileHeader and Magic sit at the same offsets in both layouts,
    // so only the data directories need the 64-bit view.
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(raw.data() + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY* dirs;
    if (nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        dirs = reinterpret_cast<const IMAGE_NT_HEADERS64*>(nt)->OptionalHeader.DataDirectory;
    } else {
        dirs = nt->OptionalHeader.DataDirectory;
    }
    // The section table follows the optional header, whose size FileHeader gives, so this works
    // for either layout.
    auto* sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
        reinterpret_cast<const char*>(&nt->OptionalHeader) + nt->FileHeader.SizeOfOptionalHeader);
    // Maps an RVA to its bytes in raw by finding the section that contains it; nullptr when none
    // does.
    auto at = [&](DWORD rva) -> const char* {
        for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
            const IMAGE_SECTION_HEADER& s = sections[i];
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.Misc.VirtualSize) {
                return raw.data() + s.PointerToRawData + (rva - s.VirtualAddress);
            }
        }
        return nullptr;
    };
    const IMAGE_DATA_DIRECTORY& ex = dirs[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (ex.VirtualAddress) {
        auto* dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(at(ex.VirtualAddress));
        auto* names = reinterpret_cast<const DWORD*>(at(dir->AddressOfNames));
        // Only exports with names are collected; exports by ordinal alone do not appear.
        for (DWORD i = 0; i < dir->NumberOfNames; ++i) tables.exports.insert(at(names[i]));
    }
    const IMAGE_DATA_DIRECTORY& im = dirs[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (im.VirtualAddress) {
        // The import descriptor array ends with an entry whose Name is zero.
        for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(at(im.VirtualAddress));
             d->Name; ++d) {
            std::string name = at(d->Name);
            // Import tables may spell DLL names in any case, so names are lowered before the
            // counts below.
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            tables.importedDlls.insert(name);
        }
    }
    return tables;
}

// Compared as a whole, so an extra or a missing export fails the test.
const std::set<std::string> kAdbWinApiExports = {
    "AdbEnumInterfaces",
    "AdbNextInterface",
    "AdbResetInterfaceEnum",
    "AdbCreateInterfaceByName",
    "AdbCreateInterface",
    "AdbGetInterfaceName",
    "AdbGetSerialNumber",
    "AdbGetUsbDeviceDescriptor",
    "AdbGetUsbConfigurationDescriptor",
    "AdbGetUsbInterfaceDescriptor",
    "AdbGetEndpointInformation",
    "AdbOpenDefaultBulkReadEndpoint",
    "AdbOpenDefaultBulkWriteEndpoint",
    "AdbReadEndpointSync",
    "AdbWriteEndpointSync",
    "AdbCloseHandle",
};

TEST(UsbDllFiles, ExportAndImportTables) {
    PeTables api = ReadPeTables(BinPath(L"AdbWinApi.dll"));
    EXPECT_EQ(api.exports, kAdbWinApiExports);
    // Both are loaded at run time so that a machine without WinUSB still loads AdbWinApi.dll.
    EXPECT_EQ(api.importedDlls.count("adbwinusbapi.dll"), 0u);
    EXPECT_EQ(api.importedDlls.count("winusb.dll"), 0u);

    PeTables winusb = ReadPeTables(BinPath(L"AdbWinUsbApi.dll"));
    EXPECT_EQ(winusb.exports, std::set<std::string>{"InstantiateWinUsbInterface"});
    // WinUSB is loaded at run time from System32 and must not appear in the import table.
    EXPECT_EQ(winusb.importedDlls.count("winusb.dll"), 0u);
}

// Each failure step returns its own marker text, so a failed comparison shows where the lookup
// stopped.
std::wstring VersionString(const std::wstring& file, const wchar_t* name) {
    DWORD ignored = 0;
    DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (!size) return L"<no version info>";
    std::vector<unsigned char> data(size);
    if (!::GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return L"<unreadable>";
    // Only the one string table block named in the key is read; strings stored under another block
    // show as <missing>.
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    void* value = nullptr;
    UINT len = 0;
    if (!::VerQueryValueW(data.data(), key.c_str(), &value, &len) || !len) return L"<missing>";
    return static_cast<const wchar_t*>(value);
}

TEST(UsbDllFiles, VersionResources) {
    struct Case {
        const wchar_t* file;
        const wchar_t* description;
        const wchar_t* version;
    };
    // Each file is checked for description, file version and product name.
    for (const Case& c : {Case{L"AdbWinApi.dll", L"Android ADB API", L"2.0.0.0"},
                          Case{L"AdbWinUsbApi.dll", L"Android ADB API (WinUsb)", L"2.0.0.1"}}) {
        SCOPED_TRACE(base::Narrow(c.file));
        std::wstring path = BinPath(c.file);
        EXPECT_EQ(VersionString(path, L"FileDescription"), c.description);
        EXPECT_EQ(VersionString(path, L"FileVersion"), c.version);
        EXPECT_EQ(VersionString(path, L"ProductName"), L"Android SDK");
    }
}

// The DLL loaded as adb.exe loads it, with every entry point resolved by name.
class AdbWinApiTest : public ::testing::Test {
  protected:
    // Loads the DLL from bin/ and checks every expected export before resolving each into a typed
    // pointer.
    void SetUp() override {
        dll_.reset(::LoadLibraryW(BinPath(L"AdbWinApi.dll").c_str()));
        ASSERT_TRUE(dll_.valid()) << ::GetLastError();
        for (const std::string& name : kAdbWinApiExports) {
            EXPECT_NE(::GetProcAddress(dll_.get(), name.c_str()), nullptr) << name;
        }
        Get(&enumInterfaces, "AdbEnumInterfaces");
        Get(&nextInterface, "AdbNextInterface");
        Get(&resetEnum, "AdbResetInterfaceEnum");
        Get(&createByName, "AdbCreateInterfaceByName");
        Get(&create, "AdbCreateInterface");
        Get(&getName, "AdbGetInterfaceName");
        Get(&getSerial, "AdbGetSerialNumber");
        Get(&getDevice, "AdbGetUsbDeviceDescriptor");
        Get(&getInterface, "AdbGetUsbInterfaceDescriptor");
        Get(&getEndpoint, "AdbGetEndpointInformation");
        Get(&openRead, "AdbOpenDefaultBulkReadEndpoint");
        Get(&openWrite, "AdbOpenDefaultBulkWriteEndpoint");
        Get(&readSync, "AdbReadEndpointSync");
        Get(&writeSync, "AdbWriteEndpointSync");
        Get(&closeHandle, "AdbCloseHandle");
    }

    // The pointer from GetProcAddress passes through void* before the cast to the typed function
    // pointer.
    template <typename Fn>
    void Get(Fn* fn, const char* name) {
        *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(dll_.get(), name)));
        ASSERT_NE(*fn, nullptr) << name;
    }

    // Unloads the DLL when the fixture is destroyed, so the function pointers are valid only while
    // dll_ lives.
    base::UniqueModule dll_;
    AdbEnumInterfacesFn enumInterfaces = nullptr;
    AdbNextInterfaceFn nextInterface = nullptr;
    AdbResetInterfaceEnumFn resetEnum = nullptr;
    AdbCreateInterfaceByNameFn createByName = nullptr;
    AdbCreateInterfaceFn create = nullptr;
    AdbGetInterfaceNameFn getName = nullptr;
    AdbGetSerialNumberFn getSerial = nullptr;
    AdbGetUsbDeviceDescriptorFn getDevice = nullptr;
    AdbGetUsbInterfaceDescriptorFn getInterface = nullptr;
    AdbGetEndpointInformationFn getEndpoint = nullptr;
    AdbOpenDefaultBulkReadEndpointFn openRead = nullptr;
    AdbOpenDefaultBulkWriteEndpointFn openWrite = nullptr;
    AdbReadEndpointSyncFn readSync = nullptr;
    AdbWriteEndpointSyncFn writeSync = nullptr;
    AdbCloseHandleFn closeHandle = nullptr;
};

// With no Android device present, each pass must end at once with ERROR_NO_MORE_ITEMS, and a reset
// must allow the same result again.
TEST_F(AdbWinApiTest, EnumerationWithoutDevicesEndsCleanly) {
    ADBAPIHANDLE e = enumInterfaces(kAndroidUsbClassId, true, true, true);
    ASSERT_NE(e, nullptr) << ::GetLastError();
    // Aligned because the buffer is read in place as an AdbInterfaceInfo.
    alignas(8) unsigned char buffer[2048];
    auto* info = reinterpret_cast<AdbInterfaceInfo*>(buffer);
    for (int pass = 0; pass < 2; ++pass) {
        unsigned long size = sizeof(buffer);
        EXPECT_FALSE(nextInterface(e, info, &size));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        EXPECT_TRUE(resetEnum(e));
    }
    EXPECT_TRUE(closeHandle(e));
    // A closed enumeration is gone for good.
    unsigned long size = sizeof(buffer);
    EXPECT_FALSE(nextInterface(e, info, &size));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    ::SetLastError(0);
    // Creating by class and IDs reports ERROR_FILE_NOT_FOUND when no device matches.
    EXPECT_EQ(create(kAndroidUsbClassId, 0x18d1, 0x4ee7, 0xFF), nullptr);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(
        createByName(L"\\\\?\\usb#vid_18d1&pid_4ee7#none#{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b}"),
        nullptr);
    // Only a nonzero code is required, since a made-up path can fail at more than one step.
    EXPECT_NE(::GetLastError(), 0u);
    ::SetLastError(0);
    // A null name must be refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(createByName(nullptr), nullptr);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Every interface and endpoint entry point must reject each handle below with
// ERROR_INVALID_HANDLE.
TEST_F(AdbWinApiTest, BadHandlesFailWithoutCrashing) {
    ADBAPIHANDLE closedEnum = enumInterfaces(kAndroidUsbClassId, true, true, true);
    ASSERT_NE(closedEnum, nullptr);
    ASSERT_TRUE(closeHandle(closedEnum));
    ADBAPIHANDLE liveEnum = enumInterfaces(kAndroidUsbClassId, true, true, true);
    ASSERT_NE(liveEnum, nullptr);
    int onStack = 0;

    // nullptr, small numbers, a real pointer, a closed handle, and a handle of the wrong kind
    // (an enumeration where an interface or endpoint is expected).
    for (ADBAPIHANDLE h : {static_cast<ADBAPIHANDLE>(nullptr), reinterpret_cast<ADBAPIHANDLE>(1),
                           reinterpret_cast<ADBAPIHANDLE>(&onStack), closedEnum, liveEnum}) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
        auto expectInvalid = [](bool ok) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        };
        wchar_t text[64];
        unsigned long chars = 64;
        AdbUsbDeviceDescriptor device;
        AdbUsbInterfaceDescriptor ifc;
        AdbEndpointInformation endpoint;
        unsigned char bytes[16] = {};
        // Starts at 99 so the check after readSync shows the call cleared it.
        unsigned long moved = 99;
        expectInvalid(getName(h, text, &chars, false));
        expectInvalid(getSerial(h, text, &chars, true));
        expectInvalid(getDevice(h, &device));
        expectInvalid(getInterface(h, &ifc));
        expectInvalid(getEndpoint(h, kAdbDefaultBulkReadEndpoint, &endpoint));
        expectInvalid(openRead(h, AdbOpenAccessTypeReadWrite, AdbOpenSharingModeReadWrite) !=
                      nullptr);
        expectInvalid(openWrite(h, AdbOpenAccessTypeReadWrite, AdbOpenSharingModeReadWrite) !=
                      nullptr);
        expectInvalid(readSync(h, bytes, sizeof(bytes), &moved, 100));
        EXPECT_EQ(moved, 0u);
        expectInvalid(writeSync(h, bytes, sizeof(bytes), &moved, 100));
        // liveEnum is a valid enumeration, so the enumeration calls skip it; it is closed after
        // the loop.
        if (h != liveEnum) {
            unsigned long size = sizeof(bytes);
            expectInvalid(nextInterface(h, reinterpret_cast<AdbInterfaceInfo*>(bytes), &size));
            expectInvalid(resetEnum(h));
            expectInvalid(closeHandle(h));
        }
    }
    EXPECT_TRUE(closeHandle(liveEnum));
}

// Each path must yield nullptr and a nonzero error: null and empty paths stop at the parameter
// check, the others at opening or initializing the device.
TEST(AdbWinUsbApi, RefusesBadPaths) {
    base::UniqueModule dll(::LoadLibraryW(BinPath(L"AdbWinUsbApi.dll").c_str()));
    ASSERT_TRUE(dll.valid());
    auto instantiate = reinterpret_cast<usb::InstantiateWinUsbInterfaceFn>(
        reinterpret_cast<void*>(::GetProcAddress(dll.get(), "InstantiateWinUsbInterface")));
    ASSERT_NE(instantiate, nullptr);
    for (const wchar_t* path : {static_cast<const wchar_t*>(nullptr), L"",
                                L"\\\\?\\usb#vid_18d1&pid_4ee7#none#{f72fe0d4-cbcb-407d-8814-"
                                L"9ed673d0dd6b}",
                                L"Z:\\definitely\\not\\a\\device"}) {
        ::SetLastError(0);
        EXPECT_EQ(instantiate(path), nullptr);
        EXPECT_NE(::GetLastError(), 0u);
    }
}

}  // namespace
