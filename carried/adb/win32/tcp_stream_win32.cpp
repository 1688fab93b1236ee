#include "carried/adb/win32/tcp_stream_win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/win32/wide_win32.h"
#include "carried/platform/win32/tcp_socket_win32.h"

namespace adb::win32 {
namespace {

std::string SocketError(const char* what, int code) {
    return std::string(what) + " (Winsock error " + std::to_string(code) + ")";
}

// Bytes per recv and send call: a phone's message is up to 1 MiB, and each call costs.
constexpr std::size_t kChunk = 1024 * 1024;

// Larger socket buffers than the default, so a stream of big messages needs fewer calls.
void WidenBuffers(SOCKET s) {
    int size = 1024 * 1024;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

class SocketStream : public ClientSocket {
  public:
    explicit SocketStream(SOCKET s) : socket_(s) {}
    ~SocketStream() override { closesocket(socket_); }
    void Shutdown() override { shutdown(socket_, SD_BOTH); }
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    IoStatus ReadSome(std::uint8_t* buffer, std::size_t capacity, std::size_t* got, int timeoutMs,
                      std::string* error) override {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket_, &readable);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        int ready = select(0, &readable, nullptr, nullptr, &tv);
        if (ready == 0) return IoStatus::kTimeout;
        if (ready == SOCKET_ERROR) {
            *error = SocketError("select failed", WSAGetLastError());
            return IoStatus::kFailed;
        }
        int want = capacity > kChunk ? int(kChunk) : int(capacity);
        int n = recv(socket_, reinterpret_cast<char*>(buffer), want, 0);
        if (n > 0) {
            *got = std::size_t(n);
            return IoStatus::kOk;
        }
        if (n == 0) return IoStatus::kClosed;
        int code = WSAGetLastError();
        *error = SocketError("the connection was lost", code);
        return (code == WSAECONNRESET || code == WSAECONNABORTED) ? IoStatus::kClosed
                                                                  : IoStatus::kFailed;
    }

    bool WriteAll(const std::uint8_t* data, std::size_t size, std::string* error) override {
        while (size > 0) {
            int chunk = size > kChunk ? int(kChunk) : int(size);
            int n = send(socket_, reinterpret_cast<const char*>(data), chunk, 0);
            if (n == SOCKET_ERROR) {
                *error = SocketError("sending failed", WSAGetLastError());
                return false;
            }
            data += n;
            size -= std::size_t(n);
        }
        return true;
    }

  private:
    SOCKET socket_;
};

// How long a send may wait for the peer to take data.
constexpr DWORD kSendTimeoutMs = 15000;

// Connects one address within timeoutMs; INVALID_SOCKET with *error otherwise.
SOCKET ConnectAddress(const ADDRINFOW* ai, int timeoutMs, std::string* error) {
    SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
        *error = SocketError("no socket", WSAGetLastError());
        return INVALID_SOCKET;
    }
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    if (connect(s, ai->ai_addr, int(ai->ai_addrlen)) == SOCKET_ERROR) {
        int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            *error = SocketError("connection refused", code);
            closesocket(s);
            return INVALID_SOCKET;
        }
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        int ready = select(0, nullptr, &writable, &failed, &tv);
        if (ready <= 0 || FD_ISSET(s, &failed)) {
            int soError = 0;
            int len = sizeof soError;
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
            *error = ready == 0 ? std::string("no answer within the connect timeout")
                                : SocketError("connection refused", soError);
            closesocket(s);
            return INVALID_SOCKET;
        }
    }
    nonBlocking = 0;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
               sizeof noDelay);
    WidenBuffers(s);
    // A peer that stops taking data fails the send instead of blocking it forever.
    DWORD sendTimeoutMs = kSendTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendTimeoutMs),
               sizeof sendTimeoutMs);
    return s;
}

}  // namespace

std::unique_ptr<ByteStream> ConnectTcp(const std::string& host, std::uint16_t port, int timeoutMs,
                                       std::string* error) {
    return ConnectTcpSocket(host, port, timeoutMs, error);
}

std::unique_ptr<ClientSocket> AdoptSocket(std::uintptr_t socket) {
    SOCKET s = SOCKET(socket);
    BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
               sizeof noDelay);
    DWORD sendTimeoutMs = kSendTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendTimeoutMs),
               sizeof sendTimeoutMs);
    WidenBuffers(s);
    return std::make_unique<SocketStream>(s);
}

std::unique_ptr<ClientSocket> ConnectTcpSocket(const std::string& host, std::uint16_t port,
                                               int timeoutMs, std::string* error) {
    std::string winsockError;
    if (!platform::win32::StartWinsock(&winsockError)) {
        *error = "networking is not available: " + winsockError;
        return nullptr;
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* list = nullptr;
    std::string service = std::to_string(port);
    if (GetAddrInfoW(base::Widen(host).c_str(), base::Widen(service).c_str(), &hints, &list) != 0 ||
        list == nullptr) {
        *error = "cannot resolve " + host;
        return nullptr;
    }
    SOCKET s = INVALID_SOCKET;
    for (const ADDRINFOW* ai = list; ai && s == INVALID_SOCKET; ai = ai->ai_next) {
        s = ConnectAddress(ai, timeoutMs, error);
    }
    FreeAddrInfoW(list);
    if (s == INVALID_SOCKET) {
        *error = "cannot connect to " + host + ":" + service + ": " + *error;
        return nullptr;
    }
    return std::make_unique<SocketStream>(s);
}

}  // namespace adb::win32
