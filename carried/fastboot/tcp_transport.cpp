#include "carried/fastboot/tcp_transport.h"

#include <algorithm>
#include <charconv>

namespace fastboot {

bool CheckTcpHandshake(std::string_view reply, std::string* error) {
    if (reply.size() != 4 || reply.substr(0, 2) != "FB") {
        *error = "Unrecognized initialization message. Target may not support TCP fastboot";
        return false;
    }
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (!isDigit(reply[2]) || !isDigit(reply[3])) {
        *error = "Unrecognized initialization message. Target may not support TCP fastboot";
        return false;
    }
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
    for (int i = 7; i >= 0; --i) {
        header[i] = static_cast<char>(size & 0xFF);
        size >>= 8;
    }
    return header;
}

uint64_t ParseTcpFrameHeader(const uint8_t header[8]) {
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size = (size << 8) | header[i];
    return size;
}

bool ParseTcpAddress(std::string_view text, std::string* host, int* port) {
    *port = kDefaultTcpPort;
    std::string_view h = text;
    // [v6]:port, host:port, or a bare host.
    if (!h.empty() && h.front() == '[') {
        size_t close = h.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = h.substr(close + 1);
        h = h.substr(1, close - 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            text = rest;
        } else {
            text = {};
        }
    } else {
        size_t colon = h.rfind(':');
        if (colon != std::string_view::npos) {
            text = h.substr(colon);
            h = h.substr(0, colon);
        } else {
            text = {};
        }
    }
    if (h.empty()) return false;
    if (!text.empty()) {
        std::string_view digits = text.substr(1);
        int value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
            value < 1 || value > 65535) {
            return false;
        }
        *port = value;
    }
    *host = std::string(h);
    return true;
}

IoStatus TcpTransport::ReadExact(uint8_t* buffer, size_t size, int timeoutMs, std::string* error) {
    size_t done = 0;
    while (done < size) {
        size_t got = 0;
        IoStatus s = stream_.ReadSome(buffer + done, size - done, &got, timeoutMs, error);
        if (s != IoStatus::kOk) return s;
        done += got;
    }
    return IoStatus::kOk;
}

IoStatus TcpTransport::Handshake(std::string* error) {
    IoStatus s = stream_.WriteAll(reinterpret_cast<const uint8_t*>(kTcpHandshake.data()),
                                  kTcpHandshake.size(), kHandshakeTimeoutMs, error);
    if (s != IoStatus::kOk) return s;
    uint8_t reply[4];
    s = ReadExact(reply, sizeof(reply), kHandshakeTimeoutMs, error);
    if (s == IoStatus::kTimeout) {
        *error = "no handshake answer from the device within 2 s";
        return s;
    }
    if (s == IoStatus::kClosed) {
        *error = "the device closed the connection during the handshake";
        return s;
    }
    if (s != IoStatus::kOk) return s;
    if (!CheckTcpHandshake(std::string_view(reinterpret_cast<char*>(reply), 4), error)) {
        return IoStatus::kError;
    }
    return IoStatus::kOk;
}

IoStatus TcpTransport::Write(const uint8_t* data, size_t size, std::string* error) {
    std::string header = TcpFrameHeader(size);
    IoStatus s = stream_.WriteAll(reinterpret_cast<const uint8_t*>(header.data()), header.size(),
                                  writeTimeoutMs_, error);
    if (s != IoStatus::kOk || size == 0) return s;
    return stream_.WriteAll(data, size, writeTimeoutMs_, error);
}

IoStatus TcpTransport::Read(uint8_t* buffer, size_t capacity, size_t* got, int timeoutMs,
                            std::string* error) {
    *got = 0;
    if (frameLeft_ == 0) {
        uint8_t header[8];
        IoStatus s = ReadExact(header, sizeof(header), timeoutMs, error);
        if (s != IoStatus::kOk) return s;
        frameLeft_ = ParseTcpFrameHeader(header);
        if (frameLeft_ == 0) return IoStatus::kOk;  // an empty message
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(frameLeft_, capacity));
    if (want == 0) return IoStatus::kOk;
    IoStatus s = ReadExact(buffer, want, timeoutMs, error);
    if (s != IoStatus::kOk) return s;
    frameLeft_ -= want;
    *got = want;
    return IoStatus::kOk;
}

}  // namespace fastboot
