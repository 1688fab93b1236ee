#pragma once
// TCP through Winsock for adb.exe and fastboot.exe: a connected socket, as a ByteStream whose
// every wait is bounded (connect, each send, each receive).

#include <winsock2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/byte_stream.h"

namespace platform::win32 {

// Starts Winsock once per process; false (with *error) when it cannot be started.
bool StartWinsock(std::string* error);

class TcpSocket final : public base::ByteStream {
  public:
    ~TcpSocket() override;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Connects to host:port, waiting at most timeoutMs for each address the name resolves to.
    // On failure *retry tells whether trying again later makes sense (nothing listened or
    // answered yet) or not (the name cannot be resolved).
    static std::unique_ptr<TcpSocket> Connect(const std::string& host, std::uint16_t port,
                                              int timeoutMs, bool* retry, std::string* error);
    // Takes ownership of an accepted socket.
    static std::unique_ptr<TcpSocket> Adopt(SOCKET s);

    base::IoStatus ReadSome(std::uint8_t* buffer, std::size_t capacity, std::size_t* got,
                            int timeoutMs, std::string* error) override;
    base::IoStatus WriteSome(const std::uint8_t* data, std::size_t size, std::size_t* sent,
                             int timeoutMs, std::string* error) override;
    // Ends both directions: a read or write waiting on another thread returns at once.
    void Shutdown();

  private:
    explicit TcpSocket(SOCKET s) : socket_(s) {}

    SOCKET socket_;
};

}  // namespace platform::win32
