/*
 * Tests Driver against a FakeTransport that replays scripted reads and records every write. Each
 * test checks a Result's kind and text, the INFO and TEXT lines handed to the callbacks, and
 * exactly what was written. Table-driven cases cover single commands, the reply buffer and
 * deadline, slow commands that are answered late, downloads and their refusals, a failing write,
 * and ParseSizeVariable. Error texts are matched as substrings, while OKAY values and FAIL reasons
 * must match exactly.
 */
#include "carried/fastboot/driver.h"

#include <gtest/gtest.h>

#include "carried/fastboot/test_fakes.h"

namespace fastboot {
namespace {

using Kind = Result::Kind;

// Collects what the driver passes to its callbacks, in order, so a case can compare whole lists.
struct Transcript {
    std::vector<std::string> info;
    std::vector<std::string> text;
    // The lambdas capture this, so the Transcript must outlive any Driver given these callbacks.
    Driver::Callbacks Callbacks() {
        return {[this](std::string_view s) { info.emplace_back(s); },
                [this](std::string_view s) { text.emplace_back(s); }};
    }
};

TEST(DriverTest, CommandTranscripts) {
    struct Case {
        const char* name;
        std::string command;
        std::vector<FakeRead> replies;
        Kind kind;
        std::string text;  // value, remote reason, or a piece of our error message
        std::vector<std::string> info = {};
        std::vector<std::string> textLines = {};
    };
    // "oem " plus 61 a's is 65 bytes, one over kMaxCommandSize, so that command is refused before
    // it is written; "OK" is shorter than a four-byte status, so it is malformed; the garbage
    // bytes 0x01, 0xff, 0x00 and 'Z' must come back in the message as \x01\xff\x00Z.
    const Case cases[] = {
        {"getvar", "getvar:version", {Packet("OKAY0.4")}, Kind::kOkay, "0.4"},
        {"getvar all with INFO lines",
         "getvar:all",
         {Packet("INFOversion:0.4"), Packet("INFOserialno:SIM01"), Packet("OKAY")},
         Kind::kOkay,
         "",
         {"version:0.4", "serialno:SIM01"}},
        {"TEXT passes through",
         "oem log",
         {Packet("TEXTline 1\n"), Packet("OKAY")},
         Kind::kOkay,
         "",
         {},
         {"line 1\n"}},
        {"zero-length packets are skipped",
         "reboot",
         {Packet(""), Packet("OKAY")},
         Kind::kOkay,
         ""},
        {"FAIL",
         "getvar:nosuch",
         {Packet("FAILGetVar Variable Not found")},
         Kind::kFail,
         "GetVar Variable Not found"},
        {"FAIL after INFO",
         "flash:x",
         {Packet("INFOerasing"), Packet("FAILno such partition")},
         Kind::kFail,
         "no such partition",
         {"erasing"}},
        {"cut reply", "getvar:version", {Packet("OK")}, Kind::kError, "malformed reply"},
        {"unknown status",
         "getvar:version",
         {Packet("WHAT0.4")},
         Kind::kError,
         "malformed reply from the device: 'WHAT0.4'"},
        {"binary garbage is shown escaped",
         "reboot",
         {Packet(std::string("\x01\xff\0Z", 4))},
         Kind::kError,
         "'\\x01\\xff\\x00Z'"},
        {"DATA where none is due",
         "erase:x",
         {Packet("DATA00000010")},
         Kind::kError,
         "unexpected DATA"},
        {"device closes", "reboot", {Closed()}, Kind::kError, "closed the connection"},
        {"no reply at all", "reboot", {}, Kind::kError, "no reply from the device within 30 s"},
        {"INFO then silence",
         "flash:x",
         {Packet("INFOwriting")},
         Kind::kError,
         "no reply from the device within 1200 s",
         {"writing"}},
        {"command over 64 bytes",
         "oem " + std::string(61, 'a'),
         {Packet("OKAY")},
         Kind::kError,
         "command too long (65 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTransport t(c.replies);
        Transcript seen;
        Driver driver(t, seen.Callbacks());
        Result r = driver.Command(c.command);
        EXPECT_EQ(r.kind, c.kind) << r.text;
        // Error texts are our own messages, so only a telling piece of them is required; OKAY
        // values and FAIL reasons come from the device and must match whole.
        if (c.kind == Kind::kError) {
            EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
        } else {
            EXPECT_EQ(r.text, c.text);
        }
        EXPECT_EQ(seen.info, c.info);
        EXPECT_EQ(seen.text, c.textLines);
        // A command within the limit is written once, as one packet, even when the reply turns out
        // bad; an overlong one is never written.
        if (c.command.size() <= kMaxCommandSize) {
            EXPECT_EQ(t.written, std::vector<std::string>{c.command});
        } else {
            EXPECT_TRUE(t.written.empty());
        }
    }
}

// The 304-byte reply (OKAY plus 300 v's) is read into a kReplyBufferSize buffer, so the value
// keeps 256 - 4 = 252 bytes.
TEST(DriverTest, RepliesAreReadWithA256ByteBufferAndThe30SecondDeadline) {
    FakeTransport t({Packet("OKAY" + std::string(300, 'v'))});
    Driver driver(t, {});
    Result r = driver.Command("getvar:long");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.text.size(), kReplyBufferSize - 4);
    // The read is given what is left of the 30 s deadline, which is why a range is checked rather
    // than an exact value.
    EXPECT_GT(t.lastTimeoutMs, 29000);
    EXPECT_LE(t.lastTimeoutMs, 30000);
}

// Each case scripts INFO, then a timeout, then an OKAY that arrives too late for the first
// command, which must therefore end in an error.
TEST(DriverTest, SlowCommandsWaitLongerAndALateReplyIsNeverTakenForTheNext) {
    struct Case {
        const char* command;
        int expectedLimit;
    };
    const Case cases[] = {
        {"getvar:product", 50},  {"reboot", 50},      {"flash:boot", 900},
        {"erase:userdata", 900}, {"oem unlock", 900}, {"format:ext4:userdata", 900},
    };
    for (const Case& c : cases) {
        FakeTransport t({Packet("INFOworking"), {IoStatus::kTimeout, {}}, Packet("OKAY")});
        std::vector<std::string> info;
        Driver driver(t, {[&](std::string_view s) { info.emplace_back(s); }, {}}, 50, 900);
        Result r = driver.Command(c.command);
        EXPECT_EQ(r.kind, Kind::kError) << c.command;
        // INFO restarted the wait.
        EXPECT_GT(t.lastTimeoutMs, c.expectedLimit * 9 / 10) << c.command;
        EXPECT_LE(t.lastTimeoutMs, c.expectedLimit) << c.command;
        // The device's OKAY for that command is still to come: the next command is refused
        // without being sent.
        r = driver.Command("getvar:serialno");
        EXPECT_EQ(r.kind, Kind::kError) << c.command;
        // The refusal names the command whose reply is still outstanding.
        EXPECT_NE(r.text.find(c.command), std::string::npos) << r.text;
        // Only the first command ever reached the transport.
        EXPECT_EQ(t.written.size(), 1u) << c.command;
    }
}

TEST(DriverTest, DownloadThenFlash) {
    // The literal is split because "\x7fELF" would read the hex digits E and F into the escape.
    std::string image =
        "\x7f"
        "ELF image bytes";
    FakeTransport t(
        {Packet("DATA00000010"), Packet("OKAY"), Packet("INFOwriting boot"), Packet("OKAY")});
    Transcript seen;
    Driver driver(t, seen.Callbacks());
    ASSERT_EQ(image.size(), 16u);
    Result r = driver.Download(reinterpret_cast<const uint8_t*>(image.data()), image.size());
    ASSERT_TRUE(r.ok()) << r.text;
    r = driver.Command("flash:boot");
    ASSERT_TRUE(r.ok()) << r.text;
    // The download command, the data, then the next command, in exactly that order; 0x10 is the
    // image's 16 bytes.
    EXPECT_EQ(t.written, (std::vector<std::string>{"download:00000010", image, "flash:boot"}));
    EXPECT_EQ(seen.info, std::vector<std::string>{"writing boot"});
}

// 2500 bytes is 0x9c4; with writes capped at 1024 bytes the data goes out as 1024 + 1024 + 452.
TEST(DriverTest, DownloadDataIsSplitIntoTransportSizedWrites) {
    std::string image(2500, 'x');
    // Distinct first and last bytes catch lost or reordered data when the pieces are joined and
    // compared.
    image[0] = 'a';
    image[2499] = 'z';
    FakeTransport t({Packet("DATA000009c4"), Packet("OKAY")}, 1024);
    Driver driver(t, {});
    ASSERT_TRUE(driver.Download(reinterpret_cast<const uint8_t*>(image.data()), image.size()).ok());
    ASSERT_EQ(t.written.size(), 4u);
    EXPECT_EQ(t.written[0], "download:000009c4");
    EXPECT_EQ(t.written[1].size(), 1024u);
    EXPECT_EQ(t.written[3].size(), 452u);
    EXPECT_EQ(t.written[1] + t.written[2] + t.written[3], image);
}

// Each case downloads the five bytes "12345", so DATA00000005 is the only request that matches.
TEST(DriverTest, DownloadRefusals) {
    struct Case {
        const char* name;
        std::vector<FakeRead> replies;
        Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {"device refuses", {Packet("FAILdata too large")}, Kind::kFail, "data too large"},
        {"device asks for another size",
         {Packet("DATA00000004")},
         Kind::kError,
         "asked for 4 bytes instead of 5"},
        {"OKAY without DATA", {Packet("OKAY")}, Kind::kError, "without asking for data"},
        {"DATA with bad digits", {Packet("DATA0000000g")}, Kind::kError, "malformed reply"},
        {"DATA with too few digits", {Packet("DATA0005")}, Kind::kError, "malformed reply"},
        {"no status after the data", {Packet("DATA00000005")}, Kind::kError, "within 30 s"},
        {"FAIL after the data",
         {Packet("DATA00000005"), Packet("FAILbad image")},
         Kind::kFail,
         "bad image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTransport t(c.replies);
        Driver driver(t, {});
        Result r = driver.Download(reinterpret_cast<const uint8_t*>("12345"), 5);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
        // The data goes out only after a matching DATA.
        bool sent = t.written.size() > 1;
        // The five bytes are written only when the first reply is exactly DATA00000005;
        // "DATA0000000g" and "DATA0005" are malformed and send nothing.
        EXPECT_EQ(sent, c.replies.size() > 0 && c.replies[0].bytes == "DATA00000005");
    }
}

TEST(DriverTest, SendFailureIsAnError) {
    FakeTransport t({Packet("OKAY")});
    // Writes now report kClosed, so the command fails in sending even though an OKAY is queued.
    t.writeStatus = IoStatus::kClosed;
    Driver driver(t, {});
    Result r = driver.Command("reboot");
    EXPECT_EQ(r.kind, Kind::kError);
    EXPECT_NE(r.text.find("closed"), std::string::npos);
}

TEST(ParseSizeVariableTest, Table) {
    struct Case {
        std::string text;
        bool ok;
        uint64_t value;
    };
    // A one-character string holding NUL is needed because a NUL inside a literal would end it as
    // a C string.
    const std::string nul(1, '\0');
    const Case cases[] = {
        {"0x04000000", true, 0x04000000},
        {"536870912", true, 536870912},
        {" 0x10 \r\n", true, 16},
        {"0X1f", true, 31},
        {"0xFFFFFFFF", true, 0xFFFFFFFF},
        {"0", true, 0},
        {"", false, 0},
        {"0x", false, 0},
        {"12ab", false, 0},
        {"0x100000000", false, 0},
        {"4294967296", false, 0},
        {"-1", false, 0},
        {"0x 10", false, 0},
        {"99999999999999999999999", false, 0},
        // Bootloaders that answer from a fixed-size buffer pad the value with NUL bytes.
        {"0x1000" + nul + nul + nul, true, 4096},
        {"4096 " + nul + "\r\n" + nul, true, 4096},
        {nul + nul, false, 0},
        {nul + "4096", false, 0},
        {"40" + nul + "96", false, 0},
    };
    for (const Case& c : cases) {
        // Printable keeps the NUL and control bytes in the trace readable.
        SCOPED_TRACE(Printable(c.text));
        // The value is compared only on success, so nothing is asserted about what a failed parse
        // leaves behind.
        uint64_t value = 12345;
        EXPECT_EQ(ParseSizeVariable(c.text, &value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

}  // namespace
}  // namespace fastboot
