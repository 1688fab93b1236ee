/*
 * Serializes and parses the phone's message frames. EncodeMessage lays out six little-endian
 * 32-bit words and then the payload, and DecodeHeader reads the same six words back from a 24-byte
 * buffer. HeaderProblem then vets a decoded header before its payload is read. The byte sum is
 * optional when encoding, and HeaderProblem never compares it with any data.
 */
#include "wire.h"

#include <cstdio>

namespace phone {

namespace {

// Appends the least significant byte first, so 0x01020304 becomes the bytes 04 03 02 01.
void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads four bytes at p as little-endian. The caller must supply at least four readable bytes.
uint32_t GetU32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

// Unsigned addition wraps modulo 2^32, so a long payload still gives a defined sum. An empty
// payload sums to 0.
uint32_t ByteSum(std::string_view data) {
    uint32_t sum = 0;
    for (unsigned char c : data) sum += c;
    return sum;
}

std::string EncodeMessage(const Message& m, bool withSum) {
    std::string out;
    out.reserve(kHeaderSize + m.data.size());
    PutU32(out, m.command);
    PutU32(out, m.arg0);
    PutU32(out, m.arg1);
    PutU32(out, static_cast<uint32_t>(m.data.size()));
    PutU32(out, withSum ? ByteSum(m.data) : 0);
    // The magic word is the bitwise complement of the command, and HeaderProblem checks it first.
    PutU32(out, m.command ^ 0xFFFFFFFFu);
    out += m.data;
    return out;
}

// bytes must point at kHeaderSize readable bytes. Nothing is validated here; that is
// HeaderProblem's job.
Header DecodeHeader(const unsigned char* bytes) {
    Header h;
    h.command = GetU32(bytes);
    h.arg0 = GetU32(bytes + 4);
    h.arg1 = GetU32(bytes + 8);
    h.length = GetU32(bytes + 12);
    h.check = GetU32(bytes + 16);
    h.magic = GetU32(bytes + 20);
    return h;
}

std::optional<std::string> HeaderProblem(const Header& h, uint32_t maxData) {
    if (h.magic != (h.command ^ 0xFFFFFFFFu)) return "bad magic";
    switch (h.command) {
        case kCnxn:
        case kAuth:
        case kOpen:
        case kOkay:
        case kWrte:
        case kClse:
            break;
        default:
            return "unknown command " + CommandName(h.command);
    }
    // Length is checked last, so a header with both an unknown command and an oversize length
    // reports the command.
    if (h.length > maxData) return "payload of " + std::to_string(h.length) + " bytes is too long";
    return std::nullopt;
}

std::string CommandName(uint32_t command) {
    switch (command) {
        case kCnxn:
            return "CNXN";
        case kAuth:
            return "AUTH";
        case kOpen:
            return "OPEN";
        case kOkay:
            return "OKAY";
        case kWrte:
            return "WRTE";
        case kClse:
            return "CLSE";
        // Unknown values print as eight hex digits. The 16-byte buffer holds the 10-character
        // result plus its terminator.
        default: {
            char buf[16];
            std::snprintf(buf, sizeof buf, "0x%08x", command);
            return buf;
        }
    }
}

}  // namespace phone
