/*
 * Decodes and encodes shell_v2 packets. Feed alternates between two states: it gathers the five
 * header bytes in header_ across calls, then passes up to remaining_ payload bytes on or keeps the
 * exit status. A packet may therefore be split at any byte, or several may share one call.
 */
#include "carried/adb/core/shell_protocol.h"

#include <algorithm>

namespace adb {

void ShellDecoder::Feed(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // headerFill_ returns to zero once a header completes, so this branch runs whenever no
        // payload is pending.
        if (remaining_ == 0 && headerFill_ < sizeof header_) {
            std::size_t take = std::min(size, sizeof header_ - headerFill_);
            std::copy(data, data + take, header_ + headerFill_);
            headerFill_ += take;
            data += take;
            size -= take;
            // A partial header stays in header_ for the next call.
            if (headerFill_ < sizeof header_) return;
            current_ = ShellPacketId(header_[0]);
            remaining_ = std::uint32_t(header_[1]) | std::uint32_t(header_[2]) << 8 |
                         std::uint32_t(header_[3]) << 16 | std::uint32_t(header_[4]) << 24;
            headerFill_ = 0;
            continue;  // the payload may come in the next piece
        }
        // A zero-length packet never gets here: remaining_ stays zero and the next header starts.
        std::size_t take = std::min<std::size_t>(size, remaining_);
        // Payloads with other ids (stdin, close-stdin, window size) are skipped without reaching
        // the sink.
        if (current_ == ShellPacketId::kExit) {
            // The status is the first data byte; anything after it is ignored.
            if (!exitCode_) exitCode_ = data[0];
        } else if (current_ == ShellPacketId::kStdout || current_ == ShellPacketId::kStderr) {
            sink_(current_, data, take);
        }
        remaining_ -= std::uint32_t(take);
        data += take;
        size -= take;
    }
}

base::ByteBuffer EncodeShellPacket(ShellPacketId id, std::string_view data) {
    base::ByteBuffer packet;
    packet.push_back(std::uint8_t(id));
    std::uint32_t n = std::uint32_t(data.size());
    // The length is little-endian: "ab" as stdout encodes as 01 02 00 00 00 followed by the two
    // bytes.
    for (int i = 0; i < 4; ++i) packet.push_back(std::uint8_t(n >> (8 * i)));
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

}  // namespace adb
