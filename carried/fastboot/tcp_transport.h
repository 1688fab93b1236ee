#pragma once
// Fastboot over TCP: both sides send "FB" and two decimal digits (the protocol version), then
// every message travels as an 8-byte big-endian length followed by its bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include "carried/fastboot/transport.h"

namespace fastboot {

inline constexpr int kDefaultTcpPort = 5554;
inline constexpr std::string_view kTcpHandshake = "FB01";
inline constexpr int kHandshakeTimeoutMs = 2000;

// Checks the device's 4-byte handshake answer; on refusal *error says why.
bool CheckTcpHandshake(std::string_view reply, std::string* error);

// The 8-byte frame header for a message of `size` bytes.
std::string TcpFrameHeader(uint64_t size);
uint64_t ParseTcpFrameHeader(const uint8_t header[8]);

// Parses "HOST[:PORT]" (the part after "tcp:"); false on a bad port or an empty host.
bool ParseTcpAddress(std::string_view text, std::string* host, int* port);

class TcpTransport final : public Transport {
  public:
    // `stream` stays owned by the caller and must outlive the transport.
    explicit TcpTransport(ByteStream& stream, int writeTimeoutMs = 30000)
        : stream_(stream), writeTimeoutMs_(writeTimeoutMs) {}

    // Sends our handshake and checks the device's.
    IoStatus Handshake(std::string* error);

    IoStatus Write(const uint8_t* data, size_t size, std::string* error) override;
    IoStatus Read(uint8_t* buffer, size_t capacity, size_t* got, int timeoutMs,
                  std::string* error) override;
    size_t MaxWriteSize() const override { return 16 * 1024 * 1024; }

  private:
    IoStatus ReadExact(uint8_t* buffer, size_t size, int timeoutMs, std::string* error);

    ByteStream& stream_;
    int writeTimeoutMs_;
    uint64_t frameLeft_ = 0;  // bytes of the current incoming frame not yet read
};

}  // namespace fastboot
