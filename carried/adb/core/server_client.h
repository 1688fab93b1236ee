#pragma once
// Requests to an adb server that is already running (the "smart socket" protocol on
// 127.0.0.1:5037): a request is 4 hex digits of length plus text; the answer is "OKAY" or
// "FAIL" + 4 hex digits + reason; queries then send one more length-prefixed text.

#include <string>
#include <string_view>

#include "base/byte_buffer.h"
#include "carried/adb/core/channel.h"

namespace adb {

// How long the server may stay silent.
inline constexpr int kServerReadTimeoutMs = 15000;
// How long one request may take in all, from sending it to the last byte of its answer: a
// server that answers a byte now and then is given up all the same.
inline constexpr int kServerRequestMs = 30000;

// "000chost:version" for "host:version".
std::string FormatServerRequest(std::string_view request);

struct ServerReply {
    enum class Kind { kOkay, kFail, kBroken } kind = Kind::kBroken;
    // The reason of a FAIL, or what went wrong for kBroken.
    std::string text;
};

// Sends a request and reads OKAY or FAIL + reason, within kServerRequestMs.
ServerReply SendServerRequest(ByteStream& stream, std::string_view request);

// Reads 4 hex digits of length and then that many bytes, within kServerRequestMs.
bool ReadLengthPrefixed(ByteStream& stream, std::string* text, std::string* error);

// A host query (host:version, host:devices-l, host-serial:S:get-state, ...): on OKAY, *text holds
// the answer. The request and its whole answer within kServerRequestMs.
ServerReply QueryServer(ByteStream& stream, std::string_view request, std::string* text);

// Parses 4 hex digits (either case); -1 when they are not hex.
int ParseHexLength(const char digits[4]);

}  // namespace adb
