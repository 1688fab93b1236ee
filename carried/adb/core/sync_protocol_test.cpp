/*
 * Tests the sync encoders, the reply parser, Client::Receive and the printed progress and summary
 * texts against hand-built byte strings. The helpers Le32, Le64 and Stat2Fields build replies byte
 * by byte so that each test can set a field and check where it lands. The parser tests feed Parse
 * directly, while the client test goes through FakeSyncStream, which hands replies over three
 * bytes at a time so that each reply arrives split across reads.
 */
#include "carried/adb/core/sync_protocol.h"

#include <gtest/gtest.h>

#include "carried/adb/core/test_fakes.h"

namespace adb::sync {
namespace {

// Low byte first: byte i holds bits 8i to 8i+7, so Le32(9) is 09 00 00 00.
std::string Le32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}
// The low 32 bits go first and the high 32 bits follow, giving the little-endian u64 layout.
std::string Le64(std::uint64_t v) {
    return Le32(static_cast<std::uint32_t>(v)) + Le32(static_cast<std::uint32_t>(v >> 32));
}
// Builds the 68 bytes that follow a STA2/LST2/DNT2 id, in the header's order. dev 7, ino 8, nlink
// 1, uid 2000, gid 1000, atime 1 and ctime 3 are fixed. A negative mtime goes through the unsigned
// cast as two's complement, so Parse must read it back as -5.
std::string Stat2Fields(std::uint32_t error, std::uint32_t mode, std::uint64_t size,
                        std::int64_t mtime) {
    return Le32(error) + Le64(7) + Le64(8) + Le32(mode) + Le32(1) + Le32(2000) + Le32(1000) +
           Le64(size) + Le64(1) + Le64(static_cast<std::uint64_t>(mtime)) + Le64(3);
}

TEST(SyncProtocolTest, Requests) {
    EXPECT_EQ(EncodeRequest("STAT", "/sdcard/a"), "STAT" + Le32(9) + "/sdcard/a");
    // 0100644 octal is 33188 decimal. The length counts bytes, not characters: the 20 UTF-8 bytes
    // of the path plus ",33188" make 26. The path's own comma stays as it is.
    EXPECT_EQ(EncodeSend("/sdcard/照片,1.jpg", 0100644),
              "SEND" + Le32(26) + "/sdcard/照片,1.jpg,33188");
    EXPECT_EQ(EncodeData("xyz"), "DATA" + Le32(3) + "xyz");
    EXPECT_EQ(EncodeDone(0x5F5E1000), "DONE" + Le32(0x5F5E1000));
    EXPECT_EQ(EncodeQuit(), "QUIT" + Le32(0));

    std::string error;
    // A path of exactly kMaxPath bytes is accepted and one byte more is not, so the bound is
    // inclusive.
    EXPECT_TRUE(CheckPath(std::string(kMaxPath, 'p'), &error));
    EXPECT_FALSE(CheckPath(std::string(kMaxPath + 1, 'p'), &error));
    EXPECT_EQ(error, "path too long (1025 bytes; at most 1024)");
    EXPECT_FALSE(CheckPath("", &error));
    EXPECT_FALSE(CheckPath(std::string("a\0b", 3), &error));
}

// Every reply parses whole, and as "need more" from any shorter prefix.
TEST(SyncProtocolTest, RepliesWholeAndInPieces) {
    struct Case {
        const char* name;
        Expect expect;
        std::string bytes;
        Reply::Kind kind;
    };
    // The zero bytes after DONE match the shape of an entry. For DENT that is 16 bytes (mode,
    // size, mtime, namelen). For DNT2 it is 72 bytes: 68 of stat fields plus 4 of namelen.
    const Case cases[] = {
        {"STAT", Expect::kStat, "STAT" + Le32(0100644) + Le32(5) + Le32(99), Reply::Kind::kStat},
        {"STA2", Expect::kStat2, "STA2" + Stat2Fields(0, 040755, 1ull << 33, -5),
         Reply::Kind::kStat},
        {"LST2", Expect::kStat2, "LST2" + Stat2Fields(2, 0, 0, 0), Reply::Kind::kStat},
        {"DENT", Expect::kList, "DENT" + Le32(0100600) + Le32(12) + Le32(34) + Le32(5) + "a.txt",
         Reply::Kind::kEntry},
        {"DONE after DENT", Expect::kList, "DONE" + std::string(16, '\0'), Reply::Kind::kDone},
        {"DNT2", Expect::kList2, "DNT2" + Stat2Fields(0, 0100644, 9, 77) + Le32(7) + "图.png",
         Reply::Kind::kEntry},
        {"DONE after DNT2", Expect::kList2, "DONE" + std::string(72, '\0'), Reply::Kind::kDone},
        {"DATA", Expect::kRecv, "DATA" + Le32(3) + "abc", Reply::Kind::kData},
        {"empty DATA", Expect::kRecv, "DATA" + Le32(0), Reply::Kind::kData},
        {"DONE after DATA", Expect::kRecv, "DONE" + Le32(0), Reply::Kind::kDone},
        {"OKAY", Expect::kSendStatus, "OKAY" + Le32(0), Reply::Kind::kOkay},
        {"FAIL", Expect::kRecv, "FAIL" + Le32(20) + "No such file or dir.", Reply::Kind::kFail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply;
        std::size_t used = 0;
        std::string error;
        const std::string buffer = c.bytes + "NEXT";  // the next reply must stay unread
        ASSERT_EQ(Parse(buffer, c.expect, &reply, &used, &error), ParseResult::kReply) << error;
        // Because "NEXT" follows each reply, a consumed count that ran past the reply's end would
        // show here.
        EXPECT_EQ(used, c.bytes.size());
        EXPECT_EQ(reply.kind, c.kind);
        // Every prefix, from the empty one up to one byte short, must ask for more rather than
        // fail or return a partial reply.
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            EXPECT_EQ(
                Parse(std::string_view(c.bytes).substr(0, n), c.expect, &reply, &used, &error),
                ParseResult::kNeedMore)
                << n;
        }
    }
    Reply r;
    std::size_t used = 0;
    std::string error;
    // This value is both over 32 bits and negative, to check that the 64-bit fields are decoded in
    // full and that mtime keeps its sign.
    std::string sta2 = "STA2" + Stat2Fields(0, 040755, 1ull << 33, -5);
    ASSERT_EQ(Parse(sta2, Expect::kStat2, &r, &used, &error), ParseResult::kReply);
    EXPECT_EQ(r.stat.mode, 040755u);
    EXPECT_EQ(r.stat.size, 1ull << 33);
    EXPECT_EQ(r.stat.mtime, -5);
    EXPECT_EQ(r.stat.uid, 2000u);
    std::string dnt2 = "DNT2" + Stat2Fields(0, 0100644, 9, 77) + Le32(7) + "图.png";
    ASSERT_EQ(Parse(dnt2, Expect::kList2, &r, &used, &error), ParseResult::kReply);
    EXPECT_EQ(r.name, "图.png");
    EXPECT_EQ(r.stat.size, 9u);
    EXPECT_EQ(r.stat.mtime, 77);
    const std::string data = "DATA" + Le32(3) + "abc";  // the reply points into it
    ASSERT_EQ(Parse(data, Expect::kRecv, &r, &used, &error), ParseResult::kReply);
    EXPECT_EQ(r.data, "abc");
    // The 0x01 byte in the FAIL text comes out as the four characters \x01.
    ASSERT_EQ(Parse("FAIL" + Le32(4) + "no\x01!", Expect::kSendStatus, &r, &used, &error),
              ParseResult::kReply);
    EXPECT_EQ(PrintableMessage(r.message), "no\\x01!");
}

// Each bad reply is rejected from its id or its length word alone, before its body has arrived,
// and *consumed is left at 0.
TEST(SyncProtocolTest, BadRepliesAreErrorsNotWaits) {
    struct Case {
        const char* name;
        Expect expect;
        std::string bytes;
        const char* error;
    };
    // The length checks are against kMaxData for DATA and against the 4 KiB bounds for FAIL and
    // names. A length of 0xFFFFFFFF must be reported, not waited for.
    const Case cases[] = {
        {"unknown id", Expect::kRecv, "WHAT" + Le32(0), "unexpected sync reply 'WHAT' to RECV"},
        {"id of another request", Expect::kStat, "DATA" + Le32(1) + "x",
         "unexpected sync reply 'DATA' to STAT"},
        {"control bytes in the id", Expect::kList, std::string("\x01\x02\x03\x04", 4),
         "unexpected sync reply '\\x01\\x02\\x03\\x04' to LIST"},
        {"DATA over 64 KiB", Expect::kRecv, "DATA" + Le32(65537),
         "sync DATA reply with an oversized length (65537 bytes; at most 65536)"},
        {"huge DATA", Expect::kRecv, "DATA" + Le32(0xFFFFFFFF),
         "sync DATA reply with an oversized length (4294967295 bytes; at most 65536)"},
        {"huge FAIL", Expect::kStat, "FAIL" + Le32(1 << 20),
         "sync FAIL reply with an oversized length (1048576 bytes)"},
        {"huge name", Expect::kList, "DENT" + Le32(0) + Le32(0) + Le32(0) + Le32(5000),
         "sync directory entry with an oversized name (5000 bytes)"},
        {"OKAY to RECV", Expect::kRecv, "OKAY" + Le32(0), "unexpected sync reply 'OKAY' to RECV"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply;
        std::size_t used = 0;
        std::string error;
        EXPECT_EQ(Parse(c.bytes, c.expect, &reply, &used, &error), ParseResult::kError);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(used, 0u);
    }
}

// Collects the pulled bytes so that the test can see exactly what reached the sink before a
// failure.
class Sink final : public PullSink {
  public:
    bool Write(std::string_view bytes, std::string*) override {
        data.append(bytes);
        return true;
    }
    std::string data;
};

// A pull from a phone that misbehaves ends with an error, never a wait.
TEST(SyncClientTest, PullFromABadPhoneEnds) {
    struct Case {
        const char* name;
        std::string replies;
        const char* error;
        const char* received;
    };
    // The "oversized DATA" case keeps "a", so the bytes of earlier good packets have already gone
    // to the sink. In "the phone vanishes", the DATA header promises 10 bytes but only 3 come
    // before the stream ends, and none of them reaches the sink.
    const Case cases[] = {
        {"whole", "DATA" + Le32(2) + "ab" + "DATA" + Le32(1) + "c" + "DONE" + Le32(0), "", "abc"},
        {"FAIL", "FAIL" + Le32(7) + "denied!", "remote denied!", ""},
        {"oversized DATA", "DATA" + Le32(1) + "a" + "DATA" + Le32(1 << 20),
         "sync DATA reply with an oversized length (1048576 bytes; at most 65536)", "a"},
        {"unknown id", "NOPE" + Le32(0), "unexpected sync reply 'NOPE' to RECV", ""},
        {"the phone vanishes", "DATA" + Le32(10) + "abc",
         "the phone closed the sync connection: closed", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adb::testing::FakeSyncStream stream(c.replies);
        Client client(stream, true, true);
        Sink sink;
        std::uint64_t size = 0;
        std::string error;
        // An empty expected error means the pull must succeed. The nullptr builds an empty
        // Progress.
        EXPECT_EQ(client.Receive("/sdcard/x", sink, nullptr, &size, &error), *c.error == 0);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(sink.data, c.received);
        // After a failure the client writes nothing more, not even QUIT; only the RECV request is
        // on the wire.
        EXPECT_EQ(stream.written, "RECV" + Le32(9) + "/sdcard/x");
    }
}

// The texts Debian's adb printed for push and pull against the simulated phone.
TEST(SyncProtocolTest, ProgressAndSummaryLines) {
    // 12600000 of 30000000 is 42%, padded to three columns inside the brackets.
    EXPECT_EQ(ProgressLine("/sdcard/big.bin", 0, 30000000), "[  0%] /sdcard/big.bin");
    EXPECT_EQ(ProgressLine("/sdcard/big.bin", 12600000, 30000000), "[ 42%] /sdcard/big.bin");
    EXPECT_EQ(ProgressLine("/sdcard/big.bin", 30000000, 30000000), "[100%] /sdcard/big.bin");
    EXPECT_EQ(ProgressLine("照片.jpg", 0, 0), "[100%] 照片.jpg");
    // 30000000 bytes / 2^20 is 28.61 MB, and over 0.2402 s that gives 119.1 MB/s. The time prints
    // with three decimals, and the count uses "file" for 1 and "files" otherwise.
    EXPECT_EQ(Summary("big.bin", true, 1, 0, 30000000, 0.2402),
              "big.bin: 1 file pushed, 0 skipped. 119.1 MB/s (30000000 bytes in 0.240s)");
    EXPECT_EQ(Summary("f1.bin", true, 1, 0, 200000, 0.044),
              "f1.bin: 1 file pushed, 0 skipped. 4.3 MB/s (200000 bytes in 0.044s)");
    EXPECT_EQ(Summary("dir/", true, 2, 0, 6, 0.088),
              "dir/: 2 files pushed, 0 skipped. 0.0 MB/s (6 bytes in 0.088s)");
    EXPECT_EQ(Summary("/sdcard/f1.bin", false, 1, 0, 200000, 0.066),
              "/sdcard/f1.bin: 1 file pulled, 0 skipped. 2.9 MB/s (200000 bytes in 0.066s)");
    // A time of zero counts as 1 ms for the rate but still prints as 0.000s, and zero bytes give
    // 0.0 MB/s.
    EXPECT_EQ(Summary("x", false, 0, 1, 0, 0),
              "x: 0 files pulled, 1 skipped. 0.0 MB/s (0 bytes in 0.000s)");
}

}  // namespace
}  // namespace adb::sync
