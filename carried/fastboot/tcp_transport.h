#pragma once
// Fastboot over TCP: both sides send "FB" and two decimal digits (the protocol version), then
// every message travels as an 8-byte big-endian length followed by its bytes.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "carried/fastboot/transport.h"

namespace fastboot {

inline constexpr int kDefaultTcpPort = 5554;
inline constexpr std::string_view kTcpHandshake = "FB01";
inline constexpr int kHandshakeTimeoutMs = 2000;
inline constexpr int kTcpWriteTimeoutMs = 30000;  // without a byte going out

// Milliseconds on a monotonic clock; the tests pass a fake one.
using MillisecondClock = std::function<int64_t()>;
int64_t SteadyMilliseconds();

// Checks the device's 4-byte handshake answer; on refusal *error says why.
bool CheckTcpHandshake(std::string_view reply, std::string* error);

// The 8-byte frame header for a message of `size` bytes.
std::string TcpFrameHeader(uint64_t size);
uint64_t ParseTcpFrameHeader(const uint8_t header[8]);

// Parses "HOST[:PORT]" (the part after "tcp:"; an IPv6 address goes in brackets). False, with
// *error saying why, on a bad port, an empty host or a ':' in the host outside brackets.
bool ParseTcpAddress(std::string_view text, std::string* host, int* port, std::string* error);

class TcpTransport final : public Transport {
  public:
    // `stream` stays owned by the caller and must outlive the transport.
    explicit TcpTransport(ByteStream& stream, int writeTimeoutMs = kTcpWriteTimeoutMs,
                          MillisecondClock clock = SteadyMilliseconds)
        : stream_(stream), writeTimeoutMs_(writeTimeoutMs), clock_(std::move(clock)) {}

    // Sends our handshake and checks the device's answer, which must come within 2 s.
    IoStatus Handshake(std::string* error);

    // Sends one frame; times out only when the device takes no bytes for writeTimeoutMs.
    IoStatus Write(const uint8_t* data, size_t size, std::string* error) override;
    // Reads one frame, header and body within timeoutMs together. A frame longer than capacity
    // is a malformed reply (kFailed). After a failed read the connection is out of step and
    // every later read fails.
    IoStatus Read(uint8_t* buffer, size_t capacity, size_t* got, int timeoutMs,
                  std::string* error) override;
    size_t MaxWriteSize() const override { return 16 * 1024 * 1024; }

  private:
    IoStatus ReadBefore(uint8_t* buffer, size_t size, int64_t deadlineMs, std::string* error);

    ByteStream& stream_;
    int writeTimeoutMs_;
    MillisecondClock clock_;
    bool broken_ = false;
};

}  // namespace fastboot
