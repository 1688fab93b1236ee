/*
 * Drives push and pull end to end against a scripted phone and an in-memory file system, and
 * checks the base-name helpers. Each test builds a FakeSyncPhone whose sync: stream replays canned
 * reply records, runs RunFileCommand through RunCommand with a FakeLocalFiles and a
 * FakeOutputPlatform, then checks the exit code, the text on out and err, the files left behind
 * and what the command wrote to the phone's stream. Reply records are built by hand from
 * little-endian 32-bit fields with U32 and Sta2.
 */
#include "carried/adb/core/file_commands.h"

#include <gtest/gtest.h>

#include "carried/adb/core/command_line.h"
#include "carried/adb/core/route.h"
#include "carried/adb/core/test_fakes.h"

namespace adb {
namespace {

using testing::FakeByteStream;
using testing::FakeLocalFiles;

// Collects stdout and stderr text in out and err. The network and USB calls find nothing, and Keys
// aborts the run, so any test that reaches for a key fails loudly.
class FakeOutputPlatform : public Platform {
  public:
    std::string out, err;
    std::string Environment(const char*) override { return ""; }
    std::unique_ptr<ByteStream> ConnectTcp(const std::string&, std::uint16_t, int,
                                           std::string* error) override {
        *error = "none";
        return nullptr;
    }
    std::vector<std::unique_ptr<UsbPhone>> OpenUsbPhones() override { return {}; }
    Authenticator& Keys(std::function<void(std::string_view)>) override { std::abort(); }
    void WriteOut(std::string_view text) override { out += text; }
    void WriteErr(std::string_view text) override { err += text; }
    std::string ProgramPath() override { return "adb"; }
};

// Hands the phone's one stream to the command, which ends it; the phone keeps what it got.
class BorrowedStream : public ByteStream {
  public:
    // Holds a reference, so the command can destroy the stream it was handed while the phone's
    // FakeByteStream, and everything written to it, stays behind for the test to inspect.
    explicit BorrowedStream(ByteStream& inner) : inner_(inner) {}
    IoStatus ReadSome(std::uint8_t* buffer, std::size_t capacity, std::size_t* got, int ms,
                      std::string* error) override {
        return inner_.ReadSome(buffer, capacity, got, ms, error);
    }
    IoStatus WriteSome(const std::uint8_t* data, std::size_t size, std::size_t* sent, int ms,
                       std::string* error) override {
        return inner_.WriteSome(data, size, sent, ms, error);
    }

  private:
    ByteStream& inner_;
};

// A phone whose sync: service plays the replies given, whatever is asked.
class FakeSyncPhone : public PhoneLink {
  public:
    std::vector<std::string> replies;
    FakeByteStream stream;

