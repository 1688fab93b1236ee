/*
 * Tests the sparse reader, the cutting of plain and sparse images, and the scanner. Each test
 * builds a file byte by byte, cuts it into parts and produces every part through PartReader. It
 * then applies the parts with ApplySparse to a partition buffer and compares the result with what
 * the whole image should give. Random, Put, SparseFile and Produce are the shared helpers.
 */
#include "carried/fastboot/sparse.h"

#include <gtest/gtest.h>

#include <random>

#include "carried/fastboot/sparse_testing.h"

namespace fastboot {
namespace {

using testing::ApplySparse;

// Seeded mt19937, so the same seed always gives the same bytes and a failing case can be rerun.
// Each byte keeps the low 8 bits of one 32-bit draw.
std::string Random(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// Appends v lowest byte first, as every sparse header field is little-endian. For example, Put(s,
// 0xCAC1, 2) appends C1 then CA.
void Put(std::string* s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A sparse file from chunk descriptions: {type, blocks, data}.
struct RawChunk {
    uint16_t type;
    uint32_t blocks;
    std::string data;
    // Added to the byte count 12 + data size. A RAW chunk with a correct count of 44 gets 45 with
    // an adjust of 1.
    int32_t sizeAdjust = 0;  // makes the chunk's byte count wrong
};
// Header fields go in file order: magic, major, minor 0, header sizes 28 and 12, block size, total
// blocks, chunk count, and checksum 0. The chunk count sits at bytes 20..23, which the
// too-many-chunks case below overwrites.
std::string SparseFile(uint32_t bs, uint32_t total, const std::vector<RawChunk>& chunks,
                       uint16_t major = 1) {
    std::string s;
    Put(&s, sparse::kMagic, 4);
    Put(&s, major, 2);
    Put(&s, 0, 2);
    Put(&s, 28, 2);
    Put(&s, 12, 2);
    Put(&s, bs, 4);
    Put(&s, total, 4);
    Put(&s, static_cast<uint32_t>(chunks.size()), 4);
    Put(&s, 0, 4);
    for (const RawChunk& c : chunks) {
        Put(&s, c.type, 2);
        Put(&s, 0, 2);
        Put(&s, c.blocks, 4);
        // The data is appended whatever the count says, so a wrong count or wrong data length
        // reaches the reader unchanged and exercises its checks.
        Put(&s, static_cast<uint32_t>(12 + c.data.size() + c.sizeAdjust), 4);
        s += c.data;
    }
    return s;
}

// Every part as a file, checked against the limit.
std::vector<std::string> Produce(const std::vector<sparse::Part>& parts, ImageSource& source,
                                 uint64_t limit) {
    // Each file is allocated at exactly Bytes() and filled by one Read call, so PartReader has to
    // produce that many bytes for the call to succeed.
    std::vector<std::string> files;
    for (const sparse::Part& part : parts) {
        EXPECT_LE(part.Bytes(), limit);
        std::string file(part.Bytes(), '\0');
        sparse::PartReader reader(part, source);
        std::string error;
        EXPECT_TRUE(reader.Read(reinterpret_cast<uint8_t*>(file.data()), file.size(), &error))
            << error;
        files.push_back(file);
    }
    return files;
}

TEST(SparseTest, ReadsChunksAndChecksThem) {
    const std::string raw = Random(2 * 16, 1);
    // The layout is file header 0..28, RAW header and 32 data bytes 28..72, FILL 72..88, CRC32
    // 88..104 and DONT_CARE 104..116. Its blocks add up to 2+3+0+5 = 10, matching the header.
    std::string good = SparseFile(16, 10,
                                  {{sparse::kTypeRaw, 2, raw},
                                   {sparse::kTypeFill, 3, "\x01\x02\x03\x04"},
                                   {sparse::kTypeCrc32, 0, "abcd"},
                                   {sparse::kTypeDontCare, 5, ""}});
    MemorySource source(good);
    sparse::Image image;
    std::string error;
    ASSERT_TRUE(sparse::LooksSparse(source));
    ASSERT_TRUE(sparse::Read(source, &image, &error)) << error;
    EXPECT_EQ(image.blockSize, 16u);
    EXPECT_EQ(image.totalBlocks, 10u);
    ASSERT_EQ(image.chunks.size(), 3u);  // the CRC32 chunk is dropped
    EXPECT_EQ(image.chunks[0].dataOffset, 28u + 12u);
    // The fill bytes 01 02 03 04, read little-endian, give 0x04030201.
    EXPECT_EQ(image.chunks[1].fill, 0x04030201u);
    EXPECT_EQ(image.chunks[2].type, sparse::Chunk::Type::kDontCare);

    struct Bad {
        const char* name;
        std::string file;
        const char* error;
    };
    // An image with no chunks whose chunk count is then raised. Bytes 20..22 become 00 00 20, and
    // byte 23 is already 0, so the count reads 0x00200000 = 2097152. That is twice kMaxChunks, so
    // the refusal has to come from the header alone.
    std::string many = SparseFile(16, 0, {});
    many[20] = 0;
    many[21] = 0;
    many[22] = 0x20;  // 2^21 chunks announced
    // Chunk numbers in the messages count the CRC32 chunk too. Cutting good to 96 bytes ends
    // inside chunk 2, the CRC32 chunk at 88..104. Cutting it to 50 ends inside chunk 0's RAW data
    // at 40..72.
    const Bad bad[] = {
        {"cut header", good.substr(0, 27), "the sparse header is cut short"},
        {"version 2", SparseFile(16, 0, {}, 2), "sparse format version 2 is not supported"},
        {"block size", SparseFile(6, 0, {}), "bad sparse block size 6"},
        {"raw size", SparseFile(16, 2, {{sparse::kTypeRaw, 2, raw, 1}}),
         "sparse chunk 0 has a wrong size"},
        {"fill size", SparseFile(16, 1, {{sparse::kTypeFill, 1, "\x01\x02\x03"}}),
         "sparse chunk 0 has a wrong size"},
        {"cut data", good.substr(0, good.size() - 20), "sparse chunk 2 is cut short"},
        {"cut raw", good.substr(0, 50), "sparse chunk 0 is cut short"},
        {"unknown type", SparseFile(16, 1, {{0xCAC9, 1, ""}}), "unknown sparse chunk type 0xCAC9"},
        {"crc with blocks", SparseFile(16, 1, {{sparse::kTypeCrc32, 1, "abcd"}}),
         "sparse CRC32 chunk 0 claims blocks"},
        {"too few blocks", SparseFile(16, 11, {{sparse::kTypeDontCare, 10, ""}}),
         "sparse chunks cover 10 blocks, the header says 11"},
        {"too many blocks", SparseFile(16, 9, {{sparse::kTypeDontCare, 10, ""}}),
         "sparse chunks cover more blocks than the header says"},
        {"too many chunks", many, "too many sparse chunks (2097152)"},
    };
    // image and error are reused; a case checks only the message its failed Read leaves.
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        MemorySource s(b.file);
        EXPECT_FALSE(sparse::Read(s, &image, &error));
        EXPECT_EQ(error, b.error);
    }
}

TEST(SparseTest, CutPlainImageGivesThePlainImageOnThePhone) {
    // 770 blocks and a 1 MiB limit: Debian's fastboot sends 255 RAW blocks and a DONT_CARE of
    // 515 in its first part, 1044532 bytes; ours must fit the same way.
    const std::string plain = Random(770 * 4096, 2);
    MemorySource source(plain);
    std::vector<sparse::Part> parts;
    std::string error;
    // A part needs 28 + 12 + 12 bytes of headers around its RAW chunk. 255 blocks give 52 +
    // 1044480 = 1044532 bytes, but 256 blocks would need 1048628, more than 1048576. A middle part
    // also has a leading DONT_CARE, 64 bytes in all, and still holds 255 blocks. So 770 blocks
    // need 255 + 255 + 255 + 5, four parts.
    ASSERT_TRUE(sparse::Split(sparse::FromPlain(plain.size()), 1 << 20, &parts, &error));
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].Bytes(), 1044532u);
    // ApplySparse resizes the partition to the image's 770 blocks, dropping the old tail.
    // DONT_CARE blocks keep old bytes until another part writes them, so equality shows every
    // block was carried by some part.
    std::string partition = Random(900 * 4096, 3);  // old contents, longer than the image
    for (const std::string& file : Produce(parts, source, 1 << 20)) {
        ASSERT_TRUE(ApplySparse(file, &partition));
    }
    EXPECT_EQ(partition, plain);

