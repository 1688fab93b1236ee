#pragma once
// The shell protocol a phone with "shell_v2" speaks inside a shell stream: packets of
// 1 byte id, 4-byte little-endian length, data. Packets may be split across stream writes or
// packed several to a write; the decoder reassembles them and hands data on as it comes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/byte_buffer.h"

namespace adb {

enum class ShellPacketId : std::uint8_t {
    kStdin = 0,
    kStdout = 1,
    kStderr = 2,
    kExit = 3,
    kCloseStdin = 4,
    kWindowSize = 5,
};

class ShellDecoder {
  public:
    // Receives stdout (1) and stderr (2) data, possibly in pieces.
    using Sink = std::function<void(ShellPacketId id, const std::uint8_t* data, std::size_t size)>;

    explicit ShellDecoder(Sink sink) : sink_(std::move(sink)) {}

    void Feed(const std::uint8_t* data, std::size_t size);

    // The remote exit status, once its packet has arrived.
    std::optional<int> ExitCode() const { return exitCode_; }
    // True when the stream stopped inside a packet.
    bool InsidePacket() const { return headerFill_ != 0 || remaining_ != 0; }

  private:
    Sink sink_;
    std::uint8_t header_[5] = {};
    std::size_t headerFill_ = 0;
    std::uint32_t remaining_ = 0;
    ShellPacketId current_ = ShellPacketId::kStdout;
    std::optional<int> exitCode_;
};

// One packet, for what we send (close-stdin).
base::ByteBuffer EncodeShellPacket(ShellPacketId id, std::string_view data);

}  // namespace adb