    std::string State() override { return "device"; }
    std::string Serial() override { return "sim"; }
    int Shell(const std::string&) override { return 0; }
    int Reboot(const std::string&) override { return 0; }
    std::vector<std::string> Features() override { return {"stat_v2", "ls_v2", "cmd"}; }
    // Each open reloads the whole script into the stream's pieces, so every service opened sees
    // the replies from the first one on.
    std::unique_ptr<ByteStream> OpenService(const std::string&) override {
        stream.pieces.assign(replies.begin(), replies.end());
        return std::make_unique<BorrowedStream>(stream);
    }
};

// Little-endian, as sync records are framed: 0x01020304 gives the bytes 04 03 02 01.
std::string U32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
    return s;
}

// Gives 72 bytes: the id, then 68 bytes that are zero except the mode, a 1, and the low 32 bits of
// size. Sta2(0100644, 13) announces a regular file of 13 bytes. Tests patch other fields in place,
// as the mtime at 4 + 52.
std::string Sta2(std::uint32_t mode, std::uint64_t size) {
    std::string s = "STA2" + U32(0) + std::string(16, '\0') + U32(mode) + U32(1) + U32(0) + U32(0) +
                    U32(std::uint32_t(size)) + U32(0) + std::string(24, '\0');
    return s;
}

// withPhone hands the one fake phone straight to the action, so the action's result becomes the
// exit code.
int RunCommand(const std::string& command, const std::vector<std::string>& args,
               FakeSyncPhone& phone, FakeLocalFiles& files, FakeOutputPlatform& platform,
               bool console = false) {
    return RunFileCommand(
        command, args, platform, files, console,
        [&](const std::function<int(PhoneLink&)>& action) { return action(phone); });
}

// A pull that goes wrong half way leaves what was there before untouched and no temporary
// file behind, and says why.
TEST(Pull, BrokenRepliesLeaveNoPartialFile) {
    // Every case but the refusal sends this good piece first, so a partial temporary file exists
    // when the break comes.
    const std::string data = "DATA" + U32(3) + "abc";
    struct Case {
        const char* what;
        std::vector<std::string> tail;  // after the STA2 reply
        const char* said;
    } cases[] = {
        {"oversized DATA", {data, "DATA" + U32(64 * 1024 + 1)}, "oversized length"},
        {"unknown id", {data, "WHAT" + U32(0)}, "unexpected sync reply 'WHAT' to RECV"},
        {"phone gone", {data, "DATA" + U32(10) + "abc"}, "the phone closed the sync connection"},
        {"refused", {"FAIL" + U32(17) + "Permission denied"}, "remote Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSyncPhone phone;
        // Mode 0100644 is a regular file, so the pull receives it rather than listing a folder;
        // the case's tail follows this reply.
        phone.replies = {Sta2(0100644, 13)};
        phone.replies.insert(phone.replies.end(), c.tail.begin(), c.tail.end());
        FakeLocalFiles files;
        files.files["/pc/f.txt"] = "old contents";
        FakeOutputPlatform platform;
        EXPECT_EQ(RunCommand("pull", {"/sdcard/f.txt", "/pc/f.txt"}, phone, files, platform), 1);
        EXPECT_NE(platform.err.find("adb: error: failed to copy '/sdcard/f.txt' to '/pc/f.txt': "),
                  std::string::npos)
            << platform.err;
        EXPECT_NE(platform.err.find(c.said), std::string::npos) << platform.err;
        // One file left means the temporary file is gone as well as the original kept.
        EXPECT_EQ(files.files.size(), 1u);
        EXPECT_EQ(files.files["/pc/f.txt"], "old contents");
        EXPECT_EQ(platform.out, "");
    }
}

TEST(Pull, CompleteFileReplacesTheOldOneWithItsTime) {
    FakeSyncPhone phone;
    std::string sta2 = Sta2(0100644, 3);
    // In this layout the mtime sits 52 bytes after the id; with -a it must reach the pulled file.
    sta2.replace(4 + 52, 4, U32(1600000000));  // mtime
    phone.replies = {sta2, "DATA" + U32(3) + "abc", "DONE" + U32(0)};
    FakeLocalFiles files;
    files.files["/pc/f.txt"] = "old contents";
    FakeOutputPlatform platform;
    EXPECT_EQ(RunCommand("pull", {"-a", "/sdcard/f.txt", "/pc/f.txt"}, phone, files, platform), 0)
        << platform.err;
    EXPECT_EQ(files.files.size(), 1u);
    EXPECT_EQ(files.files["/pc/f.txt"], "abc");
    EXPECT_EQ(files.mtimes["/pc/f.txt"], 1600000000);
    // rfind at 0 tests for a prefix; what follows the summary varies from run to run.
    EXPECT_EQ(platform.out.rfind("/sdcard/f.txt: 1 file pulled, 0 skipped. ", 0), 0u);
}

// On a console the progress line is replaced in place, and the summary replaces the last one.
TEST(Pull, ProgressOnAConsole) {
    FakeSyncPhone phone;
    phone.replies = {Sta2(0100644, 6), "DATA" + U32(3) + "abc", "DATA" + U32(3) + "def",
                     "DONE" + U32(0)};
    FakeLocalFiles files;
    FakeOutputPlatform platform;
    EXPECT_EQ(RunCommand("pull", {"/sdcard/f.txt", "/pc/f.txt"}, phone, files, platform, true), 0);
    // The announced size is 6, so after the first 3 bytes the line reads 50% and after the next 3
    // 100%; each line starts with \r so the console writes over the last.
    EXPECT_EQ(platform.out.rfind("\r[ 50%] /sdcard/f.txt\r[100%] /sdcard/f.txt\r"
                                 "/sdcard/f.txt: 1 file pulled, 0 skipped. ",
                                 0),
              0u)
        << platform.out;
    EXPECT_EQ(platform.out.substr(platform.out.size() - 2), "\r\n");
    EXPECT_EQ(files.files["/pc/f.txt"], "abcdef");
}

// A listing cannot make a pull write outside the folder asked for.
TEST(Pull, NamesThatLeaveTheFolderAreRefused) {
    // A DNT2 entry is the STA2 body without its id, then the name's length and the name.
    auto dnt2 = [](std::uint32_t mode, std::uint32_t size, const std::string& name) {
        return "DNT2" + Sta2(mode, size).substr(4) + U32(std::uint32_t(name.size())) + name;
    };
    FakeSyncPhone phone;
    // Mode 040755 makes the pull list a folder. Two entries carry unusable names, the listing ends
    // with DONE and 72 zero bytes, and then only ok.txt is received, with the content "k".
    phone.replies = {Sta2(040755, 0),
                     dnt2(0100644, 1, "../evil"),
                     dnt2(0100644, 1, "a\\b"),
                     dnt2(0100644, 1, "ok.txt"),
                     "DONE" + std::string(72, '\0'),
                     "DATA" + U32(1) + "k",
                     "DONE" + U32(0)};
    FakeLocalFiles files;
    FakeOutputPlatform platform;
    EXPECT_EQ(RunCommand("pull", {"/sdcard/d", "/pc/d"}, phone, files, platform), 1);
    EXPECT_NE(platform.err.find("unusable name in '/sdcard/d': '../evil'"), std::string::npos)
        << platform.err;
    EXPECT_NE(platform.err.find("unusable name in '/sdcard/d': 'a\\b'"), std::string::npos);
    // The usable entry is still pulled even though the command fails.
    ASSERT_EQ(files.files.size(), 1u);
    EXPECT_EQ(files.files["/pc/d/ok.txt"], "k");
}

// A file that grows while it is pushed is never finished on the phone: no DONE goes out.
TEST(Push, FileThatChangesSizeIsNotFinished) {
    // Runs once with growth set and once with it empty.
    for (const char* growth : {"more", ""}) {
        FakeSyncPhone phone;
        // A folder reply makes the target a folder, so the file goes to /sdcard/f.txt.
        phone.replies = {Sta2(040755, 0)};
        FakeLocalFiles files;
        files.files["/pc/f.txt"] = "0123456789";
        files.grows = growth;
        FakeOutputPlatform platform;
        int code = RunCommand("push", {"/pc/f.txt", "/sdcard/"}, phone, files, platform);
        if (*growth) {
            EXPECT_EQ(code, 1);
            EXPECT_NE(platform.err.find("the file grew while it was sent"), std::string::npos);
            EXPECT_EQ(phone.stream.written.find("DONE"), std::string::npos);
        } else {
            // The OKAY is missing from the script: the stream ends, which is an error too.
            EXPECT_EQ(code, 1);
            // The length 19 covers "/sdcard/f.txt,33188", and 33188 is 0100644 in decimal.
            EXPECT_NE(phone.stream.written.find("SEND" + U32(19) + "/sdcard/f.txt,33188"),
                      std::string::npos);
            EXPECT_NE(platform.err.find("the phone closed the sync connection"), std::string::npos);
        }
    }
}

// The cases cover UTF-8 bytes passed through, a trailing separator, a drive with no separator
// after it, and a phone root that stays "/".
TEST(Paths, BaseNames) {
    EXPECT_EQ(LocalBaseName("C:\\dir\\照片.jpg"), "照片.jpg");
    EXPECT_EQ(LocalBaseName("C:/dir/sub\\"), "sub");
    EXPECT_EQ(LocalBaseName("C:name"), "name");
    EXPECT_EQ(RemoteBaseName("/sdcard/dir/"), "dir");
    EXPECT_EQ(RemoteBaseName("/"), "/");
}

}  // namespace
}  // namespace adb
