/*
 * Turns images into lists of chunks and back into sparse files. Read parses a sparse file;
 * FromPlain and Scan describe a plain image, Scan by classifying each block as fill or raw. Split
 * cuts an Image into Parts that fit a byte limit, and every part spans all totalBlocks by padding
 * with DONT_CARE chunks before and after its own blocks. PartReader streams one Part as a complete
 * sparse file, generating headers as it goes and taking raw data from the ImageSource by offset,
 * so no part is ever held whole. MemorySource and PatchedSource serve reads from memory or overlay
 * bytes on another source.
 */
#include "carried/fastboot/sparse.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fastboot {

bool MemorySource::ReadAt(uint64_t offset, uint8_t* buffer, size_t size, std::string* error) {
    // The test is written as size > size - offset so that offset + size can never overflow; a
    // zero-length read at the very end succeeds.
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
        *error = "read past the end of the file";
        return false;
    }
    if (size) std::memcpy(buffer, bytes_.data() + offset, size);
    return true;
}

// The base is read first, then the overlap with [offset_, offset_ + bytes_.size()) is overwritten.
// For example, a read at 10 of 8 bytes with 2 patch bytes at 14 gives from 14 and to 16, replacing
// buffer[4] and buffer[5]; without any overlap from >= to and nothing changes.
bool PatchedSource::ReadAt(uint64_t offset, uint8_t* buffer, size_t size, std::string* error) {
    if (!base_.ReadAt(offset, buffer, size, error)) return false;
    uint64_t from = std::max(offset, offset_);
    uint64_t to = std::min(offset + size, offset_ + bytes_.size());
    for (uint64_t i = from; i < to; ++i) {
        buffer[i - offset] = static_cast<uint8_t>(bytes_[i - offset_]);
    }
    return true;
}

