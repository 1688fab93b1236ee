/*
 * Carries fastboot over TCP. It checks the device's 4-byte handshake, builds and parses 8-byte
 * big-endian frame headers, and splits a "HOST[:PORT]" address. TcpTransport sends each message as
 * one frame and returns exactly one frame per Read. Every wait goes through ReadBefore, which
 * keeps calling ByteStream::ReadSome with whatever time remains before a deadline taken from the
 * injected clock. The broken_ flag carries state from one Read to the next, so a frame left
 * half-read makes every later Read fail.
 */
#include "carried/fastboot/tcp_transport.h"

#include <charconv>
#include <chrono>

namespace fastboot {

// Milliseconds since steady_clock's own epoch. Only differences mean anything, and wall-clock
// changes do not move deadlines.
int64_t SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool CheckTcpHandshake(std::string_view reply, std::string* error) {
    // The match is case-sensitive and needs exactly 4 bytes, so "fb01" and "FB1" are refused.
    if (reply.size() != 4 || reply.substr(0, 2) != "FB") {
        *error = "Unrecognized initialization message. Target may not support TCP fastboot";
        return false;
    }
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (!isDigit(reply[2]) || !isDigit(reply[3])) {
        *error = "Unrecognized initialization message. Target may not support TCP fastboot";
        return false;
    }
    // Two ASCII digits, so "07" gives 7. Version 0 is refused, and any of 1..99 is accepted.
    int version = (reply[2] - '0') * 10 + (reply[3] - '0');
    // We speak version 1; a newer device talks down to the smaller version.
    if (version < 1) {
        *error =
            "Unknown TCP protocol version " + std::string(reply.substr(2)) + " (host version 01)";
        return false;
    }
    return true;
}

std::string TcpFrameHeader(uint64_t size) {
    std::string header(8, '\0');
    // Fills from the last byte backward, taking the lowest 8 bits each time. Size 14 ends in 0e,
    // preceded by seven zero bytes.
    for (int i = 7; i >= 0; --i) {
        header[i] = static_cast<char>(size & 0xFF);
        size >>= 8;
    }
    return header;
}

uint64_t ParseTcpFrameHeader(const uint8_t header[8]) {
    uint64_t size = 0;
    // The inverse: each byte, first to last, is shifted in below the ones before.
    for (int i = 0; i < 8; ++i) size = (size << 8) | header[i];
    return size;
}

// The error is set before any check so that every early return has a message, and it is cleared
// only on success. *port holds the default even when parsing fails; *host is written only on
// success.
bool ParseTcpAddress(std::string_view text, std::string* host, int* port, std::string* error) {
    *error = "expected tcp:HOST[:PORT]";
    *port = kDefaultTcpPort;
    std::string_view h = text;
    std::string_view portText;  // ":PORT", or empty
    // [v6]:port, host:port, or a bare host.
    if (!h.empty() && h.front() == '[') {
        size_t close = h.find(']');
        if (close == std::string_view::npos) return false;
        portText = h.substr(close + 1);
        h = h.substr(1, close - 1);
        if (!portText.empty() && portText.front() != ':') return false;
    } else {
        // Splitting at the last colon gives "phone.lan:1234" host "phone.lan". A colon still left
        // in the host, as in "h:1:2" or "::1", gets the brackets message instead.
        size_t colon = h.rfind(':');
        if (colon != std::string_view::npos) {
            portText = h.substr(colon);
            h = h.substr(0, colon);
            if (h.find(':') != std::string_view::npos) {
                // fe80::1 would read as host "fe80:" and port 1.
                *error = "an IPv6 address goes in brackets: tcp:[ADDRESS] or tcp:[ADDRESS]:PORT";
                return false;
            }
        }
    }
    if (h.empty()) return false;
    if (!portText.empty()) {
        std::string_view digits = portText.substr(1);
        int value = 0;
        // from_chars must consume every digit, so "12x" stops early and is refused. A value too
        // big for int sets ec and is refused as well.
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
            value < 1 || value > 65535) {
            return false;
        }
        *port = value;
    }
    *host = std::string(h);
    error->clear();
    return true;
}

