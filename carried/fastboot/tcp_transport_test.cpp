/*
 * Tests handshake checking, frame headers, frame writes and reads, and address parsing. Transport
 * tests run over FakeByteStream, whose pieces are the segments the stream hands out. For timing
 * tests its delays drive the clock given to TcpTransport, so timeouts are checked against fake
 * milliseconds. One test goes through Driver to show an oversized frame ends the command with an
 * error.
 */
#include "carried/fastboot/tcp_transport.h"

#include <gtest/gtest.h>

#include "carried/fastboot/driver.h"
#include "carried/fastboot/test_fakes.h"

namespace fastboot {
namespace {

// The exact bytes one Write of payload should put on the stream.
std::string Frame(const std::string& payload) {
    return TcpFrameHeader(payload.size()) + payload;
}

TEST(TcpHandshakeTest, DeviceAnswers) {
    struct Case {
        std::string reply;
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        {"FB01", true, ""},
        {"FB02", true, ""},  // a newer device: we both speak version 1
        {"FB99", true, ""},
        {"FB00", false, "Unknown TCP protocol version 00 (host version 01)"},
        {"XX01", false, "Unrecognized initialization message. Target may not support TCP fastboot"},
        {"FBx1", false, "Unrecognized initialization message"},
        {"FB1", false, "Unrecognized initialization message"},
        {"fb01", false, "Unrecognized initialization message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        std::string error;
        EXPECT_EQ(CheckTcpHandshake(c.reply, &error), c.ok);
        // Compares the error as a prefix. An empty expected error matches anything, so the ok
        // cases check only the result.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(TcpHandshakeTest, OverAStream) {
    {
        // Three pieces make ReadBefore loop until all four bytes have come.
        FakeByteStream s({"F", "B0", "1"});  // the answer may arrive in pieces
        TcpTransport t(s);
        std::string error;
        EXPECT_EQ(t.Handshake(&error), IoStatus::kOk) << error;
        EXPECT_EQ(s.written, "FB01");
    }
    {
        // Two bytes and then the end of the stream give kClosed with the handshake message, not a
        // timeout.
        FakeByteStream s({"FB"});  // cut short
        TcpTransport t(s);
        std::string error;
        EXPECT_EQ(t.Handshake(&error), IoStatus::kClosed);
        EXPECT_NE(error.find("handshake"), std::string::npos);
    }
    {
        FakeByteStream s({"XX01"});
        TcpTransport t(s);
        std::string error;
        EXPECT_EQ(t.Handshake(&error), IoStatus::kFailed);
    }
}

TEST(TcpHandshakeTest, TheWholeAnswerMustComeWithin2Seconds) {
    struct Case {
        int byteDelayMs;  // the answer comes a byte at a time
        IoStatus status;
    };
    // Four bytes at 450 ms come by 1800 ms. At 900 ms the third byte would come at 2700 ms, past
    // the 2000 ms deadline. Checking nowMs shows the wait stopped at the deadline rather than
    // running on.
    for (const Case& c : {Case{450, IoStatus::kOk}, Case{900, IoStatus::kTimeout}}) {
        SCOPED_TRACE(c.byteDelayMs);
        FakeByteStream s({"F", "B", "0", "1"});
        s.readDelayMs = c.byteDelayMs;
        TcpTransport t(s, kTcpWriteTimeoutMs, s.Clock());
        std::string error;
        EXPECT_EQ(t.Handshake(&error), c.status) << error;
        EXPECT_LE(s.nowMs, 2000);
    }
}

TEST(TcpFramingTest, HeaderIsEightBytesBigEndian) {
    struct Case {
        uint64_t size;
        std::string header;
    };
    const Case cases[] = {
        {0, std::string(8, '\0')},
        {14, std::string("\0\0\0\0\0\0\0\x0e", 8)},
        {3000000, std::string("\0\0\0\0\0\x2d\xc6\xc0", 8)},
        {0x0102030405060708ull, "\x01\x02\x03\x04\x05\x06\x07\x08"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TcpFrameHeader(c.size), c.header);
        EXPECT_EQ(ParseTcpFrameHeader(reinterpret_cast<const uint8_t*>(c.header.data())), c.size);
    }
}

TEST(TcpFramingTest, WritesOneFramePerMessage) {
    FakeByteStream s;
    TcpTransport t(s);
    std::string error;
    ASSERT_EQ(t.Write(reinterpret_cast<const uint8_t*>("getvar:version"), 14, &error),
              IoStatus::kOk);
    // A null pointer with size 0 still sends a header of zero length.
    ASSERT_EQ(t.Write(nullptr, 0, &error), IoStatus::kOk);
    EXPECT_EQ(s.written, Frame("getvar:version") + Frame(""));
}

TEST(TcpFramingTest, WritesTimeOutOnlyWithoutProgress) {
    struct Case {
        const char* name;
        size_t bytesPerWrite;
        int msPerWrite;
        IoStatus status;
    };
    // Each WriteAll gets the full 30000 ms, and no single write here takes that long. One write of
    // 31000 ms already passes it.
    const Case cases[] = {
        // 5000 bytes in 5 writes of 20 s: 100 s in all, but never 30 s without a byte going out.
        {"slow but moving", 1000, 20000, IoStatus::kOk},
        {"stuck", 1000, 31000, IoStatus::kTimeout},
    };
    const std::string data(5000, 'd');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeByteStream s;
        s.writeChunk = c.bytesPerWrite;
        s.writeDelayMs = c.msPerWrite;
        TcpTransport t(s, 30000, s.Clock());
        std::string error;
        EXPECT_EQ(t.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &error),
                  c.status)
            << error;
        if (c.status == IoStatus::kOk) {
            EXPECT_EQ(s.written, Frame(data));
        }
    }
}

TEST(TcpFramingTest, AMessageMustArriveWithinOneTimeout) {
    const std::string frame = Frame("OKAY0.4");
    std::vector<std::string> bytes;
    for (char c : frame) bytes.push_back(std::string(1, c));
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int msPerPiece;
        IoStatus status;
    };
    // Header and body share the 30000 ms: 2 × 14000 = 28000 is in time, but 2 × 16000 = 32000 is
    // not. Fifteen bytes at 10 s each would take 150 s, and the deadline passes after the third.
    const Case cases[] = {
        {"whole", {frame}, 29000, IoStatus::kOk},
        {"header and body 14 s apart", {frame.substr(0, 8), frame.substr(8)}, 14000, IoStatus::kOk},
        {"header and body 16 s apart",
         {frame.substr(0, 8), frame.substr(8)},
         16000,
         IoStatus::kTimeout},
        // A device trickling a byte every 10 s must not keep one reply going for minutes.
        {"a byte every 10 s", bytes, 10000, IoStatus::kTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeByteStream s(c.pieces);
        s.readDelayMs = c.msPerPiece;
        TcpTransport t(s, kTcpWriteTimeoutMs, s.Clock());
        uint8_t buffer[256];
        size_t n = 0;
        std::string error;
        EXPECT_EQ(t.Read(buffer, sizeof(buffer), &n, 30000, &error), c.status);
        // Shows no Read waits past its own deadline.
        EXPECT_LE(s.nowMs, 30000);
        if (c.status == IoStatus::kOk) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "OKAY0.4");
        }
    }
}

