#pragma once
// Test doubles: a Transport and a ByteStream that play back a script of replies and record what
// was written. Used by the native tests and the fuzz targets.

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "carried/fastboot/transport.h"

namespace fastboot {

struct FakeRead {
    IoStatus status = IoStatus::kOk;
    std::string bytes;
};

inline FakeRead Packet(std::string bytes) {
    return {IoStatus::kOk, std::move(bytes)};
}
inline FakeRead Closed() {
    return {IoStatus::kClosed, {}};
}

class FakeTransport final : public Transport {
  public:
    explicit FakeTransport(std::vector<FakeRead> reads = {}, size_t maxWrite = 1 << 20)
        : reads_(reads.begin(), reads.end()), maxWrite_(maxWrite) {}

    void Add(FakeRead read) { reads_.push_back(std::move(read)); }

    IoStatus Write(const uint8_t* data, size_t size, std::string*) override {
        written.emplace_back(reinterpret_cast<const char*>(data), size);
        return writeStatus;
    }

    // Hands out the next scripted packet (cut to capacity); timeout once the script is over.
    IoStatus Read(uint8_t* buffer, size_t capacity, size_t* got, int timeoutMs,
                  std::string* error) override {
        *got = 0;
        lastTimeoutMs = timeoutMs;
        if (reads_.empty()) return IoStatus::kTimeout;
        FakeRead r = std::move(reads_.front());
        reads_.pop_front();
        if (r.status != IoStatus::kOk) {
            *error = "scripted failure";
            return r.status;
        }
        *got = r.bytes.size() < capacity ? r.bytes.size() : capacity;
        memcpy(buffer, r.bytes.data(), *got);
        return IoStatus::kOk;
    }

    size_t MaxWriteSize() const override { return maxWrite_; }

    std::vector<std::string> written;
    IoStatus writeStatus = IoStatus::kOk;
    int lastTimeoutMs = 0;

  private:
    std::deque<FakeRead> reads_;
    size_t maxWrite_;
};

// A byte stream whose incoming bytes arrive in the given pieces; then end of stream. Time is a
// fake clock (Clock() reads it): each piece arrives readDelayMs after it is first asked for, and
// each write takes writeDelayMs and at most writeChunk bytes. A wait longer than the caller allows
// times out, and moves the clock by what the caller allowed.
class FakeByteStream final : public ByteStream {
  public:
    explicit FakeByteStream(std::vector<std::string> pieces = {})
        : pieces_(pieces.begin(), pieces.end()) {}

    std::function<int64_t()> Clock() {
        return [this] { return nowMs; };
    }

    IoStatus WriteSome(const uint8_t* data, size_t size, size_t* sent, int timeoutMs,
                       std::string* error) override {
        *sent = 0;
        if (writeDelayMs > timeoutMs) {
            nowMs += timeoutMs;
            *error = "the peer took nothing";
            return IoStatus::kTimeout;
        }
        nowMs += writeDelayMs;
        *sent = size < writeChunk ? size : writeChunk;
        written.append(reinterpret_cast<const char*>(data), *sent);
        return IoStatus::kOk;
    }

    IoStatus ReadSome(uint8_t* buffer, size_t capacity, size_t* got, int timeoutMs,
                      std::string*) override {
        *got = 0;
        while (!pieces_.empty() && pieces_.front().empty()) {
            pieces_.pop_front();
            arrived_ = false;
        }
        if (pieces_.empty()) return endStatus;
        if (!arrived_) {
            if (readDelayMs > timeoutMs) {
                nowMs += timeoutMs;
                return IoStatus::kTimeout;
            }
            nowMs += readDelayMs;
            arrived_ = true;
        }
        std::string& piece = pieces_.front();
        *got = piece.size() < capacity ? piece.size() : capacity;
        memcpy(buffer, piece.data(), *got);
        piece.erase(0, *got);
        return IoStatus::kOk;
    }

    std::string written;
    IoStatus endStatus = IoStatus::kClosed;
    int64_t nowMs = 0;
    int readDelayMs = 0;
    int writeDelayMs = 0;
    size_t writeChunk = SIZE_MAX;

  private:
    std::deque<std::string> pieces_;
    bool arrived_ = false;  // the front piece has arrived (and was read in part)
};

}  // namespace fastboot
