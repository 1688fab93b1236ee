/*
 * Tests both PacketChannel implementations against fakes. StreamPacketChannel must rebuild
 * messages however the byte stream splits them, and must turn a failure inside a message into
 * kFailed. UsbPacketChannel must send the header and the payload as separate transfers, add a
 * zero-length packet after any transfer that fills whole packets, and read payloads into buffers
 * rounded up to whole packets. A trickling peer checks that one deadline bounds each read even
 * when bytes keep arriving.
 */
#include "carried/adb/core/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "carried/adb/core/test_fakes.h"

namespace adb {
namespace {

using testing::FakeByteStream;
using testing::FakeUsbPipes;
using testing::Msg;

TEST(StreamChannelTest, ReadsMessagesCutAnywhere) {
    base::ByteBuffer a = EncodeMessage(Msg(kWrte, 5, 1, "hello"));
    base::ByteBuffer b = EncodeMessage(Msg(kClse, 5, 1));
    std::string all(a.begin(), a.end());
    all.append(b.begin(), b.end());
    // Every split point is tried, from one byte in to the last byte. That way the header, the
    // payload and the second message each get cut somewhere.
    for (std::size_t cut = 1; cut < all.size(); ++cut) {
        FakeByteStream s;
        s.pieces = {all.substr(0, cut), all.substr(cut)};
        StreamPacketChannel ch(s);
        Message m;
        std::string error;
        ASSERT_EQ(ch.ReadMessage(&m, kMaxPayload, 1000, &error), IoStatus::kOk) << cut;
        EXPECT_EQ(m.command, kWrte);
        EXPECT_EQ(base::AsText(m.payload), "hello");
        EXPECT_EQ(m.check, PayloadSum(m.payload));
        ASSERT_EQ(ch.ReadMessage(&m, kMaxPayload, 1000, &error), IoStatus::kOk) << cut;
        EXPECT_EQ(m.command, kClse);
        // Once both messages are consumed, the third read is expected to pass the stream's end on
        // as kClosed.
        EXPECT_EQ(ch.ReadMessage(&m, kMaxPayload, 1000, &error), IoStatus::kClosed);
    }
}

TEST(StreamChannelTest, FailuresInsideAMessage) {
    base::ByteBuffer a = EncodeMessage(Msg(kWrte, 5, 1, "hello"));
    std::string header(a.begin(), a.begin() + kHeaderSize);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        IoStatus end;
        std::uint32_t limit;
        IoStatus expected;
    };
    // A timeout before any byte stays kTimeout, but a timeout after the header becomes kFailed.
    // The limit of 4 rejects a header that announces 5 payload bytes. Twenty-four 'G' bytes fail
    // header decoding.
    const Case cases[] = {
        {"silent phone", {}, IoStatus::kTimeout, kMaxPayload, IoStatus::kTimeout},
        {"closed", {}, IoStatus::kClosed, kMaxPayload, IoStatus::kClosed},
        {"silent after the header", {header}, IoStatus::kTimeout, kMaxPayload, IoStatus::kFailed},
        {"payload above the agreed size",
         {header + "hello"},
         IoStatus::kClosed,
         4,
         IoStatus::kFailed},
        {"garbage", {std::string(24, 'G')}, IoStatus::kClosed, kMaxPayload, IoStatus::kFailed},
    };
    for (const Case& c : cases) {
        FakeByteStream s;
        s.pieces.assign(c.pieces.begin(), c.pieces.end());
        s.end = c.end;
        StreamPacketChannel ch(s);
        Message m;
        std::string error;
        EXPECT_EQ(ch.ReadMessage(&m, c.limit, 1000, &error), c.expected) << c.name;
    }
}

TEST(UsbChannelTest, WritesHeaderAndPayloadSeparatelyWithZeroLengthPacket) {
    struct Case {
        std::size_t payload;
        std::size_t packet;
        std::vector<std::size_t> transfers;
    };
    // The header is always one 24-byte transfer, and a non-empty payload is a second transfer. A
    // zero-length transfer follows any transfer whose size is a multiple of the packet size. So
    // payload 512 with packet 512 gives 24, 512, 0, while 1025 is no multiple and gives 24, 1025.
    const Case cases[] = {
        {0, 512, {24}},
        {100, 512, {24, 100}},
        {512, 512, {24, 512, 0}},
        {1024, 512, {24, 1024, 0}},
        {1025, 512, {24, 1025}},
        {64, 64, {24, 64, 0}},
        {4096, 1024, {24, 4096, 0}},
        // An 8-byte endpoint: the header fills whole packets too.
        {0, 8, {24, 0}},
        {16, 8, {24, 0, 16, 0}},
        {20, 8, {24, 0, 20}},
    };
    // With 8-byte packets, 24 % 8 == 0, so even the header gets a zero-length transfer: 16 bytes
    // of payload give 24, 0, 16, 0.
    for (const Case& c : cases) {
        FakeUsbPipes pipes;
        pipes.packetSize = c.packet;
        UsbPacketChannel ch(pipes);
        std::string error;
        ASSERT_TRUE(ch.WriteMessage(Msg(kWrte, 1, 2, std::string(c.payload, 'p')), &error));
        std::vector<std::size_t> sizes;
        for (const auto& t : pipes.transfersOut) sizes.push_back(t.size());
        EXPECT_EQ(sizes, c.transfers) << c.payload << "/" << c.packet;
        // The zero-length transfers must still pass a real buffer pointer, never null.
        EXPECT_FALSE(pipes.nullBufferWritten) << c.payload << "/" << c.packet;
        Header h;
        ASSERT_TRUE(DecodeHeader(pipes.transfersOut[0].data(), kMaxPayload, &h, &error));
        EXPECT_EQ(h.length, c.payload);
    }
}

// The transfers are a stray empty one, the header, then the payload split 1024 + 276, so the
// reader must skip the empty one and join the pieces.
TEST(UsbChannelTest, ReadsPayloadInPiecesWithRoundedBuffers) {
    FakeUsbPipes pipes;
    pipes.packetSize = 512;
    Message big = Msg(kWrte, 9, 1, std::string(1300, 'x'));
    base::ByteBuffer bytes = EncodeMessage(big);
    pipes.transfersIn.emplace_back();  // a stray zero-length transfer
    pipes.transfersIn.emplace_back(bytes.begin(), bytes.begin() + kHeaderSize);
    pipes.transfersIn.emplace_back(bytes.begin() + kHeaderSize, bytes.begin() + kHeaderSize + 1024);
    pipes.transfersIn.emplace_back(bytes.begin() + kHeaderSize + 1024, bytes.end());
    UsbPacketChannel ch(pipes);
    Message m;
    std::string error;
    ASSERT_EQ(ch.ReadMessage(&m, kMaxPayload, 1000, &error), IoStatus::kOk) << error;
    EXPECT_EQ(m.payload, big.payload);
    // Header reads take one packet; payload reads a whole number of packets.
    EXPECT_EQ(pipes.readCapacities[0], 512u);
    // With packet 512, the 1300-byte payload is read into 1536 bytes (three packets). The first
    // payload read (index 2) offers 1536 and gets 1024. The next offers 1536 - 1024 = 512 and gets
    // the last 276.
    EXPECT_EQ(pipes.readCapacities[2], 1536u);
    EXPECT_EQ(pipes.readCapacities[3], 512u);
}

// A 30-byte transfer cannot be a 24-byte header, so the read fails. With no transfers left, the
// second read is expected to time out.
TEST(UsbChannelTest, RejectsTransfersThatAreNotAHeader) {
    FakeUsbPipes pipes;
    pipes.transfersIn.emplace_back(30, 0);
    UsbPacketChannel ch(pipes);
    Message m;
    std::string error;
    EXPECT_EQ(ch.ReadMessage(&m, kMaxPayload, 1000, &error), IoStatus::kFailed);
    EXPECT_EQ(ch.ReadMessage(&m, kMaxPayload, 1000, &error), IoStatus::kTimeout);
}

// A peer that sends one byte now and then, never falling silent for long.
class TricklingStream : public ByteStream {
  public:
    std::string data;
    IoStatus ReadSome(std::uint8_t* buffer, std::size_t, std::size_t* got, int timeoutMs,
                      std::string*) override {
        // Below 20 ms of budget it times out at once, so a read whose deadline is nearly spent
        // ends. Otherwise it hands out one byte every 10 ms.
        if (timeoutMs < 20) return IoStatus::kTimeout;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Cycles through `data`, or sends 'x' while `data` is empty, so the stream never runs dry.
        buffer[0] = std::uint8_t(data.empty() ? 'x' : data[next_++ % data.size()]);
        *got = 1;
        return IoStatus::kOk;
    }
    IoStatus WriteSome(const std::uint8_t*, std::size_t size, std::size_t* sent, int,
                       std::string*) override {
        *sent = size;
        return IoStatus::kOk;
    }

