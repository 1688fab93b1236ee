/*
 * Adapts the shared Winsock TcpSocket to adb's stream interfaces: ConnectTcp hands the socket back
 * as a plain ByteStream, while ConnectTcpSocket and AdoptSocket wrap it in SocketStream, a
 * ClientSocket that forwards each call unchanged.
 */
#include "carried/adb/win32/tcp_stream_win32.h"

#include "carried/platform/win32/tcp_socket_win32.h"

namespace adb::win32 {
namespace {

using platform::win32::TcpSocket;

class SocketStream final : public ClientSocket {
  public:
    explicit SocketStream(std::unique_ptr<TcpSocket> socket) : socket_(std::move(socket)) {}

    IoStatus ReadSome(std::uint8_t* buffer, std::size_t capacity, std::size_t* got, int timeoutMs,
                      std::string* error) override {
        return socket_->ReadSome(buffer, capacity, got, timeoutMs, error);
    }
    IoStatus WriteSome(const std::uint8_t* data, std::size_t size, std::size_t* sent, int timeoutMs,
                       std::string* error) override {
        return socket_->WriteSome(data, size, sent, timeoutMs, error);
    }
    void Shutdown() override { socket_->Shutdown(); }

  private:
    std::unique_ptr<TcpSocket> socket_;
};

}  // namespace

std::unique_ptr<ByteStream> ConnectTcp(const std::string& host, std::uint16_t port, int timeoutMs,
                                       std::string* error) {
    // Whether TcpSocket::Connect suggests a retry is not used here; only the error text goes back.
    bool retry = false;
    return TcpSocket::Connect(host, port, timeoutMs, &retry, error);
}

std::unique_ptr<ClientSocket> AdoptSocket(std::uintptr_t socket) {
    // The integer is the SOCKET that accept returned; the wrapper owns it from here on.
    return std::make_unique<SocketStream>(TcpSocket::Adopt(SOCKET(socket)));
}

std::unique_ptr<ClientSocket> ConnectTcpSocket(const std::string& host, std::uint16_t port,
                                               int timeoutMs, std::string* error) {
    bool retry = false;
    auto socket = TcpSocket::Connect(host, port, timeoutMs, &retry, error);
    if (!socket) return nullptr;
    return std::make_unique<SocketStream>(std::move(socket));
}

}  // namespace adb::win32
