#pragma once
// TCP through Winsock for adb.exe and fastboot.exe: a connected socket whose every wait is
// bounded (connect, each send, each receive).

#include <winsock2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::win32 {

enum class NetStatus { kOk, kTimeout, kClosed, kFailed };

// Starts Winsock once per process; false (with *error) when it cannot be started.
bool StartWinsock(std::string* error);

class TcpSocket {
  public:
    explicit TcpSocket(SOCKET s) : socket_(s) {}
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Connects to host:port, waiting at most timeoutMs for each address the name resolves to.
    // On failure *retry tells whether trying again later makes sense (nothing listened or
    // answered yet) or not (the name cannot be resolved).
    static std::unique_ptr<TcpSocket> Connect(const std::string& host, std::uint16_t port,
                                              int timeoutMs, bool* retry, std::string* error);

    // Sends between 1 and size bytes (*sent), waiting at most timeoutMs for the peer to take any.
    NetStatus SendSome(const std::uint8_t* data, std::size_t size, std::size_t* sent, int timeoutMs,
                       std::string* error);
    // Receives between 1 and capacity bytes, waiting at most timeoutMs; kClosed at the end.
    NetStatus RecvSome(std::uint8_t* buffer, std::size_t capacity, std::size_t* got, int timeoutMs,
                       std::string* error);

  private:
    SOCKET socket_;
};

}  // namespace platform::win32
