#include "carried/adb/core/server_client.h"

#include <algorithm>
#include <chrono>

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

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point RequestDeadline() {
    return Clock::now() + std::chrono::milliseconds(kServerRequestMs);
}

// What is left until the deadline, but never more than one silence may last.
int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::clamp<long long>(left.count(), 0, kServerReadTimeoutMs));
}

IoStatus ReadBefore(ByteStream& stream, std::uint8_t* buffer, std::size_t size,
                    Clock::time_point deadline, std::string* error) {
    int left = MsLeft(deadline);
    if (left <= 0) return IoStatus::kTimeout;
    return ReadExact(stream, buffer, size, left, error);
}

bool ReadLengthPrefixedBefore(ByteStream& stream, Clock::time_point deadline, std::string* text,
                              std::string* error) {
    char digits[4];
    IoStatus status =
        ReadBefore(stream, reinterpret_cast<std::uint8_t*>(digits), 4, deadline, error);
    if (status != IoStatus::kOk) {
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
        status = ReadBefore(stream, reinterpret_cast<std::uint8_t*>(body.data()), body.size(),
                            deadline, error);
        if (status != IoStatus::kOk) {
            if (error->empty()) *error = "the adb server's answer was cut short";
            return false;
        }
    }
    *text = std::move(body);
    return true;
}

ServerReply SendServerRequestBefore(ByteStream& stream, std::string_view request,
                                    Clock::time_point deadline) {
    ServerReply reply;
    std::string framed = FormatServerRequest(request);
    if (request.empty() || request.size() > 0xFFFF) {
        reply.text = "request of unusable length";
        return reply;
    }
    if (WriteAll(stream, reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size(),
                 kSocketWriteWaitMs, &reply.text) != IoStatus::kOk) {
        return reply;
    }
    char status[4];
    if (ReadBefore(stream, reinterpret_cast<std::uint8_t*>(status), 4, deadline, &reply.text) !=
        IoStatus::kOk) {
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
        if (!ReadLengthPrefixedBefore(stream, deadline, &reason, &reply.text)) return reply;
        reply.kind = ServerReply::Kind::kFail;
        reply.text = std::move(reason);
        return reply;
    }
    reply.text = "the adb server sent an unknown status";
    return reply;
}

}  // namespace

bool ReadLengthPrefixed(ByteStream& stream, std::string* text, std::string* error) {
    return ReadLengthPrefixedBefore(stream, RequestDeadline(), text, error);
}

ServerReply SendServerRequest(ByteStream& stream, std::string_view request) {
    return SendServerRequestBefore(stream, request, RequestDeadline());
}

ServerReply QueryServer(ByteStream& stream, std::string_view request, std::string* text) {
    Clock::time_point deadline = RequestDeadline();
    ServerReply reply = SendServerRequestBefore(stream, request, deadline);
    if (reply.kind != ServerReply::Kind::kOkay) return reply;
    if (!ReadLengthPrefixedBefore(stream, deadline, text, &reply.text)) {
        reply.kind = ServerReply::Kind::kBroken;
    }
    return reply;
}

}  // namespace adb
