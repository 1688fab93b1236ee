/*
 * Checks the wire format and the rules around it. One test pins an encoded header byte for byte
 * and decodes it back, one tries each way DecodeHeader refuses a header, and one tries which
 * received sums ChecksumAcceptable lets through at each protocol version.
 */
#include "carried/adb/core/message.h"

#include <gtest/gtest.h>

namespace adb {
namespace {

TEST(MessageTest, HeaderIsLittleEndianWithSumAndMagic) {
    Message m;
    m.command = kOpen;
    m.arg0 = 0x11223344;
    m.arg1 = 7;
    m.payload = base::BytesOf("shell:ls\0");
    base::ByteBuffer bytes = EncodeMessage(m);
    ASSERT_EQ(bytes.size(), kHeaderSize + m.payload.size());
    // The table spells out the whole encoded header, so any change to field order, byte order, sum
    // or magic shows up here.
    const std::uint8_t expected[kHeaderSize] = {'O',  'P',  'E', 'N', 0x44, 0x33, 0x22, 0x11,
                                                7,    0,    0,   0,   8,    0,    0,    0,
                                                0x31, 0x03, 0,   0,   0xB0, 0xAF, 0xBA, 0xB1};
    EXPECT_EQ(base::ByteBuffer(bytes.begin(), bytes.begin() + kHeaderSize),
              base::ByteBuffer(std::begin(expected), std::end(expected)));

    Header h;
    std::string error;
    ASSERT_TRUE(DecodeHeader(bytes.data(), kMaxPayload, &h, &error)) << error;
    EXPECT_EQ(h.command, kOpen);
    EXPECT_EQ(h.arg0, 0x11223344u);
    EXPECT_EQ(h.arg1, 7u);
    EXPECT_EQ(h.length, 8u);
    // The decoded sum field must equal the sum computed over the same payload.
    EXPECT_EQ(h.check, PayloadSum(m.payload));
}

TEST(MessageTest, DecodeRejectsUntrustworthyHeaders) {
    struct Case {
        const char* name;
        std::uint32_t command, magic, length, limit;
    };
    // Each case sets only command, length and magic; the bad-magic case puts the command itself
    // where its complement belongs, and the last case has a length at the 32-bit maximum.
    const Case cases[] = {
        {"bad magic", kWrte, kWrte, 0, kMaxPayload},
        {"unknown command", CommandCode("XXXX"), CommandCode("XXXX") ^ 0xFFFFFFFF, 0, kMaxPayload},
        {"length above limit", kWrte, kWrte ^ 0xFFFFFFFF, 4097, 4096},
        {"huge length", kCnxn, kCnxn ^ 0xFFFFFFFF, 0xFFFFFFFF, kMaxPayload},
    };
    for (const Case& c : cases) {
        // Zeroing the rest keeps arg0, arg1 and the sum out of the outcome, since DecodeHeader
        // never judges them.
        std::uint8_t raw[kHeaderSize] = {};
        auto put = [&](int at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) raw[at + i] = std::uint8_t(v >> (8 * i));
        };
        put(0, c.command);
        put(12, c.length);
        put(20, c.magic);
        Header h;
        std::string error;
        // A refusal must also leave a reason, because callers print it.
        EXPECT_FALSE(DecodeHeader(raw, c.limit, &h, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
    // At the limit is fine.
    Message m;
    m.command = kWrte;
    // 4096 bytes against a limit of 4096: only lengths strictly above the limit are refused.
    m.payload.assign(4096, 'x');
    Header h;
    std::string error;
    EXPECT_TRUE(DecodeHeader(EncodeMessage(m).data(), 4096, &h, &error));
}

TEST(MessageTest, ChecksumRules) {
    struct Case {
        const char* name;
        std::uint32_t checkDelta;  // added to the real sum
        bool zero;
        std::uint32_t version;
        bool acceptable;
    };
    // A delta of 1 gives a wrong non-zero sum, while zero replaces the field with 0, which differs
    // from the non-zero sum of "abc".
    const Case cases[] = {
        {"right sum, checked version", 0, false, kVersionChecked, true},
        {"right sum, skip version", 0, false, kVersionSkipChecksum, true},
        {"zero, skip version", 0, true, kVersionSkipChecksum, true},
        {"zero, checked version", 0, true, kVersionChecked, false},
        {"wrong sum, checked version", 1, false, kVersionChecked, false},
        {"wrong non-zero sum, skip version", 1, false, kVersionSkipChecksum, false},
    };
    for (const Case& c : cases) {
        Message m;
        m.command = kWrte;
        m.payload = base::BytesOf("abc");
        m.check = c.zero ? 0 : PayloadSum(m.payload) + c.checkDelta;
        EXPECT_EQ(ChecksumAcceptable(m, c.version), c.acceptable) << c.name;
    }
    // A default Message has an empty payload whose sum is zero, so a zero field is an exact match
    // and passes even at the checked version.
    Message empty;
    empty.check = 0;
    EXPECT_TRUE(ChecksumAcceptable(empty, kVersionChecked));
}

}  // namespace
}  // namespace adb
