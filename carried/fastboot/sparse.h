#pragma once
// Android sparse images: reading them, and cutting an image (sparse or plain) into sparse parts
// that each fit in one download.
//
// Layout (all little-endian): a 28-byte file header (magic ED26FF3A, major 1, minor 0, file
// header size, chunk header size, block size, total blocks, total chunks, checksum), then the
// chunks, each a 12-byte header (type, reserved, size in blocks, size in bytes with the header)
// and its data: RAW carries blocks * block size bytes, FILL one 4-byte value repeated over its
// blocks, DONT_CARE nothing (those blocks keep what the partition held), CRC32 four bytes and no
// blocks. When an image is cut, every part covers the whole image: the blocks other parts carry
// are DONT_CARE in it, so the phone writes each part where it belongs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fastboot {

// A file to send, read at any offset (fastboot.exe: a Windows file; tests: memory).
class ImageSource {
  public:
    virtual ~ImageSource() = default;
    virtual uint64_t Size() const = 0;
    // Reads exactly size bytes at offset; false with *error when that is not possible.
    virtual bool ReadAt(uint64_t offset, uint8_t* buffer, size_t size, std::string* error) = 0;
};

// Bytes in memory as an ImageSource.
class MemorySource final : public ImageSource {
  public:
    explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    uint64_t Size() const override { return bytes_.size(); }
    bool ReadAt(uint64_t offset, uint8_t* buffer, size_t size, std::string* error) override;

  private:
    std::string bytes_;
};

// Another source with a few bytes replaced (vbmeta flags).
class PatchedSource final : public ImageSource {
  public:
    PatchedSource(ImageSource& base, uint64_t offset, std::string bytes)
        : base_(base), offset_(offset), bytes_(std::move(bytes)) {}
    uint64_t Size() const override { return base_.Size(); }
    bool ReadAt(uint64_t offset, uint8_t* buffer, size_t size, std::string* error) override;

  private:
    ImageSource& base_;
    uint64_t offset_;
    std::string bytes_;
};

namespace sparse {

inline constexpr uint32_t kMagic = 0xED26FF3A;
inline constexpr size_t kFileHeaderSize = 28;
inline constexpr size_t kChunkHeaderSize = 12;
inline constexpr uint16_t kTypeRaw = 0xCAC1;
inline constexpr uint16_t kTypeFill = 0xCAC2;
inline constexpr uint16_t kTypeDontCare = 0xCAC3;
inline constexpr uint16_t kTypeCrc32 = 0xCAC4;
inline constexpr uint32_t kBlockSize = 4096;    // for plain images that are cut
inline constexpr size_t kMaxChunks = 1u << 20;  // more is refused, not held in memory

struct Chunk {
    enum class Type { kRaw, kFill, kDontCare };
    Type type = Type::kRaw;
    uint32_t blocks = 0;
    uint32_t fill = 0;        // kFill: the value, as it stood in the file
    uint64_t dataOffset = 0;  // kRaw: where its bytes start in the source
};

struct Image {
    uint32_t blockSize = kBlockSize;
    uint32_t totalBlocks = 0;
    std::vector<Chunk> chunks;  // in block order, covering totalBlocks exactly
};

// True when the source starts with the sparse magic.
bool LooksSparse(ImageSource& source);

// Reads and checks a sparse image's headers (not its RAW data). CRC32 chunks are checked for
// size and dropped. False with *error for anything malformed.
bool Read(ImageSource& source, Image* image, std::string* error);

// A plain image as RAW blocks; the last block is completed with zero bytes.
Image FromPlain(uint64_t size);

// A plain image read through once: runs of blocks that repeat one 4-byte value (zeros above
// all) become FILL chunks, the rest RAW, so they cost 16 bytes on the wire instead of a block
// each. Falls back to FromPlain when that would make more than kMaxChunks chunks. False with
// *error when the source cannot be read.
bool Scan(ImageSource& source, Image* image, std::string* error);

// One download: the chunks of a sparse file covering the whole image.
struct Part {
    uint32_t blockSize = 0;
    uint32_t totalBlocks = 0;
    std::vector<Chunk> chunks;
    uint64_t Bytes() const;  // its size as a file
};

// Cuts the image into parts of at most `limit` bytes each. False with *error when not even one
// block fits.
bool Split(const Image& image, uint64_t limit, std::vector<Part>* parts, std::string* error);

// Produces a part's bytes in order, reading RAW data from the source (past its end: zeros).
class PartReader {
  public:
    PartReader(const Part& part, ImageSource& source) : part_(part), source_(source) {}
    // The next `size` bytes of the file.
    bool Read(uint8_t* buffer, size_t size, std::string* error);

  private:
    const Part& part_;
    ImageSource& source_;
    bool headerDone_ = false;
    size_t chunk_ = 0;           // the chunk being produced
    bool chunkStarted_ = false;  // its header went to pending_
    uint64_t dataDone_ = 0;      // RAW bytes of it already produced
    std::string pending_;        // header bytes not yet handed out
    size_t pendingAt_ = 0;
};

}  // namespace sparse
}  // namespace fastboot
