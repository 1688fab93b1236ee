// Feeds an arbitrary byte stream to the TCP handshake and frame reader, and the input as text
// to the address parser.

#include <cstddef>
#include <cstdint>

#include "carried/fastboot/driver.h"
#include "carried/fastboot/tcp_transport.h"
#include "carried/fastboot/test_fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fastboot;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string host;
    int port;
    std::string error;
    ParseTcpAddress(text, &host, &port, &error);

    // Cut the stream into pieces at every 0xFF byte, so segment boundaries vary too.
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (static_cast<uint8_t>(c) == 0xFF) {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    FakeByteStream stream(pieces);
    TcpTransport transport(stream);
    if (transport.Handshake(&error) != IoStatus::kOk) return 0;
    Driver driver(transport, {[](std::string_view) {}, [](std::string_view) {}}, 1000);
    for (int i = 0; i < 8; ++i) {
        if (driver.Command("getvar:all").kind == Result::Kind::kError) break;
    }
    return 0;
}
