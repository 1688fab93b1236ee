/*
 * Exercises DeployTools, PlaceToolFile, WriteBytesToFile and FileExists in a folder under the
 * temporary directory, named after the process. SetUp creates the folder. TearDown deletes the
 * known tool names and a possible adb.exe directory, then removes the folder, so any other file a
 * test creates must be deleted by that test. Names lists the folder in sorted order, which is how
 * tests show that no temporary file was left.
 */
#include "tools/deploy_tools.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tools {
namespace {

class DeployToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process id keeps concurrent test processes apart. A folder left by an earlier run is
        // simply reused, because CreateDirectoryW's failure is ignored.
        folder_ = std::wstring(temp) + L"deploy-test-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(folder_.c_str(), nullptr);
    }
    void TearDown() override {
        for (const wchar_t* name :
             {L"adb.exe", L"AdbWinApi.dll", L"AdbWinUsbApi.dll", L"fastboot.exe", L"plain.bin"})
            DeleteFileW((folder_ + L"\\" + name).c_str());
        // One test turns adb.exe into a directory, which DeleteFileW cannot remove.
        RemoveDirectoryW((folder_ + L"\\adb.exe").c_str());
        RemoveDirectoryW(folder_.c_str());
    }
    std::wstring In(const wchar_t* name) const { return folder_ + L"\\" + name; }
    // Skips . and .. and sorts by ordinal wide-character comparison. Uppercase letters therefore
    // sort first: ADBWINAPI.DLL comes before AdbWinUsbApi.dll, and both come before adb.exe.
    std::vector<std::wstring> Names() const {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW((folder_ + L"\\*").c_str(), &found);
        if (find == INVALID_HANDLE_VALUE) return names;
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") names.push_back(name);
        } while (FindNextFileW(find, &found));
        FindClose(find);
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::vector<std::uint8_t> Read(const std::wstring& path) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return {};
        // The vector is sized from GetFileSize, and ReadFile is skipped for an empty file. A
        // missing file and an empty one both give an empty vector.
        std::vector<std::uint8_t> bytes(GetFileSize(h, nullptr));
        DWORD got = 0;
        if (!bytes.empty())
            ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
        CloseHandle(h);
        return bytes;
    }

    std::wstring folder_;
};

// Each payload differs, so a test can tell which tool landed under which name.
const std::vector<std::uint8_t> kAdb{'M', 'Z', 0, 1, 2};
const std::vector<std::uint8_t> kApi{'M', 'Z', 3};
const std::vector<std::uint8_t> kUsb{'M', 'Z', 4, 0};
const std::vector<std::uint8_t> kFastboot{'M', 'Z', 5, 5, 5, 5};
const ToolFileList kFiles{{{L"adb.exe", kAdb},
                           {L"AdbWinApi.dll", kApi},
                           {L"AdbWinUsbApi.dll", kUsb},
                           {L"fastboot.exe", kFastboot}}};

TEST_F(DeployToolsTest, WritesEveryMissingFileByteForByte) {
    DeployTools(folder_, kFiles);
    EXPECT_EQ(Read(In(L"adb.exe")), kAdb);
    EXPECT_EQ(Read(In(L"AdbWinApi.dll")), kApi);
    EXPECT_EQ(Read(In(L"AdbWinUsbApi.dll")), kUsb);
    EXPECT_EQ(Read(In(L"fastboot.exe")), kFastboot);
}

