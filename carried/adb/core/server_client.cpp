#include "carried/adb/core/server_client.h"

namespace adb {

std::string FormatServerRequest(std::string_view request) {
    static const char kHex[] = "0123456789abcdef";
    std::size_t n = request.size();
    std::string out;
    out += kHex[(n >> 12) & 0xF];
    out += kHex[(n >> 8) & 0xF];
    out += kHex[(n >> 4) & 0xF];
    out += kHex[n & 0xF];
    out += request;
    return out;
}

int ParseHexLength(const char digits[4]) {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        char c = digits[i];
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return -1;
        }
        value = value * 16 + d;
    }
    return value;
}

bool ReadLengthPrefixed(ByteStream& stream, std::string* text, std::string* error) {
    char digits[4];
    ReadStatus status =
        ReadExact(stream, reinterpret_cast<std::uint8_t*>(digits), 4, kServerReadTimeoutMs, error);
    if (status != ReadStatus::kOk) {
        if (error->empty()) *error = "the adb server did not answer";
        return false;
    }
    int length = ParseHexLength(digits);
    if (length < 0) {
        *error = "the adb server sent a malformed length";
        return false;
    }
    std::string body(std::size_t(length), '\0');
    if (length > 0) {
        status = ReadExact(stream, reinterpret_cast<std::uint8_t*>(body.data()), body.size(),
                           kServerReadTimeoutMs, error);
        if (status != ReadStatus::kOk) {
            if (error->empty()) *error = "the adb server's answer was cut short";
            return false;
        }
    }
    *text = std::move(body);
    return true;
}

ServerReply SendServerRequest(ByteStream& stream, std::string_view request) {
    ServerReply reply;
    std::string framed = FormatServerRequest(request);
    if (request.empty() || request.size() > 0xFFFF) {
        reply.text = "request of unusable length";
        return reply;
    }
    if (!stream.WriteAll(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size(),
                         &reply.text)) {
        return reply;
    }
    char status[4];
    if (ReadExact(stream, reinterpret_cast<std::uint8_t*>(status), 4, kServerReadTimeoutMs,
                  &reply.text) != ReadStatus::kOk) {
        if (reply.text.empty()) reply.text = "the adb server did not answer";
        return reply;
    }
    std::string_view word(status, 4);
    if (word == "OKAY") {
        reply.kind = ServerReply::Kind::kOkay;
        return reply;
    }
    if (word == "FAIL") {
        std::string reason;
        if (!ReadLengthPrefixed(stream, &reason, &reply.text)) return reply;
        reply.kind = ServerReply::Kind::kFail;
        reply.text = std::move(reason);
        return reply;
    }
    reply.text = "the adb server sent an unknown status";
    return reply;
}

ServerReply QueryServer(ByteStream& stream, std::string_view request, std::string* text) {
    ServerReply reply = SendServerRequest(stream, request);
    if (reply.kind != ServerReply::Kind::kOkay) return reply;
    if (!ReadLengthPrefixed(stream, text, &reply.text)) reply.kind = ServerReply::Kind::kBroken;
    return reply;
}

}  // namespace adb
