#include "carried/fastboot/win32/tcp_stream_win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/win32/unique_handle.h"
#include "base/win32/wide.h"

namespace fastboot::win32 {
namespace {

struct SocketTraits {
    using Value = SOCKET;
    static Value Empty() { return INVALID_SOCKET; }
    static void Close(Value s) { ::closesocket(s); }
};
using UniqueSocket = base::UniqueResource<SocketTraits>;

std::string SocketError(const std::string& what, int code) {
    switch (code) {
        case WSAECONNREFUSED:
            return what + ": connection refused";
        case WSAECONNRESET:
        case WSAECONNABORTED:
            return what + ": the connection was reset";
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
            return what + ": the network or host is unreachable";
        case WSAETIMEDOUT:
            return what + ": timed out";
        default:
            return what + " (Winsock error " + std::to_string(code) + ")";
    }
}

// Milliseconds left until deadline (a GetTickCount64 value), never negative.
int Left(ULONGLONG deadline) {
    ULONGLONG now = ::GetTickCount64();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// Waits until s is readable (or writable); 1 ready, 0 timed out, -1 failed.
int Wait(SOCKET s, bool forWrite, int timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(s, &failed);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int n = ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &failed, &tv);
    if (n == SOCKET_ERROR) return -1;
    return n > 0 ? 1 : 0;
}

class SocketStream final : public ByteStream {
  public:
    explicit SocketStream(UniqueSocket s) : socket_(std::move(s)) {}

    IoStatus WriteSome(const uint8_t* data, size_t size, size_t* sent, int timeoutMs,
                       std::string* error) override {
        *sent = 0;
        ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
        for (;;) {
            int chunk = size > (1u << 20) ? (1 << 20) : static_cast<int>(size);
            int n = ::send(socket_.get(), reinterpret_cast<const char*>(data), chunk, 0);
            if (n > 0) {
                *sent = static_cast<size_t>(n);
                return IoStatus::kOk;
            }
            int code = ::WSAGetLastError();
            if (code != WSAEWOULDBLOCK) {
                *error = SocketError("sending failed", code);
                return code == WSAECONNRESET || code == WSAECONNABORTED ? IoStatus::kClosed
                                                                        : IoStatus::kError;
            }
            int left = Left(deadline);
            int ready = left > 0 ? Wait(socket_.get(), true, left) : 0;
            if (ready == 0) {
                *error = "the device took no data for " + std::to_string(timeoutMs / 1000) + " s";
                return IoStatus::kTimeout;
            }
            if (ready < 0) {
                *error = SocketError("sending failed", ::WSAGetLastError());
                return IoStatus::kError;
            }
        }
    }

    IoStatus ReadSome(uint8_t* buffer, size_t capacity, size_t* got, int timeoutMs,
                      std::string* error) override {
        *got = 0;
        ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
        for (;;) {
            int want = capacity > (1u << 20) ? (1 << 20) : static_cast<int>(capacity);
            int n = ::recv(socket_.get(), reinterpret_cast<char*>(buffer), want, 0);
            if (n > 0) {
                *got = static_cast<size_t>(n);
                return IoStatus::kOk;
            }
            if (n == 0) return IoStatus::kClosed;
            int code = ::WSAGetLastError();
            if (code == WSAECONNRESET || code == WSAECONNABORTED) return IoStatus::kClosed;
            if (code != WSAEWOULDBLOCK) {
                *error = SocketError("receiving failed", code);
                return IoStatus::kError;
            }
            int left = Left(deadline);
            int ready = left > 0 ? Wait(socket_.get(), false, left) : 0;
            if (ready == 0) return IoStatus::kTimeout;
            if (ready < 0) {
                *error = SocketError("receiving failed", ::WSAGetLastError());
                return IoStatus::kError;
            }
        }
    }

  private:
    UniqueSocket socket_;
};

// Connects one resolved address within timeoutMs; an empty socket with *error otherwise.
UniqueSocket ConnectAddress(const ADDRINFOW* ai, int timeoutMs, std::string* error) {
    UniqueSocket s(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!s.valid()) {
        *error = SocketError("no socket", ::WSAGetLastError());
        return s;
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(s.get(), FIONBIO, &nonBlocking);
    if (::connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == SOCKET_ERROR) {
        int code = ::WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            *error = SocketError("cannot connect", code);
            return UniqueSocket();
        }
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_SET(s.get(), &writable);
        FD_ZERO(&failed);
        FD_SET(s.get(), &failed);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        int ready = ::select(0, nullptr, &writable, &failed, &tv);
        if (ready == 0) {
            *error = "cannot connect: no answer within " + std::to_string(timeoutMs / 1000) + " s";
            return UniqueSocket();
        }
        int soError = 0;
        int len = sizeof(soError);
        ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
        if (ready == SOCKET_ERROR || FD_ISSET(s.get(), &failed) || soError != 0) {
            *error = SocketError("cannot connect", soError ? soError : ::WSAGetLastError());
            return UniqueSocket();
        }
    }
    BOOL noDelay = TRUE;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                 sizeof(noDelay));
    return s;
}

}  // namespace

bool StartWinsock(std::string* error) {
    static int result = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (result != 0) {
        *error = "cannot start Winsock (error " + std::to_string(result) + ")";
        return false;
    }
    return true;
}

std::unique_ptr<ByteStream> ConnectTcp(const std::string& host, int port, int timeoutMs,
                                       bool* retry, std::string* error) {
    *retry = false;
    if (!StartWinsock(error)) return nullptr;
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* list = nullptr;
    std::wstring service = std::to_wstring(port);
    int rc = ::GetAddrInfoW(base::Widen(host).c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        *retry = rc == WSATRY_AGAIN;
        *error = "cannot resolve the host name '" + host + "'";
        return nullptr;
    }
    std::unique_ptr<ByteStream> stream;
    for (const ADDRINFOW* ai = list; ai && !stream; ai = ai->ai_next) {
        UniqueSocket s = ConnectAddress(ai, timeoutMs, error);
        if (s.valid()) stream = std::make_unique<SocketStream>(std::move(s));
    }
    ::FreeAddrInfoW(list);
    if (!stream) *retry = true;
    return stream;
}

}  // namespace fastboot::win32