namespace sparse {
namespace {

// Little-endian field readers and writers, matching the byte order of the sparse format.
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void Put16(std::string* out, uint16_t v) {
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>(v >> 8));
}
void Put32(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The size a chunk takes in a sparse file: its header plus raw data, or plus a 4-byte fill value,
// or the header alone for DONT_CARE.
uint64_t ChunkBytes(const Chunk& c, uint32_t blockSize) {
    switch (c.type) {
        case Chunk::Type::kRaw:
            return kChunkHeaderSize + static_cast<uint64_t>(c.blocks) * blockSize;
        case Chunk::Type::kFill:
            return kChunkHeaderSize + 4;
        case Chunk::Type::kDontCare:
            break;
    }
    return kChunkHeaderSize;
}

Chunk DontCare(uint32_t blocks) {
    Chunk c;
    c.type = Chunk::Type::kDontCare;
    c.blocks = blocks;
    return c;
}

}  // namespace

bool LooksSparse(ImageSource& source) {
    uint8_t magic[4];
    std::string error;
    // A read error counts as not sparse, and the error text is dropped.
    return source.Size() >= 4 && source.ReadAt(0, magic, 4, &error) && Le32(magic) == kMagic;
}

// Header fields are read at fixed little-endian offsets; *image is replaced only once every chunk
// has checked out.
bool Read(ImageSource& source, Image* image, std::string* error) {
    const uint64_t fileSize = source.Size();
    uint8_t h[kFileHeaderSize];
    if (fileSize < kFileHeaderSize || !source.ReadAt(0, h, sizeof h, error)) {
        *error = "the sparse header is cut short";
        return false;
    }
    if (Le32(h) != kMagic) {
        *error = "no sparse magic";
        return false;
    }
    uint16_t major = Le16(h + 4);
    uint16_t fileHeaderSize = Le16(h + 8);
    uint16_t chunkHeaderSize = Le16(h + 10);
    uint32_t blockSize = Le32(h + 12);
    uint32_t totalBlocks = Le32(h + 16);
    uint32_t totalChunks = Le32(h + 20);
    if (major != 1) {
        *error = "sparse format version " + std::to_string(major) + " is not supported";
        return false;
    }
    if (fileHeaderSize < kFileHeaderSize || chunkHeaderSize < kChunkHeaderSize) {
        *error = "sparse header sizes are too small";
        return false;
    }
    if (blockSize == 0 || blockSize % 4 != 0) {
        *error = "bad sparse block size " + std::to_string(blockSize);
        return false;
    }
    if (totalChunks > kMaxChunks) {
        *error = "too many sparse chunks (" + std::to_string(totalChunks) + ")";
        return false;
    }
    Image out;
    out.blockSize = blockSize;
    out.totalBlocks = totalBlocks;
    // Chunks begin after the declared header size, so any header bytes past the known fields are
    // skipped.
    uint64_t at = fileHeaderSize;
    uint64_t blocks = 0;
    for (uint32_t i = 0; i < totalChunks; ++i) {
        uint8_t c[kChunkHeaderSize];
        // at > fileSize is tested first so that fileSize - at cannot wrap. Only kChunkHeaderSize
        // bytes are read; a larger declared chunk header is skipped by way of chunkBytes.
        if (at > fileSize || fileSize - at < chunkHeaderSize ||
            !source.ReadAt(at, c, sizeof c, error)) {
            *error = "sparse chunk " + std::to_string(i) + " is cut short";
            return false;
        }
        uint16_t type = Le16(c);
        uint32_t chunkBlocks = Le32(c + 4);
        uint32_t chunkBytes = Le32(c + 8);
        uint64_t dataBytes = 0;
        Chunk chunk;
        chunk.blocks = chunkBlocks;
        switch (type) {
            case kTypeRaw:
                chunk.type = Chunk::Type::kRaw;
                // This is computed in 64 bits, and raw data begins after the declared chunk
                // header.
                dataBytes = static_cast<uint64_t>(chunkBlocks) * blockSize;
                chunk.dataOffset = at + chunkHeaderSize;
                break;
            case kTypeFill:
                chunk.type = Chunk::Type::kFill;
                dataBytes = 4;
                break;
            case kTypeDontCare:
                chunk.type = Chunk::Type::kDontCare;
                break;
            case kTypeCrc32:
                dataBytes = 4;
                if (chunkBlocks != 0) {
                    *error = "sparse CRC32 chunk " + std::to_string(i) + " claims blocks";
                    return false;
                }
                break;
            default: {
                char hex[8];
                std::snprintf(hex, sizeof hex, "%04X", type);
                *error = "unknown sparse chunk type 0x" + std::string(hex);
                return false;
            }
        }
        // The declared size must match exactly; since chunkBytes has 32 bits, a raw chunk whose
        // data exceeds 4 GiB can never pass.
        if (chunkBytes != chunkHeaderSize + dataBytes) {
            *error = "sparse chunk " + std::to_string(i) + " has a wrong size";
            return false;
        }
        if (fileSize - at < chunkBytes) {
            *error = "sparse chunk " + std::to_string(i) + " is cut short";
            return false;
        }
        if (type == kTypeFill) {
            uint8_t v[4];
            if (!source.ReadAt(at + chunkHeaderSize, v, 4, error)) return false;
            chunk.fill = Le32(v);
        }
        at += chunkBytes;
        blocks += chunkBlocks;
        // The running total is checked after every chunk, so an overlong chunk list stops at the
        // first chunk too many.
        if (blocks > totalBlocks) {
            *error = "sparse chunks cover more blocks than the header says";
            return false;
        }
        // CRC32 chunks and chunks of zero blocks cover nothing, so they are left out of the Image.
        if (type != kTypeCrc32 && chunkBlocks > 0) out.chunks.push_back(chunk);
    }
    if (blocks != totalBlocks) {
        *error = "sparse chunks cover " + std::to_string(blocks) + " blocks, the header says " +
                 std::to_string(totalBlocks);
        return false;
    }
    *image = std::move(out);
    return true;
}

Image FromPlain(uint64_t size) {
    Image image;
    image.blockSize = kBlockSize;
    // The block count is rounded up, so a file of 1.5 blocks gives 2, and dataOffset is a byte
    // offset into the plain file.
    uint64_t blocks = (size + kBlockSize - 1) / kBlockSize;
    image.totalBlocks = static_cast<uint32_t>(blocks);
    // Chunks of at most 2^20 blocks keep every count far from 32-bit limits.
    for (uint64_t done = 0; done < blocks;) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(blocks - done, 1u << 20));
        Chunk c;
        c.type = Chunk::Type::kRaw;
        c.blocks = n;
        c.dataOffset = done * kBlockSize;
        image.chunks.push_back(c);
        done += n;
    }
    return image;
}

