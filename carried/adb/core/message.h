#pragma once
// ADB messages: a 24-byte little-endian header (command, arg0, arg1, payload length, payload
// byte sum, magic = command ^ 0xFFFFFFFF) followed by the payload.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/byte_buffer.h"

namespace adb {

constexpr std::uint32_t CommandCode(const char (&name)[5]) {
    return std::uint32_t(std::uint8_t(name[0])) | std::uint32_t(std::uint8_t(name[1])) << 8 |
           std::uint32_t(std::uint8_t(name[2])) << 16 | std::uint32_t(std::uint8_t(name[3])) << 24;
}

inline constexpr std::uint32_t kCnxn = CommandCode("CNXN");
inline constexpr std::uint32_t kAuth = CommandCode("AUTH");
inline constexpr std::uint32_t kOpen = CommandCode("OPEN");
inline constexpr std::uint32_t kOkay = CommandCode("OKAY");
inline constexpr std::uint32_t kWrte = CommandCode("WRTE");
inline constexpr std::uint32_t kClse = CommandCode("CLSE");
inline constexpr std::uint32_t kStls = CommandCode("STLS");

// Protocol versions: the first one checks payload sums on every message, the second one lets
// both sides skip them once the handshake is done.
inline constexpr std::uint32_t kVersionChecked = 0x01000000;
inline constexpr std::uint32_t kVersionSkipChecksum = 0x01000001;

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::uint32_t kMaxPayload = 1024 * 1024;
// Old phones take at most this much in a CNXN or AUTH, and in any message before the handshake.
inline constexpr std::uint32_t kMaxPayloadV1 = 4096;

// AUTH types.
inline constexpr std::uint32_t kAuthToken = 1;
inline constexpr std::uint32_t kAuthSignature = 2;
inline constexpr std::uint32_t kAuthPublicKey = 3;
inline constexpr std::size_t kTokenSize = 20;

struct Message {
    std::uint32_t command = 0;
    std::uint32_t arg0 = 0;
    std::uint32_t arg1 = 0;
    base::ByteBuffer payload;
    // The sum field as received; EncodeHeader always writes the real sum.
    std::uint32_t check = 0;
};

struct Header {
    std::uint32_t command = 0;
    std::uint32_t arg0 = 0;
    std::uint32_t arg1 = 0;
    std::uint32_t length = 0;
    std::uint32_t check = 0;
    std::uint32_t magic = 0;
};

// A message to send: its sum is filled in when it is encoded.
Message MakeMessage(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                    base::ByteBuffer payload = {});

std::uint32_t PayloadSum(const std::uint8_t* data, std::size_t size);
inline std::uint32_t PayloadSum(const base::ByteBuffer& payload) {
    return PayloadSum(payload.data(), payload.size());
}

// The header for a message, sum included (old phones need it; new ones ignore it).
void EncodeHeader(const Message& message, std::uint8_t out[kHeaderSize]);
base::ByteBuffer EncodeMessage(const Message& message);

// Reads a header; false with *error when the magic is wrong, the command unknown or the
// length above maxPayload. Such a stream cannot be trusted any more.
bool DecodeHeader(const std::uint8_t in[kHeaderSize], std::uint32_t maxPayload, Header* header,
                  std::string* error);

// Whether a received message's sum is acceptable. Before the handshake and at the checked
// version a non-zero sum must match; a zero sum is what new phones send on the skip version.
// At the checked version (an old phone) the sum is required on every message.
bool ChecksumAcceptable(const Message& message, std::uint32_t version);

std::string CommandName(std::uint32_t command);

}  // namespace adb
