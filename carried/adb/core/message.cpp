/*
 * Builds and parses the 24-byte little-endian message header and judges received payload sums.
 * EncodeMessage writes the header through EncodeHeader and then appends the payload. A reader
 * calls DecodeHeader on the first 24 bytes, reads the length it names, fills a Message and asks
 * ChecksumAcceptable with the negotiated version. CommandName turns a command word into four
 * printable characters for error text.
 */
#include "carried/adb/core/message.h"

#include <algorithm>

namespace adb {
namespace {

// Writes the low byte first, so 0x11223344 becomes 44 33 22 11.
void PutLe32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = std::uint8_t(value >> (8 * i));
}

std::uint32_t GetLe32(const std::uint8_t* in) {
    return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
           std::uint32_t(in[3]) << 24;
}

// Only the seven commands listed pass, so DecodeHeader refuses any other word even when its magic
// matches.
bool KnownCommand(std::uint32_t command) {
    switch (command) {
        case kCnxn:
        case kAuth:
        case kOpen:
        case kOkay:
        case kWrte:
        case kClse:
        case kStls:
            return true;
        default:
            return false;
    }
}

}  // namespace

Message MakeMessage(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                    base::ByteBuffer payload) {
    Message m;
    m.command = command;
    m.arg0 = arg0;
    m.arg1 = arg1;
    m.payload = std::move(payload);
    return m;
}

// Unsigned 32-bit addition wraps, so a payload of any size gives a value; an empty payload sums to
// zero.
std::uint32_t PayloadSum(const std::uint8_t* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += data[i];
    return sum;
}

void EncodeHeader(const Message& message, std::uint8_t out[kHeaderSize]) {
    PutLe32(out, message.command);
    PutLe32(out + 4, message.arg0);
    PutLe32(out + 8, message.arg1);
    PutLe32(out + 12, std::uint32_t(message.payload.size()));
    PutLe32(out + 16, PayloadSum(message.payload));
    // The magic is the command with every bit flipped, and DecodeHeader tests it before anything
    // else.
    PutLe32(out + 20, message.command ^ 0xFFFFFFFFu);
}

base::ByteBuffer EncodeMessage(const Message& message) {
    // Sized once, then filled: growing the buffer by insert trips a false array-bounds
    // warning in GCC 12.
    base::ByteBuffer bytes(kHeaderSize + message.payload.size());
    EncodeHeader(message, bytes.data());
    std::copy(message.payload.begin(), message.payload.end(), bytes.begin() + kHeaderSize);
    return bytes;
}

bool DecodeHeader(const std::uint8_t in[kHeaderSize], std::uint32_t maxPayload, Header* header,
                  std::string* error) {
    Header h;
    h.command = GetLe32(in);
    h.arg0 = GetLe32(in + 4);
    h.arg1 = GetLe32(in + 8);
    h.length = GetLe32(in + 12);
    h.check = GetLe32(in + 16);
    h.magic = GetLe32(in + 20);
    // Checks run in the order magic, command, length, and the first that fails sets the error
    // text; *header is written only when all three pass.
    if (h.magic != (h.command ^ 0xFFFFFFFFu)) {
        *error = "bad message header (magic does not match)";
        return false;
    }
    if (!KnownCommand(h.command)) {
        *error = "unknown message " + CommandName(h.command);
        return false;
    }
    if (h.length > maxPayload) {
        *error = "message of " + std::to_string(h.length) + " bytes is above the limit of " +
                 std::to_string(maxPayload);
        return false;
    }
    *header = h;
    return true;
}

bool ChecksumAcceptable(const Message& message, std::uint32_t version) {
    std::uint32_t sum = PayloadSum(message.payload);
    // An exact match passes at any version, before the handshake included.
    if (message.check == sum) return true;
    // An empty payload sums to zero, so this only lets a zero field through.
    return message.check == 0 && version >= kVersionSkipChecksum;
}

std::string CommandName(std::uint32_t command) {
    std::string name;
    // Bytes are taken low first, the order CommandCode packs them, so a known command reads back
    // as its four letters; bytes outside printable ASCII show as '?'.
    for (int i = 0; i < 4; ++i) {
        char c = char((command >> (8 * i)) & 0xFF);
        name += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

}  // namespace adb
