#include "command/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace command {
namespace {

// UTF-16LE bytes of an ASCII text, with or without the zero unit.
base::ByteBuffer Utf16Of(std::string_view ascii, bool terminator) {
    base::ByteBuffer bytes;
    for (char c : ascii) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    if (terminator) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

TEST(BuildCommandLine, FillsTheCommandPartTo520Bytes) {
    base::ByteBuffer prefix = Utf16Of("cmd.exe /c ", false);
    base::ByteBuffer line = BuildCommandLine(prefix, Utf16Of("adb get-state", true));
    ASSERT_EQ(line.size(), 542u);  // 22 + 28 + 492
    base::ByteBuffer expected = prefix;
    base::ByteBuffer command = Utf16Of("adb get-state", true);
    expected.insert(expected.end(), command.begin(), command.end());
    expected.insert(expected.end(), 492, 0);
    EXPECT_EQ(line, expected);
}

TEST(BuildCommandLine, LongCommandsGoWholeWithoutFill) {
    base::ByteBuffer prefix = Utf16Of("cmd.exe /c ", false);
    for (std::size_t units : {259u, 260u, 261u, 400u}) {  // with terminator: 260, 261, 262, 401
        base::ByteBuffer command = Utf16Of(std::string(units, 'x'), true);
        base::ByteBuffer line = BuildCommandLine(prefix, command);
        EXPECT_EQ(line.size(), prefix.size() + command.size()) << units;
        EXPECT_TRUE(std::equal(command.begin(), command.end(), line.begin() + 22)) << units;
    }
    // One unit short of the limit still gets its two bytes of fill.
    base::ByteBuffer command = Utf16Of(std::string(258, 'x'), true);
    EXPECT_EQ(BuildCommandLine(prefix, command).size(), 22u + 520u);
}

TEST(BuildCommandLine, EmptyCommandIsThePrefixAnd520Zeros) {
    base::ByteBuffer prefix = Utf16Of("command.com /c ", false);
    base::ByteBuffer line = BuildCommandLine(prefix, {});
    ASSERT_EQ(line.size(), 30u + 520u);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), line.begin()));
    EXPECT_TRUE(std::all_of(line.begin() + 30, line.end(), [](auto b) { return b == 0; }));
}

TEST(InterpreterPrefix, NtUsesCmdEverythingElseCommandCom) {
    EXPECT_EQ(InterpreterPrefix(3), "cmd.exe /c ");
    for (int osClass : {0, 1, 2}) EXPECT_EQ(InterpreterPrefix(osClass), "command.com /c ");
}

TEST(TrimUtf16AtZero, CutsBeforeTheFirstWholeZeroUnit) {
    struct Case {
        base::ByteBuffer in, out;
    } cases[] = {
        {{}, {}},
        {{'a'}, {}},           // fewer than 2 bytes
        {{0, 0, 'a', 0}, {}},  // starts with a zero unit
        {{'a', 0, 'b', 0, 0, 0, 'c', 0}, {'a', 0, 'b', 0}},
        {{'a', 0, 0, 'b', 0, 0}, {'a', 0, 0, 'b'}},  // zero bytes that straddle units don't cut
        {{'a', 0, 'b', 0}, {'a', 0, 'b', 0}},        // no zero unit: every unit
        {{'a', 0, 'b', 0, 'c'}, {'a', 0, 'b', 0}},   // odd size: the last byte is dropped
        {{0x3e, 0x8c, 0, 0}, {0x3e, 0x8c}},          // U+8C3E, high byte first in memory order
    };
    for (const Case& c : cases) EXPECT_EQ(TrimUtf16AtZero(c.in), c.out);
}

TEST(TextBeforeZero, StopsAtTheFirstZeroByte) {
    EXPECT_EQ(TextBeforeZero({}), "");
    EXPECT_EQ(TextBeforeZero({'d', 'e', 0}), "de");
    EXPECT_EQ(TextBeforeZero({'a', 0, 'b', 0}), "a");
    EXPECT_EQ(TextBeforeZero({'a', 'b'}), "ab");
}

TEST(InterpreterFileName, IsTheFirstWordOfThePrefix) {
    EXPECT_EQ(InterpreterFileName(InterpreterPrefix(3)), "cmd.exe");
    EXPECT_EQ(InterpreterFileName(InterpreterPrefix(2)), "command.com");
}

// Blocks written with '|' for the zero units.
std::u16string Block(std::u16string_view text) {
    std::u16string b(text);
    for (char16_t& c : b)
        if (c == u'|') c = 0;
    return b;
}

TEST(ChildEnvironment, SetsPathExtToExeAlone) {
    struct Case {
        std::u16string_view in, out;
    };
    const Case cases[] = {
        // Any PATHEXT goes, whatever the case of its name; everything else stays in order.
        {u"=C:=C:\\x|PATH=C:\\w|PATHEXT=.COM;.EXE;.BAT|Z=1||",
         u"=C:=C:\\x|PATH=C:\\w|Z=1|PATHEXT=.EXE||"},
        {u"pathext=.COM|A=b||", u"A=b|PATHEXT=.EXE||"},
        {u"PATHEXTRA=1||", u"PATHEXTRA=1|PATHEXT=.EXE||"},  // another name that only begins so
        {u"||", u"PATHEXT=.EXE||"},
        {u"", u"PATHEXT=.EXE||"},
        {u"A=1", u"A=1|PATHEXT=.EXE||"},  // a block without its closing zero units
    };
    for (const Case& c : cases) EXPECT_EQ(ChildEnvironment(Block(c.in)), Block(c.out));
}

TEST(KeepOutput, KeepsTheFirstMebibyteAndDropsTheRest) {
    base::ByteBuffer kept;
    std::vector<std::uint8_t> piece(300000, 'x');
    for (int i = 0; i < 5; ++i) KeepOutput(kept, piece.data(), piece.size());
    EXPECT_EQ(kept.size(), kMaxKeptOutput);
    KeepOutput(kept, piece.data(), piece.size());
    EXPECT_EQ(kept.size(), kMaxKeptOutput);
    base::ByteBuffer small;
    KeepOutput(small, reinterpret_cast<const std::uint8_t*>("device\r\n"), 8);
    EXPECT_EQ(TextBeforeZero(small), "device\r\n");
}

}  // namespace
}  // namespace command