TEST_F(DeployToolsTest, LeavesPresentEntriesAloneWhateverTheyAre) {
    // Another adb, a directory, a name in other case: all present, all kept.
    const std::vector<std::uint8_t> other{'o', 't', 'h', 'e', 'r'};
    ASSERT_TRUE(WriteBytesToFile(In(L"ADBWINAPI.DLL"), other));
    ASSERT_TRUE(CreateDirectoryW(In(L"adb.exe").c_str(), nullptr));
    DeployTools(folder_, kFiles);
    EXPECT_EQ(GetFileAttributesW(In(L"adb.exe").c_str()) & FILE_ATTRIBUTE_DIRECTORY,
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(Read(In(L"AdbWinApi.dll")), other);
    EXPECT_EQ(Read(In(L"AdbWinUsbApi.dll")), kUsb);  // the missing ones still come
    EXPECT_EQ(Read(In(L"fastboot.exe")), kFastboot);
    // Only the existing uppercase name is listed. No second AdbWinApi.dll appeared beside it,
    // because the name matched case-insensitively.
    EXPECT_EQ(Names(), (std::vector<std::wstring>{L"ADBWINAPI.DLL", L"AdbWinUsbApi.dll", L"adb.exe",
                                                  L"fastboot.exe"}));
}

// An empty file is what an interrupted write leaves: without this, every later start would
// find the tool "present" and fail to connect.
TEST_F(DeployToolsTest, AnEmptyFileAtAToolsNameIsWrittenAgain) {
    // An empty span makes a zero-byte file. The second file uses other case to show that the
    // empty-file rule also matches names regardless of case.
    ASSERT_TRUE(WriteBytesToFile(In(L"adb.exe"), {}));
    ASSERT_TRUE(WriteBytesToFile(In(L"FASTBOOT.EXE"), {}));
    DeployTools(folder_, kFiles);
    EXPECT_EQ(Read(In(L"adb.exe")), kAdb);
    EXPECT_EQ(Read(In(L"fastboot.exe")), kFastboot);
    // Four entries means only the tools remain: no .part file is left, and FASTBOOT.EXE was
    // written over rather than joined by a second name.
    EXPECT_EQ(Names().size(), 4u);  // no temporary file left
}

// What an interrupted start left goes when the tool is written again; other files stay.
TEST_F(DeployToolsTest, TemporaryFilesOfAnInterruptedStartAreRemoved) {
    // A .part file with a numeric id is expected to be removed. adb.exe.x.part has no numeric id
    // and must stay.
    ASSERT_TRUE(WriteBytesToFile(In(L"adb.exe.4242.part"), kAdb));
    ASSERT_TRUE(WriteBytesToFile(In(L"adb.exe.x.part"), kAdb));  // not ours
    // Another instance writing its own at this moment: open without sharing, so it stays.
    HANDLE writing = CreateFileW(In(L"adb.exe.777.part").c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(writing, INVALID_HANDLE_VALUE);
    // DeployTools runs while the unshared handle is still open, so adb.exe.777.part cannot be
    // removed and must survive.
    DeployTools(folder_, kFiles);
    CloseHandle(writing);
    EXPECT_EQ(Names(),
              (std::vector<std::wstring>{L"AdbWinApi.dll", L"AdbWinUsbApi.dll", L"adb.exe",
                                         L"adb.exe.777.part", L"adb.exe.x.part", L"fastboot.exe"}));
    DeleteFileW(In(L"adb.exe.x.part").c_str());
    DeleteFileW(In(L"adb.exe.777.part").c_str());
}

TEST_F(DeployToolsTest, PlacingNeverReplacesAWholeFileAndLeavesNoTemporaryOne) {
    ASSERT_TRUE(WriteBytesToFile(In(L"plain.bin"), kApi));
    // plain.bin already holds bytes, so placing must refuse, and the temporary file it wrote must
    // be gone too.
    EXPECT_FALSE(PlaceToolFile(In(L"plain.bin"), kAdb));  // another instance was first
    EXPECT_EQ(Read(In(L"plain.bin")), kApi);
    EXPECT_EQ(Names(), std::vector<std::wstring>{L"plain.bin"});
    // A missing parent directory and an empty path both fail.
    EXPECT_FALSE(PlaceToolFile(folder_ + L"\\missing\\plain.bin", kAdb));
    EXPECT_FALSE(PlaceToolFile(L"", kAdb));
}

TEST_F(DeployToolsTest, FileOperations) {
    // The folder starts out empty, so plain.bin does not exist yet.
    EXPECT_FALSE(FileExists(In(L"plain.bin")));
    EXPECT_FALSE(FileExists(folder_ + L"\\missing\\plain.bin"));
    EXPECT_FALSE(WriteBytesToFile(L"", kAdb));
    EXPECT_FALSE(WriteBytesToFile(folder_ + L"\\missing\\plain.bin", kAdb));
    EXPECT_TRUE(WriteBytesToFile(In(L"plain.bin"), kAdb));
    EXPECT_TRUE(FileExists(In(L"plain.bin")));
    // Existence is matched without regard to case.
    EXPECT_TRUE(FileExists(In(L"PLAIN.BIN")));
    EXPECT_TRUE(WriteBytesToFile(In(L"plain.bin"), kApi));  // truncates
    EXPECT_EQ(Read(In(L"plain.bin")), kApi);
}

TEST_F(DeployToolsTest, FileHeldOpenElsewhereIsNotClobbered) {
    // A second instance writing at the same moment: no sharing while open.
    ASSERT_TRUE(WriteBytesToFile(In(L"plain.bin"), kAdb));
    HANDLE other =
        CreateFileW(In(L"plain.bin").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    // The open handle grants no sharing, so the create-or-truncate open fails and the content is
    // untouched.
    EXPECT_FALSE(WriteBytesToFile(In(L"plain.bin"), kApi));
    CloseHandle(other);
    // The failure path removes files that were not written whole; this checks that it did not
    // delete a file it never opened.
    EXPECT_EQ(Read(In(L"plain.bin")), kAdb);  // the failed open removed nothing
}

}  // namespace
}  // namespace tools