  private:
    std::size_t next_ = 0;
};

TEST(StreamChannelTest, ATricklingPeerIsBoundByOneDeadlinePerRead) {
    using Clock = std::chrono::steady_clock;
    TricklingStream s;
    std::uint8_t buffer[1000];
    std::string error;
    auto start = Clock::now();
    // At 10 ms per byte, 1000 bytes would take about 10 s. ReadExact must stop near its 200 ms
    // deadline across all its partial reads, and 600 ms leaves slack for the sleeps.
    EXPECT_EQ(ReadExact(s, buffer, sizeof buffer, 200, &error), IoStatus::kTimeout);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(600));

    // A message: its header within the bound, then a payload that never ends.
    base::ByteBuffer header = EncodeMessage(Msg(kWrte, 5, 1, std::string(4000, 'p')));
    // Only the encoded header bytes are taken; the 4000-byte payload follows as plain text,
    // repeated from the start if ever exhausted.
    s.data.assign(header.begin(), header.begin() + kHeaderSize);
    s.data += std::string(4000, 'p');
    StreamPacketChannel ch(s);
    Message m;
    start = Clock::now();
    // The 24 header bytes take about 240 ms of the 400. The payload then gets max(about 160,
    // min(400, 1000)) = 400 ms, so the read ends near 640 ms, far short of the 40 s the payload
    // would need.
    EXPECT_NE(ch.ReadMessage(&m, kMaxPayload, 400, &error), IoStatus::kOk);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace adb
