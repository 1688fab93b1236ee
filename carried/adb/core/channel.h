#pragma once
// The seams between the protocol code and the outside world: a byte stream (base's: a TCP
// socket, the adb server's socket), a pair of USB bulk pipes, and the packet channel the
// connection engine talks to. Every read takes a timeout; nothing here ever waits forever.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/byte_stream.h"
#include "carried/adb/core/message.h"

namespace adb {

using base::ByteStream;
using base::IoStatus;
using base::ReadExact;
using base::WriteAll;

// How long a write to a socket may wait for the peer to take any data.
constexpr int kSocketWriteWaitMs = 15000;

class UsbPipes {
  public:
    virtual ~UsbPipes() = default;
    // One bulk OUT transfer; size 0 sends a zero-length packet.
    virtual bool WriteTransfer(const std::uint8_t* data, std::size_t size, int timeoutMs,
                               std::string* error) = 0;
    // One bulk IN transfer of at most capacity bytes.
    virtual IoStatus ReadTransfer(std::uint8_t* buffer, std::size_t capacity, std::size_t* got,
                                  int timeoutMs, std::string* error) = 0;
    virtual std::size_t WriteMaxPacketSize() const = 0;
    virtual std::size_t ReadMaxPacketSize() const = 0;
};

class PacketChannel {
  public:
    virtual ~PacketChannel() = default;
    virtual bool WriteMessage(const Message& message, std::string* error) = 0;
    // Reads one message whose payload is at most maxPayload bytes, the whole message within
    // timeoutMs (a payload that follows its header at once always gets a moment).
    virtual IoStatus ReadMessage(Message* message, std::uint32_t maxPayload, int timeoutMs,
                                 std::string* error) = 0;
};

// Messages over a byte stream (TCP): header, then payload, back to back.
class StreamPacketChannel : public PacketChannel {
  public:
    explicit StreamPacketChannel(ByteStream& stream) : stream_(stream) {}
    bool WriteMessage(const Message& message, std::string* error) override;
    IoStatus ReadMessage(Message* message, std::uint32_t maxPayload, int timeoutMs,
                         std::string* error) override;

  private:
    ByteStream& stream_;
};

// Messages over USB bulk pipes: header and payload are separate transfers, and a payload whose
// length is a multiple of the OUT endpoint's packet size is followed by a zero-length packet, so
// the phone sees where it ends.
class UsbPacketChannel : public PacketChannel {
  public:
    explicit UsbPacketChannel(UsbPipes& pipes) : pipes_(pipes) {}
    bool WriteMessage(const Message& message, std::string* error) override;
    IoStatus ReadMessage(Message* message, std::uint32_t maxPayload, int timeoutMs,
                         std::string* error) override;

  private:
    bool WriteTransfer(const std::uint8_t* data, std::size_t size, std::string* error);

    UsbPipes& pipes_;
};

}  // namespace adb
