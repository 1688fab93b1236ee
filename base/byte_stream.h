#pragma once
// A byte stream with bounded waits (a TCP socket, a client of the adb server), the one seam
// adb and fastboot read and write sockets through. Every call takes a timeout; nothing here
// waits forever.

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

enum class IoStatus {
    kOk,
    kTimeout,  // nothing arrived, or nothing was taken, in time
    kClosed,   // the peer closed the connection
    kFailed,   // anything else; the message says what
};

class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // Reads between 1 and capacity bytes (*got), waiting at most timeoutMs; kClosed at the end.
    virtual IoStatus ReadSome(std::uint8_t* buffer, std::size_t capacity, std::size_t* got,
                              int timeoutMs, std::string* error) = 0;
    // Writes between 1 and size bytes (*sent), waiting at most timeoutMs for the peer to take
    // any.
    virtual IoStatus WriteSome(const std::uint8_t* data, std::size_t size, std::size_t* sent,
                               int timeoutMs, std::string* error) = 0;
};

// Writes all size bytes. Each wait gets the whole waitMs: bytes going out, however slowly,
// show the peer is taking them.
IoStatus WriteAll(ByteStream& stream, const std::uint8_t* data, std::size_t size, int waitMs,
                  std::string* error);

// Reads exactly size bytes, all of them within timeoutMs: a peer that sends a byte now and
// then must not keep the read going.
IoStatus ReadExact(ByteStream& stream, std::uint8_t* buffer, std::size_t size, int timeoutMs,
                   std::string* error);

}  // namespace base