TEST(TcpFramingTest, ReadsFramesWhateverTheSegments) {
    std::string stream =
        Frame("OKAY0.4") + Frame("") + Frame("INFO" + std::string(252, 'i')) + Frame("FAILx");
    // The same bytes delivered whole, one byte at a time, and cut inside headers.
    std::vector<std::vector<std::string>> splits = {{stream}, {}, {}};
    for (char c : stream) splits[1].push_back(std::string(1, c));
    // The first frame is 15 bytes, so cutting at 3 and at 17 lands inside the first and second
    // headers.
    splits[2] = {stream.substr(0, 3), stream.substr(3, 14), stream.substr(17)};
    for (const auto& pieces : splits) {
        SCOPED_TRACE(pieces.size());
        FakeByteStream s(pieces);
        TcpTransport t(s);
        std::vector<std::string> got;
        for (;;) {
            uint8_t buffer[256];
            size_t n = 0;
            std::string error;
            IoStatus status = t.Read(buffer, sizeof(buffer), &n, 1000, &error);
            if (status != IoStatus::kOk) {
                // When the bytes run out between frames, the stream's end must show as kClosed.
                EXPECT_EQ(status, IoStatus::kClosed);
                break;
            }
            got.emplace_back(reinterpret_cast<char*>(buffer), n);
        }
        // One frame is one message, up to the full 256 bytes; an empty frame is an empty read.
        EXPECT_EQ(got, (std::vector<std::string>{"OKAY0.4", "", "INFO" + std::string(252, 'i'),
                                                 "FAILx"}));
    }
}

TEST(TcpFramingTest, AMessageLongerThanAReplyIsMalformed) {
    // Read as two replies, the tail of this frame would be taken for an OKAY.
    FakeByteStream s({Frame("INFO" + std::string(252, 'x') + "OKAY"), Frame("OKAY")});
    TcpTransport t(s);
    std::vector<std::string> info;
    Driver driver(t, {[&](std::string_view line) { info.emplace_back(line); }, {}});
    Result r = driver.Command("getvar:all");
    EXPECT_EQ(r.kind, Result::Kind::kError);
    EXPECT_NE(r.text.find("malformed reply from the device (a message of 260 bytes"),
              std::string::npos)
        << r.text;
    EXPECT_TRUE(info.empty());
}

TEST(TcpFramingTest, StreamEndingInsideAFrameIsClosed) {
    // The header announces 10 bytes but only 4 follow before the stream ends.
    FakeByteStream s({TcpFrameHeader(10) + "OKAY"});
    TcpTransport t(s);
    uint8_t buffer[256];
    size_t n = 0;
    std::string error;
    EXPECT_EQ(t.Read(buffer, sizeof(buffer), &n, 1000, &error), IoStatus::kClosed);
}

TEST(TcpAddressTest, Table) {
    struct Case {
        const char* text;
        bool ok;
        std::string host;
        int port;
        const char* error = "expected tcp:HOST[:PORT]";
    };
    const char* brackets = "an IPv6 address goes in brackets: tcp:[ADDRESS] or tcp:[ADDRESS]:PORT";
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1", 5554},
        {"phone.lan:1234", true, "phone.lan", 1234},
        {"[::1]:99", true, "::1", 99},
        {"[::1]", true, "::1", 5554},
        {"h:65535", true, "h", 65535},
        {":5", false, "", 0},
        {"h:", false, "", 0},
        {"h:0", false, "", 0},
        {"h:65536", false, "", 0},
        {"h:12x", false, "", 0},
        {"", false, "", 0},
        {"[::1", false, "", 0},
        {"[::1]x", false, "", 0},
        {"fe80::1", false, "", 0, brackets},  // not host "fe80:" and port 1
        {"::1", false, "", 0, brackets},
        {"h:1:2", false, "", 0, brackets},
    };
    // Host and port are compared only on success, the error only on failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host;
        int port = 0;
        std::string error;
        EXPECT_EQ(ParseTcpAddress(c.text, &host, &port, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

}  // namespace
}  // namespace fastboot