// One deadline covers all pieces, so a device trickling bytes cannot stretch the wait. The time is
// checked before each ReadSome, even the first, so a deadline already passed is a timeout. A size
// of 0 returns kOk at once without touching the stream.
IoStatus TcpTransport::ReadBefore(uint8_t* buffer, size_t size, int64_t deadlineMs,
                                  std::string* error) {
    size_t done = 0;
    while (done < size) {
        int64_t left = deadlineMs - clock_();
        if (left <= 0) return IoStatus::kTimeout;
        size_t got = 0;
        IoStatus s =
            stream_.ReadSome(buffer + done, size - done, &got, static_cast<int>(left), error);
        if (s != IoStatus::kOk) return s;
        done += got;
    }
    return IoStatus::kOk;
}

IoStatus TcpTransport::Handshake(std::string* error) {
    // The deadline is fixed before our handshake is written, so time spent writing counts against
    // the 2 s allowed for the answer.
    int64_t deadline = clock_() + kHandshakeTimeoutMs;
    IoStatus s = base::WriteAll(stream_, reinterpret_cast<const uint8_t*>(kTcpHandshake.data()),
                                kTcpHandshake.size(), kHandshakeTimeoutMs, error);
    if (s != IoStatus::kOk) return s;
    uint8_t reply[4];
    s = ReadBefore(reply, sizeof(reply), deadline, error);
    if (s == IoStatus::kTimeout) {
        *error = "no handshake answer from the device within 2 s";
        return s;
    }
    if (s == IoStatus::kClosed) {
        *error = "the device closed the connection during the handshake";
        return s;
    }
    // Other failures keep whatever message the stream gave.
    if (s != IoStatus::kOk) return s;
    if (!CheckTcpHandshake(std::string_view(reinterpret_cast<char*>(reply), 4), error)) {
        return IoStatus::kFailed;
    }
    return IoStatus::kOk;
}

IoStatus TcpTransport::Write(const uint8_t* data, size_t size, std::string* error) {
    std::string header = TcpFrameHeader(size);
    // Each wait gets the full time: bytes going out, however slowly, show the device is
    // taking them.
    IoStatus s = base::WriteAll(stream_, reinterpret_cast<const uint8_t*>(header.data()),
                                header.size(), writeTimeoutMs_, error);
    // An empty message sends only the 8-byte header, and data is never touched, so it may be null.
    if (s == IoStatus::kOk && size > 0)
        s = base::WriteAll(stream_, data, size, writeTimeoutMs_, error);
    // Replaces the stream's message. The seconds are whole: 30000 ms gives "30 s".
    if (s == IoStatus::kTimeout) {
        *error = "the device took no data for " + std::to_string(writeTimeoutMs_ / 1000) + " s";
    }
    return s;
}

IoStatus TcpTransport::Read(uint8_t* buffer, size_t capacity, size_t* got, int timeoutMs,
                            std::string* error) {
    *got = 0;
    if (broken_) {
        *error = "the connection is out of step after a failed read";
        return IoStatus::kFailed;
    }
    // A failed read leaves the stream inside a frame; only a whole frame clears this.
    broken_ = true;
    int64_t deadline = clock_() + timeoutMs;
    uint8_t header[8];
    IoStatus s = ReadBefore(header, sizeof(header), deadline, error);
    if (s != IoStatus::kOk) return s;
    uint64_t size = ParseTcpFrameHeader(header);
    // One frame is one message: reading it in pieces would take its tail for a reply of its own.
    if (size > capacity) {
        *error = "malformed reply from the device (a message of " + std::to_string(size) +
                 " bytes; a reply holds at most " + std::to_string(capacity) + ")";
        return IoStatus::kFailed;
    }
    s = ReadBefore(buffer, static_cast<size_t>(size), deadline, error);
    if (s != IoStatus::kOk) return s;
    broken_ = false;
    *got = static_cast<size_t>(size);
    return IoStatus::kOk;
}

}  // namespace fastboot
