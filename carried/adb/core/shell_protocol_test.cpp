/*
 * Checks that ShellDecoder yields the same stdout, stderr and exit status however an encoded
 * stream is cut into pieces. It also checks what it reports for a stream that stops inside a
 * packet and for an exit byte above 127.
 */
#include "carried/adb/core/shell_protocol.h"

#include <gtest/gtest.h>

namespace adb {
namespace {

struct Collected {
    std::string out, err;
};

// Feeds stream[0, cuts[0]), then each span between consecutive cuts, then the rest. The cuts must
// rise and lie within the stream. Returns a copy of c, which the decoder's sink fills.
Collected FeedInPieces(const std::string& stream, const std::vector<std::size_t>& cuts,
                       ShellDecoder& decoder, Collected& c) {
    // Each piece is a buffer of its own, so that a read past a piece's end is caught.
    auto feed = [&](std::size_t from, std::size_t to) {
        // Copying into its own vector gives each piece a separate allocation.
        std::vector<std::uint8_t> piece(stream.begin() + from, stream.begin() + to);
        decoder.Feed(piece.data(), piece.size());
    };
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        feed(at, cut);
        at = cut;
    }
    feed(at, stream.size());
    return c;
}

// Encodes one packet and returns its bytes as a string, so packets can be joined with +.
std::string Packet(ShellPacketId id, const std::string& data) {
    base::ByteBuffer p = EncodeShellPacket(id, data);
    return std::string(p.begin(), p.end());
}

TEST(ShellProtocolTest, ReassemblesPacketsSplitOrPacked) {
    std::string stream =
        Packet(ShellPacketId::kStdout, "Package x new state: enabled\n") +
        Packet(ShellPacketId::kStderr, "warn\n") + Packet(ShellPacketId::kStdout, "") +
        Packet(ShellPacketId::kWindowSize, "ignored") + Packet(ShellPacketId::kStdout, "tail") +
        Packet(ShellPacketId::kExit, std::string(1, '\x03'));
    // Every way of cutting the stream in two, and in single bytes, gives the same result.
    std::vector<std::vector<std::size_t>> cutSets = {{}};
    // One cut at each inner position covers every place a single split can fall, inside headers
    // and payloads alike.
    for (std::size_t i = 1; i < stream.size(); ++i) cutSets.push_back({i});
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i < stream.size(); ++i) bytes.push_back(i);
    // Cutting after every byte makes each Feed call carry exactly one byte.
    cutSets.push_back(bytes);
    for (const auto& cuts : cutSets) {
        Collected c;
        ShellDecoder d([&](ShellPacketId id, const std::uint8_t* p, std::size_t n) {
            (id == ShellPacketId::kStderr ? c.err : c.out)
                .append(reinterpret_cast<const char*>(p), n);
        });
        FeedInPieces(stream, cuts, d, c);
        // The empty stdout packet adds nothing, and the window-size payload never reaches the
        // sink.
        EXPECT_EQ(c.out, "Package x new state: enabled\ntail");
        EXPECT_EQ(c.err, "warn\n");
        ASSERT_TRUE(d.ExitCode().has_value());
        EXPECT_EQ(*d.ExitCode(), 3);
        EXPECT_FALSE(d.InsidePacket());
    }
}

TEST(ShellProtocolTest, MissingOrHighExitStatus) {
    ShellDecoder none([](ShellPacketId, const std::uint8_t*, std::size_t) {});
    std::string s = Packet(ShellPacketId::kStdout, "abc");
    // The last payload byte is withheld, so the decoder is left inside the stdout packet.
    none.Feed(reinterpret_cast<const std::uint8_t*>(s.data()), s.size() - 1);
    EXPECT_FALSE(none.ExitCode().has_value());
    EXPECT_TRUE(none.InsidePacket());

    ShellDecoder high([](ShellPacketId, const std::uint8_t*, std::size_t) {});
    s = Packet(ShellPacketId::kExit, "\xff");
    high.Feed(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    // The status byte is read as unsigned, so 0xff gives 255 rather than -1.
    EXPECT_EQ(high.ExitCode(), 255);
}

}  // namespace
}  // namespace adb
