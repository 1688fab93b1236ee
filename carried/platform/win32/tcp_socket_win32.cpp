/*
 * Wraps Winsock TCP in a ByteStream with bounded waits. Connect starts Winsock once, resolves the
 * host and tries each address with a non-blocking connect bounded by select, adopting the first
 * that succeeds; Adopt applies the same socket options to accepted sockets. ReadSome and WriteSome
 * try the call, and on WSAEWOULDBLOCK wait with select for whatever remains of one deadline,
 * returning after the first byte count moved. Resets map to kClosed, expired waits to kTimeout,
 * other errors to kFailed.
 */
#include "carried/platform/win32/tcp_socket_win32.h"

#include <ws2tcpip.h>

#include "base/win32/wide_win32.h"

namespace platform::win32 {
namespace {

using base::IoStatus;

// Turns common Winsock codes into short readable reasons, keeping the number only for codes it
// does not know.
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
    // The difference never exceeds the caller's timeoutMs, which came from an int, so the cast
    // fits.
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
    // Splits milliseconds for select, e.g. 2500 ms gives 2 s and 500000 us.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // The failed set catches exceptional conditions; a mark there also yields 1, and the caller's
    // next send or recv then reports the actual error.
    int n = ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &failed, &tv);
    if (n == SOCKET_ERROR) return -1;
    return n > 0 ? 1 : 0;
}

// Connects one resolved address within timeoutMs (the socket stays non-blocking);
// INVALID_SOCKET with *error otherwise.
SOCKET ConnectAddress(const ADDRINFOW* ai, int timeoutMs, std::string* error) {
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
        *error = SocketError("no socket", ::WSAGetLastError());
        return s;
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == SOCKET_ERROR) {
        int code = ::WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            *error = SocketError("cannot connect", code);
            ::closesocket(s);
            return INVALID_SOCKET;
        }
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_SET(s, &writable);
        FD_ZERO(&failed);
        FD_SET(s, &failed);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        int ready = ::select(0, nullptr, &writable, &failed, &tv);
        // The message rounds down, e.g. timeoutMs 2500 reads "2 s".
        if (ready == 0) {
            *error = "cannot connect: no answer within " + std::to_string(timeoutMs / 1000) + " s";
            ::closesocket(s);
            return INVALID_SOCKET;
        }
        int soError = 0;
        int len = sizeof(soError);
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
        // Prefers the socket's own error over the last Winsock error when both exist.
        if (ready == SOCKET_ERROR || FD_ISSET(s, &failed) || soError != 0) {
            *error = SocketError("cannot connect", soError ? soError : ::WSAGetLastError());
            ::closesocket(s);
            return INVALID_SOCKET;
        }
    }
    return s;
}

// Each send and receive moves up to this much: a phone's message is up to 1 MiB, and each call
// costs.
constexpr int kChunk = 1 << 20;

// Non-blocking (every wait is a select with a bound), no delay for small writes, and socket
// buffers that hold a whole message.
void Prepare(SOCKET s) {
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    BOOL noDelay = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                 sizeof(noDelay));
    // Both buffers are sized to kChunk, so one whole message can sit in the kernel while the other
    // side catches up.
    int size = kChunk;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size));
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof(size));
}

}  // namespace

bool StartWinsock(std::string* error) {
    // The lambda runs once; a failed start is cached as well, so later calls report the same error
    // without retrying.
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

TcpSocket::~TcpSocket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
}