// Consecutive blocks of the same kind merge, with fill blocks merging only when their values
// match, and no chunk grows past 2^20 blocks. Should kMaxChunks be reached, the result falls back
// to FromPlain, which is all raw.
bool Scan(ImageSource& source, Image* image, std::string* error) {
    const uint64_t size = source.Size();
    Image out;
    out.blockSize = kBlockSize;
    const uint64_t blocks = (size + kBlockSize - 1) / kBlockSize;
    out.totalBlocks = static_cast<uint32_t>(blocks);
    // Read 1 MiB at a time (less for a smaller image).
    const size_t kPiece = static_cast<size_t>(std::min<uint64_t>(256, blocks) * kBlockSize);
    std::string buffer(kPiece, '\0');
    auto* bytes = reinterpret_cast<uint8_t*>(buffer.data());
    for (uint64_t block = 0; block < blocks;) {
        uint64_t at = block * kBlockSize;
        size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, size - at));
        if (!source.ReadAt(at, bytes, n, error)) return false;
        // Zeroing the tail lets the last block be classified as if the file were padded with
        // zeros.
        std::memset(bytes + n, 0, kPiece - n);  // the last block ends in zeros
        size_t inPiece = (n + kBlockSize - 1) / kBlockSize;
        for (size_t i = 0; i < inPiece; ++i, ++block) {
            const uint8_t* b = bytes + i * kBlockSize;
            bool fill = true;
            // A block counts as fill when every 4-byte word equals its first word.
            for (size_t j = 4; j < kBlockSize && fill; j += 4) fill = std::memcmp(b, b + j, 4) == 0;
            uint32_t value = Le32(b);
            Chunk* last = out.chunks.empty() ? nullptr : &out.chunks.back();
            if (fill && last && last->type == Chunk::Type::kFill && last->fill == value &&
                last->blocks < (1u << 20)) {
                ++last->blocks;
            } else if (!fill && last && last->type == Chunk::Type::kRaw &&
                       last->blocks < (1u << 20)) {
                ++last->blocks;
            } else {
                if (out.chunks.size() >= kMaxChunks) {
                    *image = FromPlain(size);
                    return true;
                }
                Chunk c;
                c.type = fill ? Chunk::Type::kFill : Chunk::Type::kRaw;
                c.blocks = 1;
                // fill is set for raw chunks as well; only fill chunks use it.
                c.fill = value;
                c.dataOffset = block * kBlockSize;
                out.chunks.push_back(c);
            }
        }
    }
    *image = std::move(out);
    return true;
}

uint64_t Part::Bytes() const {
    uint64_t n = kFileHeaderSize;
    for (const Chunk& c : chunks) n += ChunkBytes(c, blockSize);
    return n;
}

// Works greedily. A chunk that fits joins the current part whole. A raw chunk that does not fit is
// cut to as many whole blocks as fit, and the rest carries over. A fill or DONT_CARE chunk moves
// whole to a new part. The minimum limit lets a fresh part hold one raw block, a fill chunk (since
// bs is at least 4) or a DONT_CARE chunk, so each pass places at least one block and the loop
// ends.
bool Split(const Image& image, uint64_t limit, std::vector<Part>* parts, std::string* error) {
    parts->clear();
    const uint64_t bs = image.blockSize;
    // Room a part always keeps: its header and the DONT_CARE chunks before and after it.
    const uint64_t overhead = kFileHeaderSize + 2 * kChunkHeaderSize;
    if (limit < overhead + kChunkHeaderSize + bs) {
        *error = "a download of " + std::to_string(limit) +
                 " bytes cannot hold one sparse block of " + std::to_string(bs) + " bytes";
        return false;
    }
    Part part;
    uint64_t used = overhead;
    uint32_t partStart = 0;  // the block where the current part begins
    uint32_t block = 0;      // the next block to place
    // A leading DONT_CARE over the blocks already placed makes each part's chunks add up to
    // totalBlocks.
    auto startPart = [&] {
        part = Part();
        part.blockSize = image.blockSize;
        part.totalBlocks = image.totalBlocks;
        if (block > 0) part.chunks.push_back(DontCare(block));
        partStart = block;
        used = overhead;
    };
    auto endPart = [&] {
        if (block < image.totalBlocks) part.chunks.push_back(DontCare(image.totalBlocks - block));
        parts->push_back(std::move(part));
    };
    startPart();
    for (Chunk c : image.chunks) {
        while (c.blocks > 0) {
            uint64_t cost = ChunkBytes(c, image.blockSize);
            if (used + cost <= limit) {
                part.chunks.push_back(c);
                used += cost;
                block += c.blocks;
                break;
            }
            if (c.type == Chunk::Type::kRaw && used + kChunkHeaderSize + bs <= limit) {
                // The condition above makes n at least 1; for example, with header + 2.5 blocks of
                // room left, n is 2.
                uint32_t n = static_cast<uint32_t>((limit - used - kChunkHeaderSize) / bs);
                Chunk head = c;
                head.blocks = n;
                part.chunks.push_back(head);
                used += kChunkHeaderSize + n * bs;
                block += n;
                c.blocks -= n;
                c.dataOffset += n * bs;
            }
            endPart();
            startPart();
        }
    }
    // The last part is kept if it placed blocks, and one part is always produced, so the result is
    // never empty.
    if (block > partStart || parts->empty()) endPart();
    return true;
}