    // A size that is not a whole number of blocks: the last block ends in zeros.
    const std::string odd = Random(3 * 4096 + 5, 4);
    MemorySource oddSource(odd);
    // 3 blocks and 5 bytes make 4 blocks. A limit of 28 + 3 chunk headers + 4096 fits one RAW
    // block per part, so each of the 4 parts carries one block.
    ASSERT_TRUE(sparse::Split(sparse::FromPlain(odd.size()), 28 + 36 + 4096, &parts, &error));
    EXPECT_EQ(parts.size(), 4u);
    partition.clear();
    for (const std::string& file : Produce(parts, oddSource, 28 + 36 + 4096)) {
        ASSERT_TRUE(ApplySparse(file, &partition));
    }
    // The last block holds 5 bytes of the image and 4091 zeros, which PartReader produces past the
    // source's end.
    EXPECT_EQ(partition, odd + std::string(4096 - 5, '\0'));

    // Too small a limit for one block.
    EXPECT_FALSE(sparse::Split(sparse::FromPlain(odd.size()), 28 + 36 + 4095, &parts, &error));
    EXPECT_EQ(error, "a download of 4159 bytes cannot hold one sparse block of 4096 bytes");
}

TEST(SparseTest, ScanTurnsRepeatedBlocksIntoFills) {
    // Random, zeros, a 4-byte pattern, random again ending in a short block.
    std::string pattern;
    // 300 * 1024 repetitions of 4 bytes make 1228800 bytes, exactly 300 blocks.
    for (int i = 0; i < 300 * 1024; ++i) pattern += "\xab\xcd\xef\x01";
    // The sizes give 5 + 400 + 300 = 705 whole blocks, then 4096 + 10 + 100 bytes. Those fill a
    // random block and a 110-byte tail completed with zeros, so there are 707 blocks. The last two
    // differ from one another and are not repeated 4-byte runs, so they form one RAW chunk of 2.
    const std::string plain = Random(5 * 4096, 7) + std::string(400 * 4096, '\0') + pattern +
                              Random(4096 + 10, 8) + std::string(100, '\0');
    MemorySource source(plain);
    sparse::Image image;
    std::string error;
    ASSERT_TRUE(sparse::Scan(source, &image, &error)) << error;
    ASSERT_EQ(image.chunks.size(), 4u);
    using T = sparse::Chunk::Type;
    const std::pair<T, uint32_t> kinds[] = {
        {T::kRaw, 5}, {T::kFill, 400}, {T::kFill, 300}, {T::kRaw, 2}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(image.chunks[i].type, kinds[i].first) << i;
        EXPECT_EQ(image.chunks[i].blocks, kinds[i].second) << i;
    }
    // Pattern bytes ab cd ef 01, read little-endian.
    EXPECT_EQ(image.chunks[2].fill, 0x01EFCDABu);
    // In a plain image a RAW chunk's data sits at its first block's offset, here block 705.
    EXPECT_EQ(image.chunks[3].dataOffset, 705u * 4096);

    // 707 blocks, mostly fills: a few parts of 16 KiB are enough, and they give the image.
    std::vector<sparse::Part> parts;
    // With 16384 bytes per part, 4 RAW blocks (16384) plus headers cannot fit but 3 (12288) can.
    // Each FILL chunk costs 16 bytes whatever its length.
    ASSERT_TRUE(sparse::Split(image, 16 * 1024, &parts, &error));
    EXPECT_EQ(parts.size(), 3u);  // 7 RAW blocks: 3, 3 and 1
    std::string partition;
    for (const std::string& file : Produce(parts, source, 16 * 1024)) {
        ASSERT_TRUE(ApplySparse(file, &partition));
    }
    // The empty partition is grown by ApplySparse to 707 blocks, so the image's short tail reads
    // as zeros.
    EXPECT_EQ(partition, plain + std::string(707 * 4096 - plain.size(), '\0'));

    // A source that fails part way.
    MemorySource shorter(plain.substr(0, 4096));
    // Claims 3 blocks while the real source holds one, so any read past 4096 fails. Scan must pass
    // that failure on instead of treating it as data.
    struct Lying : ImageSource {
        ImageSource& real;
        explicit Lying(ImageSource& r) : real(r) {}
        uint64_t Size() const override { return 3 * 4096; }
        bool ReadAt(uint64_t o, uint8_t* b, size_t n, std::string* e) override {
            return real.ReadAt(o, b, n, e);
        }
    } lying(shorter);
    EXPECT_FALSE(sparse::Scan(lying, &image, &error));
}

TEST(SparseTest, CutSparseImageKeepsFillsAndUntouchedBlocks) {
    const std::string raw = Random(40 * 64, 5);
    // Blocks 10+40+30+0+5+0+15 = 100 match the header. The image includes a CRC32 chunk, a RAW
    // chunk of zero blocks with no data, and a FILL of zeros.
    std::string file = SparseFile(64, 100,
                                  {{sparse::kTypeDontCare, 10, ""},
                                   {sparse::kTypeRaw, 40, raw},
                                   {sparse::kTypeFill, 30, "\xAA\xBB\xCC\xDD"},
                                   {sparse::kTypeCrc32, 0, "wxyz"},
                                   {sparse::kTypeDontCare, 5, ""},
                                   {sparse::kTypeRaw, 0, ""},
                                   {sparse::kTypeFill, 15, std::string(4, '\0')}});
    const std::string old = Random(100 * 64, 6);
    std::string whole = old;
    // The reference is the whole file applied at once over the same old contents, so DONT_CARE
    // blocks of the original must keep old bytes in every cut too.
    ASSERT_TRUE(ApplySparse(file, &whole));

    MemorySource source(file);
    sparse::Image image;
    std::string error;
    ASSERT_TRUE(sparse::Read(source, &image, &error)) << error;
    // The limits are the smallest part that holds one 64-byte RAW block with three chunk headers,
    // a middle size, and one large enough for the whole image in one part.
    for (uint64_t limit : {uint64_t{28 + 36 + 64}, uint64_t{700}, uint64_t{1} << 20}) {
        SCOPED_TRACE(limit);
        std::vector<sparse::Part> parts;
        ASSERT_TRUE(sparse::Split(image, limit, &parts, &error)) << error;
        std::string partition = old;
        for (const std::string& part : Produce(parts, source, limit)) {
            ASSERT_TRUE(ApplySparse(part, &partition));
        }
        EXPECT_EQ(partition, whole);
        if (limit == (uint64_t{1} << 20)) {
            EXPECT_EQ(parts.size(), 1u);
        }
    }
}

}  // namespace
}  // namespace fastboot
