#include "carried/adb/win32/tcp_stream_win32.h"

#include "carried/platform/win32/tcp_socket_win32.h"

namespace adb::win32 {
namespace {

using platform::win32::NetStatus;
using platform::win32::TcpSocket;

// How long a send may wait for the peer to take data.
constexpr int kSendTimeoutMs = 15000;

class SocketStream : public ByteStream {
  public:
    explicit SocketStream(std::unique_ptr<TcpSocket> s) : socket_(std::move(s)) {}

    ReadStatus ReadSome(std::uint8_t* buffer, std::size_t capacity, std::size_t* got, int timeoutMs,
                        std::string* error) override {
        switch (socket_->RecvSome(buffer, capacity, got, timeoutMs, error)) {
            case NetStatus::kOk:
                return ReadStatus::kOk;
            case NetStatus::kTimeout:
                return ReadStatus::kTimeout;
            case NetStatus::kClosed:
                return ReadStatus::kClosed;
            case NetStatus::kFailed:
                break;
        }
        return ReadStatus::kFailed;
    }

    // A peer that stops taking data fails the write instead of blocking it forever.
    bool WriteAll(const std::uint8_t* data, std::size_t size, std::string* error) override {
        while (size > 0) {
            std::size_t sent = 0;
            if (socket_->SendSome(data, size, &sent, kSendTimeoutMs, error) != NetStatus::kOk) {
                return false;
            }
            data += sent;
            size -= sent;
        }
        return true;
    }

  private:
    std::unique_ptr<TcpSocket> socket_;
};

}  // namespace

bool StartWinsock() {
    std::string ignored;
    return platform::win32::StartWinsock(&ignored);
}

std::unique_ptr<ByteStream> ConnectTcp(const std::string& host, std::uint16_t port, int timeoutMs,
                                       std::string* error) {
    if (!StartWinsock()) {
        *error = "networking is not available";
        return nullptr;
    }
    bool retry = false;
    auto socket = TcpSocket::Connect(host, port, timeoutMs, &retry, error);
    if (!socket) {
        *error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + *error;
        return nullptr;
    }
    return std::make_unique<SocketStream>(std::move(socket));
}

}  // namespace adb::win32
