#pragma once
// How the fastboot driver reaches a device: a packet-oriented transport (one USB transfer or
// one TCP frame per message). Implementations: USB through AdbWinApi.dll, TCP, and the fakes
// in test_fakes.h.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/byte_stream.h"

namespace fastboot {

using base::IoStatus;

class Transport {
  public:
    virtual ~Transport() = default;

    // Sends one message (a command, or one chunk of a data phase).
    virtual IoStatus Write(const uint8_t* data, size_t size, std::string* error) = 0;

    // Reads one message into buffer; *got may be 0 (a zero-length packet). Waits at most
    // timeoutMs. Over USB a message is one packet, cut to capacity; over TCP a frame longer
    // than capacity is an error.
    virtual IoStatus Read(uint8_t* buffer, size_t capacity, size_t* got, int timeoutMs,
                          std::string* error) = 0;

    // Largest chunk the data phase should hand to one Write.
    virtual size_t MaxWriteSize() const { return 1024 * 1024; }
};

// A byte stream (a TCP socket) under TcpTransport.
using base::ByteStream;

}  // namespace fastboot
