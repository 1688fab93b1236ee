// Feeds arbitrary files to the sparse reader. Whatever it accepts is cut into parts of a size
// the input chooses, and the parts, applied in order, must give what the file itself gives.
// Every input is also taken as a plain image: scanned, cut and applied, it must come back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "carried/fastboot/sparse.h"
#include "carried/fastboot/sparse_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fastboot;
    if (size < 2) return 0;
    const uint64_t extra = data[0] | (data[1] << 8);
    std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    MemorySource source(bytes);
    sparse::Image image;
    std::string error;
    if (!bytes.empty() && sparse::Scan(source, &image, &error)) {
        std::vector<sparse::Part> parts;
        const uint64_t limit =
            sparse::kFileHeaderSize + 3 * sparse::kChunkHeaderSize + sparse::kBlockSize + extra;
        if (!sparse::Split(image, limit, &parts, &error)) abort();
        std::string partition;
        for (const sparse::Part& part : parts) {
            std::string file(part.Bytes(), '\0');
            sparse::PartReader reader(part, source);
            if (!reader.Read(reinterpret_cast<uint8_t*>(file.data()), file.size(), &error) ||
                !testing::ApplySparse(file, &partition)) {
                abort();
            }
        }
        std::string padded = bytes;
        padded.resize(
            (bytes.size() + sparse::kBlockSize - 1) / sparse::kBlockSize * sparse::kBlockSize,
            '\0');
        if (partition != padded) abort();
    }
    if (!sparse::Read(source, &image, &error)) return 0;

    std::vector<sparse::Part> parts;
    uint64_t limit =
        sparse::kFileHeaderSize + 3 * sparse::kChunkHeaderSize + image.blockSize + extra;
    if (!sparse::Split(image, limit, &parts, &error)) abort();  // one block always fits
    std::string whole, cut;
    const bool small = testing::ApplySparse(bytes, &whole, 1u << 20);
    for (const sparse::Part& part : parts) {
        if (part.Bytes() > limit) abort();
        if (part.Bytes() > (4u << 20)) return 0;  // too slow to produce here; sizes were checked
        std::string file(part.Bytes(), '\0');
        sparse::PartReader reader(part, source);
        if (!reader.Read(reinterpret_cast<uint8_t*>(file.data()), file.size(), &error)) abort();
        if (small && !testing::ApplySparse(file, &cut, 1u << 20)) abort();
    }
    // DONT_CARE blocks of the original stay as the partition had them (zeros here) either way.
    if (small && cut != whole) abort();
    return 0;
}
