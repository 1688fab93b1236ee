/*
 * Wraps a Winsock TCP socket as a ByteStream for fastboot's TCP transport: ConnectTcp opens the
 * connection and SocketStream forwards partial sends and receives to it, turning the socket's
 * status into an IoStatus.
 */
#include "carried/fastboot/win32/tcp_stream_win32.h"

#include "carried/platform/win32/tcp_socket_win32.h"

namespace fastboot::win32 {
namespace {

using platform::win32::NetStatus;
using platform::win32::TcpSocket;

// A failed socket call, or any status not listed, becomes kFailed.
IoStatus IoOf(NetStatus s) {
    switch (s) {
        case NetStatus::kOk:
            return IoStatus::kOk;
        case NetStatus::kTimeout:
            return IoStatus::kTimeout;
        case NetStatus::kClosed:
            return IoStatus::kClosed;
        case NetStatus::kFailed:
            break;
    }
    return IoStatus::kFailed;
}

class SocketStream final : public ByteStream {
  public:
    explicit SocketStream(std::unique_ptr<TcpSocket> s) : socket_(std::move(s)) {}

    IoStatus WriteSome(const uint8_t* data, size_t size, size_t* sent, int timeoutMs,
                       std::string* error) override {
        IoStatus s = IoOf(socket_->SendSome(data, size, sent, timeoutMs, error));
        // Replaces the socket's message on a timeout with one in whole seconds: 5000 ms shows as 5
        // s, and 1500 ms as 1 s.
        if (s == IoStatus::kTimeout) {
            *error = "the device took no data for " + std::to_string(timeoutMs / 1000) + " s";
        }
        return s;
    }

    IoStatus ReadSome(uint8_t* buffer, size_t capacity, size_t* got, int timeoutMs,
                      std::string* error) override {
        return IoOf(socket_->RecvSome(buffer, capacity, got, timeoutMs, error));
    }

  private:
    std::unique_ptr<TcpSocket> socket_;
};

}  // namespace

bool StartWinsock(std::string* error) {
    return platform::win32::StartWinsock(error);
}

std::unique_ptr<ByteStream> ConnectTcp(const std::string& host, int port, int timeoutMs,
                                       bool* retry, std::string* error) {
    // retry and error are filled by the socket's own connect; a null socket yields a null stream.
    auto socket =
        TcpSocket::Connect(host, static_cast<std::uint16_t>(port), timeoutMs, retry, error);
    if (!socket) return nullptr;
    return std::make_unique<SocketStream>(std::move(socket));
}

}  // namespace fastboot::win32
