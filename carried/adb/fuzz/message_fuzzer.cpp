// Message headers and payloads as they come off a TCP stream.
#include "carried/adb/core/channel.h"
#include "carried/adb/core/test_fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    adb::testing::FakeByteStream stream;
    stream.pieces.emplace_back(reinterpret_cast<const char*>(data), size);
    adb::StreamPacketChannel channel(stream);
    adb::Message m;
    std::string error;
    while (channel.ReadMessage(&m, 4096, 0, &error) == adb::IoStatus::kOk) {
        adb::ChecksumAcceptable(m, adb::kVersionChecked);
        adb::EncodeMessage(m);
    }
    return 0;
}
