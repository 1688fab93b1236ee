// The runner against small child programs, run through the real interpreter.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "command/command_line.h"
#include "command/runner.h"

namespace command {
namespace {

class RunnerTest : public ::testing::Test {
  protected:
    // The children lie next to this test program; the interpreter finds a bare
    // command word in the current directory first.
    void SetUp() override {
        wchar_t path[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring folder(path, n);
        folder.resize(folder.rfind(L'\\'));
        ASSERT_TRUE(SetCurrentDirectoryW(folder.c_str()));
    }
};

TEST_F(RunnerTest, ReturnsWhatTheChildPrinted) {
    EXPECT_EQ(RunConsoleCommand("runner_child device"), "device\r\n");
    EXPECT_EQ(RunConsoleCommand("runner_child nothing"), "");
}

TEST_F(RunnerTest, KeepsAllOfALargeOutputInOrder) {
    std::string out = RunConsoleCommand("runner_child big");
    ASSERT_EQ(out.size(), 100000u);
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(out[i]), i % 251 + 1) << "at byte " << i;
}

TEST_F(RunnerTest, AZeroByteEndsTheText) {
    EXPECT_EQ(RunConsoleCommand("runner_child zero"), "abc");
    base::ByteBuffer captured = CaptureCommandOutput(TextToUtf16("runner_child zero", false));
    base::ByteBuffer expected{'a', 'b', 'c', 0, 'd', 'e', 'f', 0};
    EXPECT_EQ(captured, expected);
}

TEST_F(RunnerTest, StandardErrorIsCapturedLikeStandardOutput) {
    EXPECT_EQ(RunConsoleCommand("runner_child stderr"), "only-err\r\n");
}

// Output written just before the child ends must not be lost in the moment
// between an empty look at the pipe and the test for the end of the process.
TEST_F(RunnerTest, OutputWrittenJustBeforeTheEndIsKept) {
    for (int run = 0; run < 15; ++run) {
        std::string out = RunConsoleCommand("runner_child last 3000");
        ASSERT_EQ(out, std::string(3000, 'x')) << "run " << run;
    }
}

// The grandchild writes "LATE" 3 s after the interpreter has ended: waiting for
// the pipe to close instead of for the interpreter would capture it.
TEST_F(RunnerTest, EndsWithTheInterpreterNotWithAGrandchildThatHoldsThePipe) {
    EXPECT_EQ(RunConsoleCommand("runner_child grandchild"), "parent\r\n");
}

// Standard input is the null device: a child that reads it sees its end at once, and no byte of
// the pipe that carries its own output.
TEST_F(RunnerTest, StandardInputIsTheNullDevice) {
    EXPECT_EQ(RunConsoleCommand("runner_child stdin"), "stdin:0");
}

// The bare word adb may only mean adb.exe: an adb.com, adb.bat or adb.cmd beside it must not win.
TEST_F(RunnerTest, ChildrenSeePathExtOfExeAlone) {
    EXPECT_EQ(RunConsoleCommand("runner_child env PATHEXT"), ".EXE");
    EXPECT_NE(RunConsoleCommand("runner_child env PATH"), "(unset)");  // the rest is inherited
}

TEST_F(RunnerTest, KeepsTheFirstMebibyteOfAFloodAndReadsItToTheEnd) {
    std::string out = RunConsoleCommand("runner_child flood 8");
    EXPECT_EQ(out.size(), kMaxKeptOutput);
    EXPECT_EQ(out.find_first_not_of('f'), std::string::npos);
}

// A process left behind that never stops writing must not keep the run from ending.
TEST_F(RunnerTest, EndsWithTheInterpreterWhileAGrandchildFloodsThePipe) {
    EXPECT_NE(RunConsoleCommand("runner_child leave-torrent").find("parent\r\n"),
              std::string::npos);
}

TEST_F(RunnerTest, DoubleByteCharactersReachTheChildAsUtf16) {
    // "设备" in code page 936 is C9 E8 B1 B8: U+8BBE U+5907.
    std::string out = RunConsoleCommand("runner_child args \xC9\xE8\xB1\xB8");
    EXPECT_NE(out.find("8BBE 5907 "), std::string::npos) << out;
}

TEST_F(RunnerTest, AnInterpreterThatCannotStartGivesNothingAndLeaksNoHandle) {
    base::ByteBuffer command = TextToUtf16("adb get-state", false);
    CaptureCommandOutputWith("no-such-interpreter.exe /c ", command);  // warm up any caches
    DWORD before = 0, after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(CaptureCommandOutputWith("no-such-interpreter.exe /c ", command).empty());
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
    EXPECT_EQ(before, after);
}

TEST_F(RunnerTest, SuccessfulRunsLeakNoHandle) {
    RunConsoleCommand("runner_child device");
    DWORD before = 0, after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    for (int i = 0; i < 5; ++i) RunConsoleCommand("runner_child device");
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
    EXPECT_EQ(before, after);
}

TEST(TextToUtf16, ConvertsFromCodePage936WithOrWithoutTerminator) {
    base::ByteBuffer bare = TextToUtf16("cmd.exe /c ", true);
    ASSERT_EQ(bare.size(), 22u);
    EXPECT_EQ(bare[0], 'c');
    EXPECT_EQ(bare[1], 0);
    base::ByteBuffer full = TextToUtf16("cmd.exe /c ", false);
    ASSERT_EQ(full.size(), 24u);
    EXPECT_EQ(full[22], 0);
    EXPECT_EQ(full[23], 0);
    EXPECT_TRUE(TextToUtf16("", false).empty());
    EXPECT_TRUE(TextToUtf16("", true).empty());
    base::ByteBuffer chinese = TextToUtf16("\xC9\xE8\xB1\xB8", true);
    EXPECT_EQ(chinese, (base::ByteBuffer{0xBE, 0x8B, 0x07, 0x59}));
}

TEST(MultiByteToUtf16, StopsAtTheFirstZeroByte) {
    EXPECT_TRUE(MultiByteToUtf16({}, 936).empty());
    EXPECT_TRUE(MultiByteToUtf16({0, 'a'}, 936).empty());
    EXPECT_EQ(MultiByteToUtf16({'a', 0, 'b'}, 936), (base::ByteBuffer{'a', 0, 0, 0}));
}

TEST(OsClass, AgreesWithTheVersionWord) {
    // GetVersion's top bit is clear on the NT family and set on Win32s and Windows 9x, whatever
    // system the test runs on.
    bool nt = (::GetVersion() & 0x80000000u) == 0;
    EXPECT_EQ(OsClass() == 3, nt);
    EXPECT_NE(OsClass(), 0);
}

}  // namespace
}  // namespace command
