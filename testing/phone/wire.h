#pragma once
// The phone's own reading of the ADB message format: a 24-byte little-endian
// header (command, arg0, arg1, length, byte sum, magic) and its payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phone {

constexpr uint32_t kCnxn = 0x4E584E43;
constexpr uint32_t kAuth = 0x48545541;
constexpr uint32_t kOpen = 0x4E45504F;
constexpr uint32_t kOkay = 0x59414B4F;
constexpr uint32_t kWrte = 0x45545257;
constexpr uint32_t kClse = 0x45534C43;

constexpr uint32_t kVersionChecked = 0x01000000;  // every payload carries its byte sum
constexpr uint32_t kVersionSkipSum = 0x01000001;  // sums are 0 and nobody checks them

constexpr uint32_t kAuthToken = 1;
constexpr uint32_t kAuthSignature = 2;
constexpr uint32_t kAuthPublicKey = 3;

constexpr size_t kHeaderSize = 24;

struct Message {
    uint32_t command = 0;
    uint32_t arg0 = 0;
    uint32_t arg1 = 0;
    std::string data;
};

struct Header {
    uint32_t command = 0;
    uint32_t arg0 = 0;
    uint32_t arg1 = 0;
    uint32_t length = 0;
    uint32_t check = 0;
    uint32_t magic = 0;
};

uint32_t ByteSum(std::string_view data);

// The wire form of `m`; the sum field is filled in only when `withSum`.
std::string EncodeMessage(const Message& m, bool withSum);

Header DecodeHeader(const unsigned char* bytes);

// Why a header cannot be taken, or nullopt when it is fine.
std::optional<std::string> HeaderProblem(const Header& h, uint32_t maxData);

// Printable name of a command for logs ("CNXN", or hex when unknown).
std::string CommandName(uint32_t command);

}  // namespace phone