// Keeps its state across calls, so callers may ask for any split of sizes. Each pass does one
// thing: it drains pending_, or builds the file header, or builds a chunk header, or copies raw
// data straight into buffer. Asking for more than Part::Bytes() fails.
bool PartReader::Read(uint8_t* buffer, size_t size, std::string* error) {
    const uint64_t bs = part_.blockSize;
    while (size > 0) {
        if (pendingAt_ < pending_.size()) {
            size_t n = std::min(size, pending_.size() - pendingAt_);
            std::memcpy(buffer, pending_.data() + pendingAt_, n);
            pendingAt_ += n;
            buffer += n;
            size -= n;
            continue;
        }
        pending_.clear();
        pendingAt_ = 0;
        if (!headerDone_) {
            Put32(&pending_, kMagic);
            Put16(&pending_, 1);
            Put16(&pending_, 0);
            Put16(&pending_, kFileHeaderSize);
            Put16(&pending_, kChunkHeaderSize);
            Put32(&pending_, part_.blockSize);
            Put32(&pending_, part_.totalBlocks);
            // Fields in order: magic, version 1.0, both header sizes, block size, total blocks,
            // chunk count, and a zero checksum.
            Put32(&pending_, static_cast<uint32_t>(part_.chunks.size()));
            Put32(&pending_, 0);
            headerDone_ = true;
            continue;
        }
        if (chunk_ >= part_.chunks.size()) {
            *error = "read past the end of a sparse part";
            return false;
        }
        const Chunk& c = part_.chunks[chunk_];
        if (!chunkStarted_) {
            uint16_t type = c.type == Chunk::Type::kRaw    ? kTypeRaw
                            : c.type == Chunk::Type::kFill ? kTypeFill
                                                           : kTypeDontCare;
            Put16(&pending_, type);
            Put16(&pending_, 0);
            Put32(&pending_, c.blocks);
            // The total size comes from ChunkBytes, so it agrees with what Read requires for each
            // type.
            Put32(&pending_, static_cast<uint32_t>(ChunkBytes(c, part_.blockSize)));
            if (c.type == Chunk::Type::kFill) Put32(&pending_, c.fill);
            chunkStarted_ = true;
            dataDone_ = 0;
            continue;
        }
        // Fill and DONT_CARE chunks carry no data here, since the fill value already went out in
        // pending_.
        uint64_t dataBytes = c.type == Chunk::Type::kRaw ? c.blocks * bs : 0;
        if (dataDone_ >= dataBytes) {
            ++chunk_;
            chunkStarted_ = false;
            continue;
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, dataBytes - dataDone_));
        // A plain image's last block reaches past the file: that tail is zeros.
        uint64_t from = c.dataOffset + dataDone_;
        uint64_t fileSize = source_.Size();
        // Bytes past the file read as zeros; in a plain file of 1.5 blocks, the second half of the
        // last block is filled by the memset.
        size_t inFile =
            from >= fileSize ? 0 : static_cast<size_t>(std::min<uint64_t>(n, fileSize - from));
        if (inFile && !source_.ReadAt(from, buffer, inFile, error)) return false;
        std::memset(buffer + inFile, 0, n - inFile);
        dataDone_ += n;
        buffer += n;
        size -= n;
    }
    return true;
}

}  // namespace sparse
}  // namespace fastboot
