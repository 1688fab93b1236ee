// Replies of an adb server, cut into pieces by the first input byte.
#include "carried/adb/core/server_client.h"
#include "carried/adb/core/test_fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t piece = data[0] % 16 + 1;
    adb::testing::FakeByteStream stream;
    for (std::size_t i = 1; i < size; i += piece) {
        stream.pieces.emplace_back(reinterpret_cast<const char*>(data) + i,
                                   std::min(piece, size - i));
    }
    std::string text;
    adb::QueryServer(stream, "host:devices-l", &text);
    adb::SendServerRequest(stream, "host:transport-any");
    return 0;
}
