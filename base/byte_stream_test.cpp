/*
 * Drives WriteAll and ReadExact through a scripted fake stream that moves a few bytes a call, to
 * show partial transfers, status passing and the shared read deadline.
 */
#include "base/byte_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

namespace base {
namespace {

// Takes at most `take` bytes a call; the scripted statuses come first, one a call.
class FakeStream : public ByteStream {
  public:
    // Bytes moved per call at most; 3 forces many partial reads and writes.
    std::size_t take = 3;
    std::deque<IoStatus> writeScript;
    std::string written;
    std::string toRead;
    int readDelayMs = 0;

    IoStatus ReadSome(std::uint8_t* buffer, std::size_t capacity, std::size_t* got, int timeoutMs,
                      std::string*) override {
        // A delay longer than the allowed wait is reported as kTimeout without sleeping, as a
        // bounded wait would be.
        if (readDelayMs > timeoutMs) return IoStatus::kTimeout;
        std::this_thread::sleep_for(std::chrono::milliseconds(readDelayMs));
        if (toRead.empty()) return IoStatus::kClosed;
        *got = std::min({capacity, take, toRead.size()});
        std::copy(toRead.begin(), toRead.begin() + std::ptrdiff_t(*got), buffer);
        toRead.erase(0, *got);
        return IoStatus::kOk;
    }

    IoStatus WriteSome(const std::uint8_t* data, std::size_t size, std::size_t* sent, int,
                       std::string* error) override {
        if (!writeScript.empty()) {
            IoStatus s = writeScript.front();
            writeScript.pop_front();
            if (s != IoStatus::kOk) {
                *error = "scripted";
                return s;
            }
            *sent = 0;  // a broken stream: success without progress
            return s;
        }
        *sent = std::min(size, take);
        written.append(reinterpret_cast<const char*>(data), *sent);
        return IoStatus::kOk;
    }
};

const std::uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Twenty bytes at three a call take seven writes, the last one of two bytes.
TEST(ByteStreamTest, WriteAllSendsEveryByteInOrderThroughPartialWrites) {
    FakeStream s;
    std::string data = "0123456789abcdefghij";
    std::string error;
    EXPECT_EQ(WriteAll(s, Bytes(data), data.size(), 100, &error), IoStatus::kOk);
    EXPECT_EQ(s.written, data);
    // A size of zero writes nothing and still returns kOk.
    EXPECT_EQ(WriteAll(s, Bytes(data), 0, 100, &error), IoStatus::kOk);
    EXPECT_EQ(s.written, data);
}

TEST(ByteStreamTest, WriteAllStopsAtTheFirstFailureAndNeverSpinsOnNoProgress) {
    for (IoStatus failure : {IoStatus::kTimeout, IoStatus::kClosed, IoStatus::kFailed}) {
        FakeStream s;
        s.writeScript = {failure};
        std::string error;
        EXPECT_EQ(WriteAll(s, Bytes("abc"), 3, 100, &error), failure);
        EXPECT_EQ(error, "scripted");
    }
    FakeStream stuck;
    // The scripted kOk makes the first WriteSome succeed with zero bytes sent, which WriteAll must
    // report as kFailed rather than retry.
    stuck.writeScript = {IoStatus::kOk};
    std::string error;
    EXPECT_EQ(WriteAll(stuck, Bytes("abc"), 3, 100, &error), IoStatus::kFailed);
}

TEST(ByteStreamTest, ReadExactGathersPiecesAndKeepsOneBoundForAll) {
    FakeStream s;
    s.toRead = "0123456789";
    std::string got(10, '\0');
    std::string error;
    EXPECT_EQ(ReadExact(s, reinterpret_cast<std::uint8_t*>(got.data()), 10, 1000, &error),
              IoStatus::kOk);
    EXPECT_EQ(got, "0123456789");

    // The end of the stream part way is reported as such.
    s.toRead = "01";
    // The first read takes both bytes; the next finds the fake empty and returns kClosed, which
    // ReadExact passes on.
    EXPECT_EQ(ReadExact(s, reinterpret_cast<std::uint8_t*>(got.data()), 10, 1000, &error),
              IoStatus::kClosed);

    // A peer that sends a little now and then does not keep the read going.
    s.toRead = std::string(1000, 'x');
    // Each read sleeps 20 ms and gives 3 bytes, so 1000 bytes would need 334 reads; the 100 ms
    // budget runs out after about five.
    s.readDelayMs = 20;
    auto start = std::chrono::steady_clock::now();
    std::string big(1000, '\0');
    EXPECT_EQ(ReadExact(s, reinterpret_cast<std::uint8_t*>(big.data()), big.size(), 100, &error),
              IoStatus::kTimeout);
    // With a fresh 100 ms for every read, 334 reads of 20 ms would take about 6.7 seconds, well
    // past this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace base
