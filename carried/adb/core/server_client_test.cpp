/*
 * Tests how requests to the adb server are framed and how its replies are read. Each request
 * carries a four-digit hex length. QueryServer and SendServerRequest are driven through a
 * FakeByteStream that plays back scripted pieces, so each reply shape is checked whether it
 * arrives whole, split or cut short.
 */
#include "carried/adb/core/server_client.h"

#include <gtest/gtest.h>

#include "carried/adb/core/test_fakes.h"

namespace adb {
namespace {

using testing::FakeByteStream;

TEST(ServerClientTest, FramesRequestsWithHexLength) {
    // "host:version" is 12 bytes long, so its prefix is 0x000c.
    EXPECT_EQ(FormatServerRequest("host:version"), "000chost:version");
    // 0x1ab is 427 bytes; only the four-character prefix is compared.
    EXPECT_EQ(FormatServerRequest(std::string(0x1ab, 'x')).substr(0, 4), "01ab");
    const char upper[] = "00AF";
    // Upper-case hex digits are accepted; 0xAF is 175.
    EXPECT_EQ(ParseHexLength(upper), 0xAF);
    const char bad[] = "00g1";
    EXPECT_EQ(ParseHexLength(bad), -1);
}

TEST(ServerClientTest, RepliesAcrossSegments) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        ServerReply::Kind kind;
        std::string text;  // answer for OKAY, reason for FAIL
    };
    // Each case gives the bytes the server sends, split as the fake hands them out. The "001a"
    // before the FAIL reason is that reason's 26-byte length.
    const Case cases[] = {
        {"one segment", {"OKAY00040029"}, ServerReply::Kind::kOkay, "0029"},
        {"split everywhere",
         {"OK", "AY0", "0", "04", "00", "29"},
         ServerReply::Kind::kOkay,
         "0029"},
        {"empty answer", {"OKAY0000"}, ServerReply::Kind::kOkay, ""},
        {"fail",
         {"FAIL", "001ano devices/emulators found"},
         ServerReply::Kind::kFail,
         "no devices/emulators found"},
        {"unknown status", {"WHAT"}, ServerReply::Kind::kBroken, ""},
        {"closed before status", {"OK"}, ServerReply::Kind::kBroken, ""},
        {"answer cut short", {"OKAY0010abc"}, ServerReply::Kind::kBroken, ""},
        {"length not hex", {"OKAYzz10"}, ServerReply::Kind::kBroken, ""},
    };
    for (const Case& c : cases) {
        FakeByteStream s;
        s.pieces.assign(c.pieces.begin(), c.pieces.end());
        std::string text;
        ServerReply r = QueryServer(s, "host:version", &text);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(s.written, "000chost:version") << c.name;
        if (c.kind == ServerReply::Kind::kOkay) {
            EXPECT_EQ(text, c.text) << c.name;
        }
        if (c.kind == ServerReply::Kind::kFail) {
            EXPECT_EQ(r.text, c.text) << c.name;
        }
        // A broken reply still carries text describing what went wrong.
        if (c.kind == ServerReply::Kind::kBroken) {
            EXPECT_FALSE(r.text.empty()) << c.name;
        }
    }
}

// The fake has no pieces and ends its reads with a timeout, so no status ever arrives.
TEST(ServerClientTest, SilentServerTimesOut) {
    FakeByteStream s;
    s.end = IoStatus::kTimeout;
    ServerReply r = SendServerRequest(s, "host:transport-any");
    EXPECT_EQ(r.kind, ServerReply::Kind::kBroken);
}

}  // namespace
}  // namespace adb