std::unique_ptr<TcpSocket> TcpSocket::Connect(const std::string& host, std::uint16_t port,
                                              int timeoutMs, bool* retry, std::string* error) {
    *retry = false;
    if (!StartWinsock(error)) return nullptr;
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* list = nullptr;
    std::wstring service = std::to_wstring(port);
    int rc = ::GetAddrInfoW(base::Widen(host).c_str(), service.c_str(), &hints, &list);
    if (rc != 0 || list == nullptr) {
        *retry = rc == WSATRY_AGAIN;
        *error = "cannot resolve the host name '" + host + "'";
        return nullptr;
    }
    std::unique_ptr<TcpSocket> socket;
    // Tries addresses in resolver order and stops at the first that connects; if all fail, *error
    // holds the last address's reason.
    for (const ADDRINFOW* ai = list; ai && !socket; ai = ai->ai_next) {
        SOCKET s = ConnectAddress(ai, timeoutMs, error);
        if (s != INVALID_SOCKET) socket = Adopt(s);
    }
    ::FreeAddrInfoW(list);
    // Any failure past resolution is treated as "nothing listening yet".
    if (!socket) *retry = true;
    return socket;
}

std::unique_ptr<TcpSocket> TcpSocket::Adopt(SOCKET s) {
    // Accepted sockets also need Prepare, since ReadSome and WriteSome rely on non-blocking calls.
    Prepare(s);
    return std::unique_ptr<TcpSocket>(new TcpSocket(s));
}

void TcpSocket::Shutdown() {
    ::shutdown(socket_, SD_BOTH);
}

base::IoStatus TcpSocket::WriteSome(const std::uint8_t* data, std::size_t size, std::size_t* sent,
                                    int timeoutMs, std::string* error) {
    *sent = 0;
    // The deadline is fixed once, so repeated waits in the loop together stay within timeoutMs.
    ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (;;) {
        // Clamps to an int-sized chunk, e.g. a 3 MiB request sends at most 1 MiB in this call.
        int chunk = size > std::size_t(kChunk) ? kChunk : static_cast<int>(size);
        int n = ::send(socket_, reinterpret_cast<const char*>(data), chunk, 0);
        // Returns after the first partial send; *sent tells the caller how much to advance.
        if (n > 0) {
            *sent = static_cast<std::size_t>(n);
            return IoStatus::kOk;
        }
        int code = ::WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            *error = SocketError("sending failed", code);
            return code == WSAECONNRESET || code == WSAECONNABORTED ? IoStatus::kClosed
                                                                    : IoStatus::kFailed;
        }
        int left = Left(deadline);
        // With no time left it reports a timeout without calling select at all.
        int ready = left > 0 ? Wait(socket_, true, left) : 0;
        if (ready == 0) {
            *error = "the peer took no data for " + std::to_string(timeoutMs / 1000) + " s";
            return IoStatus::kTimeout;
        }
        if (ready < 0) {
            *error = SocketError("sending failed", ::WSAGetLastError());
            return IoStatus::kFailed;
        }
    }
}

base::IoStatus TcpSocket::ReadSome(std::uint8_t* buffer, std::size_t capacity, std::size_t* got,
                                   int timeoutMs, std::string* error) {
    *got = 0;
    ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (;;) {
        int want = capacity > std::size_t(kChunk) ? kChunk : static_cast<int>(capacity);
        int n = ::recv(socket_, reinterpret_cast<char*>(buffer), want, 0);
        if (n > 0) {
            *got = static_cast<std::size_t>(n);
            return IoStatus::kOk;
        }
        // recv returning 0 means the peer closed its side in order.
        if (n == 0) return IoStatus::kClosed;
        int code = ::WSAGetLastError();
        if (code == WSAECONNRESET || code == WSAECONNABORTED) {
            *error = SocketError("the connection was lost", code);
            return IoStatus::kClosed;
        }
        if (code != WSAEWOULDBLOCK) {
            *error = SocketError("receiving failed", code);
            return IoStatus::kFailed;
        }
        int left = Left(deadline);
        int ready = left > 0 ? Wait(socket_, false, left) : 0;
        // A receive timeout sets no *error, since waiting for data is normal.
        if (ready == 0) return IoStatus::kTimeout;
        if (ready < 0) {
            *error = SocketError("receiving failed", ::WSAGetLastError());
            return IoStatus::kFailed;
        }
    }
}

}  // namespace platform::win32
