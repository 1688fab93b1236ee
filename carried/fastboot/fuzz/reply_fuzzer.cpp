// Feeds arbitrary device replies to the driver: the first byte of each packet gives its length.

#include <cstddef>
#include <cstdint>

#include "carried/fastboot/driver.h"
#include "carried/fastboot/test_fakes.h"

// Uses one input three ways: as a single reply, as a size variable, and as packets, each led by a
// length byte that is clamped to what remains, so the last packet can be short.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fastboot;
    ParseReply(data, size);
    uint64_t value;
    ParseSizeVariable(std::string_view(reinterpret_cast<const char*>(data), size), &value);
    Printable(std::string_view(reinterpret_cast<const char*>(data), size));

    FakeTransport t;
    for (size_t i = 0; i < size;) {
        size_t n = data[i++];
        if (n > size - i) n = size - i;
        t.Add(Packet(std::string(reinterpret_cast<const char*>(data + i), n)));
        i += n;
    }
    Driver driver(t, {[](std::string_view) {}, [](std::string_view) {}}, 1000);
    const uint8_t image[32] = {};
    // size % 33 gives lengths from 0 to 32, which never exceed the 32-byte image.
    driver.Download(image, size % 33);
    driver.Command("getvar:all");
    driver.Command("flash:boot");
    return 0;
}
