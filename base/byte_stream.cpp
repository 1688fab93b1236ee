/*
 * Loops over ByteStream's partial reads and writes until a whole buffer has moved, passing the
 * first status that is not kOk back unchanged. The error pointer is written on failure, so callers
 * must pass a real string.
 */
#include "base/byte_stream.h"

#include <algorithm>
#include <chrono>

namespace base {

IoStatus WriteAll(ByteStream& stream, const std::uint8_t* data, std::size_t size, int waitMs,
                  std::string* error) {
    while (size > 0) {
        std::size_t sent = 0;
        IoStatus status = stream.WriteSome(data, size, &sent, waitMs, error);
        if (status != IoStatus::kOk) return status;
        // A success that moves no bytes would loop forever, and one that reports more than was
        // asked would run past the buffer; both are turned into kFailed.
        if (sent == 0 || sent > size) {
            *error = "sending failed";
            return IoStatus::kFailed;
        }
        data += sent;
        size -= sent;
    }
    return IoStatus::kOk;
}

IoStatus ReadExact(ByteStream& stream, std::uint8_t* buffer, std::size_t size, int timeoutMs,
                   std::string* error) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point start = Clock::now();
    std::size_t done = 0;
    while (done < size) {
        // The first read gets all of timeoutMs, later ones only what is left: with 100 ms and 70
        // spent, the next read may wait 30.
        int left = timeoutMs;
        if (done > 0) {
            auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            // Clamped at zero, so an overrun deadline ends the read as kTimeout instead of passing
            // a negative wait.
            left = int(std::max<long long>(timeoutMs - spent.count(), 0));
            if (left <= 0) return IoStatus::kTimeout;
        }
        std::size_t got = 0;
        IoStatus status = stream.ReadSome(buffer + done, size - done, &got, left, error);
        if (status != IoStatus::kOk) return status;
        if (got == 0 || got > size - done) {
            *error = "receiving failed";
            return IoStatus::kFailed;
        }
        done += got;
    }
    return IoStatus::kOk;
}

}  // namespace base
