#pragma once
// For the tests and the fuzzer: what a phone does with a sparse file, written apart from the
// reader it checks. RAW and FILL chunks overwrite their blocks, DONT_CARE blocks keep what the
// partition held, and the partition ends up exactly total blocks * block size long.

#include <cstdint>
#include <cstring>
#include <string>

namespace fastboot::testing {

inline uint32_t LittleEndian(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

// Applies `file` to `partition`; false when the file is not a well-formed sparse image or
// would make the partition larger than `limit` bytes.
inline bool ApplySparse(const std::string& file, std::string* partition,
                        uint64_t limit = 64u << 20) {
    if (file.size() < 28 || LittleEndian(file, 0, 4) != 0xED26FF3A) return false;
    uint64_t fileHeader = LittleEndian(file, 8, 2), chunkHeader = LittleEndian(file, 10, 2);
    uint64_t bs = LittleEndian(file, 12, 4), total = LittleEndian(file, 16, 4);
    uint64_t chunks = LittleEndian(file, 20, 4);
    if (fileHeader < 28 || chunkHeader < 12 || bs == 0 || bs % 4 || total * bs > limit) {
        return false;
    }
    partition->resize(static_cast<size_t>(total * bs), '\0');
    uint64_t at = fileHeader, block = 0;
    for (uint64_t i = 0; i < chunks; ++i) {
        if (at + chunkHeader > file.size()) return false;
        uint32_t type = LittleEndian(file, at, 2);
        uint64_t blocks = LittleEndian(file, at + 4, 4), bytes = LittleEndian(file, at + 8, 4);
        if (at + bytes > file.size() || block + blocks > total) return false;
        const char* data = file.data() + at + chunkHeader;
        char* out = partition->data() + block * bs;
        if (type == 0xCAC1) {
            if (bytes != chunkHeader + blocks * bs) return false;
            std::memcpy(out, data, blocks * bs);
        } else if (type == 0xCAC2) {
            if (bytes != chunkHeader + 4) return false;
            for (uint64_t j = 0; j < blocks * bs; j += 4) std::memcpy(out + j, data, 4);
        } else if (type == 0xCAC3) {
            if (bytes != chunkHeader) return false;
        } else if (type == 0xCAC4) {
            if (bytes != chunkHeader + 4 || blocks != 0) return false;
        } else {
            return false;
        }
        at += bytes;
        block += blocks;
    }
    return block == total;
}

}  // namespace fastboot::testing
