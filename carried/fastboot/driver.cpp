/*
 * Speaks the fastboot command protocol over a transport: Send writes one command, ReadStatus reads
 * replies with a four-byte status through ParseReply until a final one, and Command and Download
 * chain the two. INFO and TEXT replies go to callbacks and restart the reply timer; OKAY, FAIL,
 * DATA or a malformed reply ends the wait. Download announces the size, checks that the DATA reply
 * asks for exactly that many bytes, streams them from a producer in transport-sized chunks and
 * reads the final status.
 */
#include "carried/fastboot/driver.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace fastboot {
namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers check IsHexDigit first.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// what completes the message, e.g. kTimeout with "while sending data" gives "timed out while
// sending data"; other failures use error, or "transfer failed" when it is empty.
std::string IoMessage(IoStatus status, const std::string& error, const char* what) {
    switch (status) {
        case IoStatus::kTimeout:
            return std::string("timed out ") + what;
        case IoStatus::kClosed:
            return std::string("the device closed the connection ") + what;
        default:
            return (error.empty() ? std::string("transfer failed") : error) + " " + what;
    }
}

}  // namespace

Reply ParseReply(const uint8_t* data, size_t size) {
    Reply reply;
    // Under four bytes there is no status: the type stays at its default and text holds all the
    // bytes.
    if (size < 4) {
        reply.text.assign(reinterpret_cast<const char*>(data), size);
        return reply;
    }
    std::string_view status(reinterpret_cast<const char*>(data), 4);
    reply.text.assign(reinterpret_cast<const char*>(data) + 4, size - 4);
    if (status == "OKAY") {
        reply.type = Reply::Type::kOkay;
    } else if (status == "FAIL") {
        reply.type = Reply::Type::kFail;
    } else if (status == "INFO") {
        reply.type = Reply::Type::kInfo;
    } else if (status == "TEXT") {
        reply.type = Reply::Type::kText;
    } else if (status == "DATA") {
        // DATA must carry exactly eight hex digits, e.g. "DATA00001000" gives dataSize 4096;
        // otherwise the type stays at its default with the whole packet as text, as for an unknown
        // status.
        if (reply.text.size() != 8) {
            reply.text = std::string(status) + reply.text;
            return reply;
        }
        uint32_t n = 0;
        for (char c : reply.text) {
            if (!IsHexDigit(c)) {
                reply.text = std::string(status) + reply.text;
                return reply;
            }
            n = (n << 4) | static_cast<uint32_t>(HexValue(c));
        }
        reply.type = Reply::Type::kData;
        reply.dataSize = n;
    } else {
        reply.text = std::string(status) + reply.text;  // kMalformed keeps the whole packet
    }
    return reply;
}

std::string_view TrimValue(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && (isSpace(text.back()) || text.back() == '\0')) text.remove_suffix(1);
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    return text;
}

bool ParseSizeVariable(std::string_view text, uint64_t* value) {
    text = TrimValue(text);
    int base = 10;
    // The prefix needs a digit after it: "0x" alone stays base 10 and fails on the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    uint64_t n = 0;
    for (char c : text) {
        int digit;
        if (base == 16 && IsHexDigit(c)) {
            digit = HexValue(c);
        } else if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else {
            return false;
        }
        n = n * base + digit;
        // Checking after every digit keeps n within 32 bits before the next multiply, so the
        // 64-bit value cannot wrap; "4294967296" fails while "0xFFFFFFFF" passes.
        if (n > 0xFFFFFFFFull) return false;
    }
    *value = n;
    return true;
}

// Each byte outside printable ASCII becomes a \x escape, e.g. a newline becomes \x0a.
std::string Printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

Result Driver::Send(std::string_view command) {
    // Checked before anything is written, so an over-long command never reaches the device.
    if (command.size() > kMaxCommandSize) {
        return Result::Error("command too long (" + std::to_string(command.size()) +
                             " bytes; bootloaders accept " + std::to_string(kMaxCommandSize) + ")");
    }
    std::string error;
    IoStatus s =
        transport_.Write(reinterpret_cast<const uint8_t*>(command.data()), command.size(), &error);
    if (s != IoStatus::kOk) return Result::Error(IoMessage(s, error, "while sending a command"));
    return Result::Okay({});
}

Result Driver::ReadStatus(bool dataAllowed, uint32_t* dataSize, bool* gotData) {
    using Clock = std::chrono::steady_clock;
    // The deadline restarts on every INFO or TEXT reply, so a device that keeps reporting progress
    // may take longer than replyTimeoutMs_ in total; zero-length packets do not restart it.
    auto deadline = Clock::now() + std::chrono::milliseconds(replyTimeoutMs_);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // The seconds shown are replyTimeoutMs_ divided by 1000, e.g. 5000 shows as 5 s.
            return Result::Error("no reply from the device within " +
                                 std::to_string(replyTimeoutMs_ / 1000) + " s");
        }
        uint8_t buffer[kReplyBufferSize];
        size_t got = 0;
        std::string error;
        IoStatus s =
            transport_.Read(buffer, sizeof(buffer), &got, static_cast<int>(left.count()), &error);
        if (s == IoStatus::kTimeout) {
            return Result::Error("no reply from the device within " +
                                 std::to_string(replyTimeoutMs_ / 1000) + " s");
        }
        if (s != IoStatus::kOk) return Result::Error(IoMessage(s, error, "while reading a reply"));
        if (got == 0) continue;  // zero-length packet
        Reply reply = ParseReply(buffer, got);
        switch (reply.type) {
            case Reply::Type::kInfo:
                if (callbacks_.info) callbacks_.info(reply.text);
                deadline = Clock::now() + std::chrono::milliseconds(replyTimeoutMs_);
                continue;
            case Reply::Type::kText:
                if (callbacks_.text) callbacks_.text(reply.text);
                deadline = Clock::now() + std::chrono::milliseconds(replyTimeoutMs_);
                continue;
            case Reply::Type::kOkay:
                return Result::Okay(std::move(reply.text));
            case Reply::Type::kFail:
                return Result::Fail(std::move(reply.text));
            case Reply::Type::kData:
                // Only Download allows DATA; Command treats it as an error.
                if (!dataAllowed) {
                    return Result::Error("unexpected DATA reply from the device");
                }
                *dataSize = reply.dataSize;
                *gotData = true;
                return Result::Okay({});
            case Reply::Type::kMalformed:
                return Result::Error("malformed reply from the device: '" + Printable(reply.text) +
                                     "'");
        }
    }
}

Result Driver::Command(std::string_view command) {
    Result r = Send(command);
    if (!r.ok()) return r;
    return ReadStatus(false, nullptr, nullptr);
}

Result Driver::Download(const uint8_t* data, size_t size) {
    size_t done = 0;
    // done is captured by reference, so this relies on the producer being called with consecutive
    // chunks that add up to size, as the overload below does.
    return Download(static_cast<uint64_t>(size), [&](uint8_t* buffer, size_t n, std::string*) {
        std::memcpy(buffer, data + done, n);
        done += n;
        return true;
    });
}

Result Driver::Download(uint64_t size, const Producer& produce) {
    // The size must fit the eight hex digits of the command, e.g. 4096 is sent as
    // download:00001000.
    if (size > 0xFFFFFFFFull) {
        return Result::Error("image too large for one download (4 GiB at most)");
    }
    char command[32];
    std::snprintf(command, sizeof(command), "download:%08x", static_cast<unsigned>(size));
    Result r = Send(command);
    if (!r.ok()) return r;
    uint32_t asked = 0;
    bool gotData = false;
    r = ReadStatus(true, &asked, &gotData);
    // A FAIL reply is passed back unchanged, like an error; an OKAY without DATA is caught below.
    if (r.kind != Result::Kind::kOkay) return r;
    if (!gotData) {
        return Result::Error("the device answered the download without asking for data");
    }
    if (asked != size) {
        return Result::Error("the device asked for " + std::to_string(asked) +
                             " bytes instead of " + std::to_string(size));
    }
    size_t chunk = transport_.MaxWriteSize();
    // chunk is the smaller of the transport's write limit and size; for size 0 the buffer is empty
    // and the loop sends nothing before the final status.
    if (size < chunk) chunk = static_cast<size_t>(size);
    std::vector<uint8_t> buffer(chunk);
    for (uint64_t done = 0; done < size;) {
        size_t n = static_cast<size_t>(size - done < chunk ? size - done : chunk);
        std::string error;
        // The producer fills exactly n bytes per call, in order; if it fails, the download stops
        // with the producer's own error text.
        if (!produce(buffer.data(), n, &error)) return Result::Error(error);
        IoStatus s = transport_.Write(buffer.data(), n, &error);
        if (s != IoStatus::kOk) return Result::Error(IoMessage(s, error, "while sending data"));
        done += n;
    }
    return ReadStatus(false, nullptr, nullptr);
}

}  // namespace fastboot
