#pragma once
// Test stand-ins for the channel seams: a byte stream fed from canned pieces, USB pipes fed
// from canned transfers, and a packet channel that plays a scripted phone.

#include <deque>
#include <string>
#include <vector>

#include "carried/adb/core/channel.h"

namespace adb::testing {

// Hands out its input in the pieces given (one piece per read at most), then reports `end`.
class FakeByteStream : public ByteStream {
  public:
    std::deque<std::string> pieces;
    ReadStatus end = ReadStatus::kClosed;
    std::string written;
    bool failWrites = false;

    ReadStatus ReadSome(std::uint8_t* buffer, std::size_t capacity, std::size_t* got, int,
                        std::string* error) override {
        while (!pieces.empty() && pieces.front().empty()) pieces.pop_front();
        if (pieces.empty()) {
            if (end == ReadStatus::kFailed) *error = "broken";
            return end;
        }
        std::string& front = pieces.front();
        std::size_t n = std::min(capacity, front.size());
        std::copy(front.begin(), front.begin() + std::ptrdiff_t(n), buffer);
        front.erase(0, n);
        *got = n;
        return ReadStatus::kOk;
    }

    bool WriteAll(const std::uint8_t* data, std::size_t size, std::string* error) override {
        if (failWrites) {
            *error = "write failed";
            return false;
        }
        written.append(reinterpret_cast<const char*>(data), size);
        return true;
    }
};

class FakeUsbPipes : public UsbPipes {
  public:
    std::size_t packetSize = 512;
    std::deque<base::ByteBuffer> transfersIn;
    std::vector<base::ByteBuffer> transfersOut;
    std::vector<std::size_t> readCapacities;
    bool nullBufferWritten = false;

    bool WriteTransfer(const std::uint8_t* data, std::size_t size, int, std::string*) override {
        if (data == nullptr) nullBufferWritten = true;
        transfersOut.emplace_back(data, data + size);
        return true;
    }
    ReadStatus ReadTransfer(std::uint8_t* buffer, std::size_t capacity, std::size_t* got, int,
                            std::string* error) override {
        readCapacities.push_back(capacity);
        if (transfersIn.empty()) return ReadStatus::kTimeout;
        base::ByteBuffer t = std::move(transfersIn.front());
        transfersIn.pop_front();
        if (t.size() > capacity) {
            *error = "overflow";
            return ReadStatus::kFailed;
        }
        std::copy(t.begin(), t.end(), buffer);
        *got = t.size();
        return ReadStatus::kOk;
    }
    std::size_t WriteMaxPacketSize() const override { return packetSize; }
    std::size_t ReadMaxPacketSize() const override { return packetSize; }

    // Queues a message as a phone sends it: header, then payload, as separate transfers.
    void QueueMessage(const Message& m) {
        base::ByteBuffer bytes = EncodeMessage(m);
        transfersIn.emplace_back(bytes.begin(), bytes.begin() + kHeaderSize);
        if (!m.payload.empty()) transfersIn.emplace_back(bytes.begin() + kHeaderSize, bytes.end());
    }
};

inline Message Msg(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                   std::string payload = "") {
    Message m;
    m.command = command;
    m.arg0 = arg0;
    m.arg1 = arg1;
    m.payload = base::BytesOf(payload);
    m.check = PayloadSum(m.payload);
    return m;
}

// A phone as a script: each step either expects what we send or says what the phone sends
// (or that it stays silent until the read times out, or drops the line).
class ScriptedChannel : public PacketChannel {
  public:
    struct Step {
        enum Kind { kExpect, kReply, kSilence, kDrop } kind;
        Message message;
    };
    std::deque<Step> script;
    std::vector<Message> sent;
    std::vector<int> readTimeouts;
    std::string mismatch;

    void Expect(const Message& m) { script.push_back({Step::kExpect, m}); }
    void Reply(const Message& m) { script.push_back({Step::kReply, m}); }
    void Silence() { script.push_back({Step::kSilence, {}}); }
    void Drop() { script.push_back({Step::kDrop, {}}); }

    bool WriteMessage(const Message& m, std::string*) override {
        sent.push_back(m);
        if (script.empty() || script.front().kind != Step::kExpect) {
            if (mismatch.empty()) mismatch = "unexpected " + CommandName(m.command);
            return true;
        }
        const Message& want = script.front().message;
        if (want.command != m.command || want.arg0 != m.arg0 || want.arg1 != m.arg1 ||
            (!want.payload.empty() && want.payload != m.payload)) {
            if (mismatch.empty()) {
                mismatch = "sent " + CommandName(m.command) + "(" + std::to_string(m.arg0) + "," +
                           std::to_string(m.arg1) + ") but expected " + CommandName(want.command) +
                           "(" + std::to_string(want.arg0) + "," + std::to_string(want.arg1) + ")";
            }
        }
        script.pop_front();
        return true;
    }

    ReadStatus ReadMessage(Message* m, std::uint32_t, int timeoutMs, std::string* error) override {
        readTimeouts.push_back(timeoutMs);
        if (script.empty()) return ReadStatus::kTimeout;
        Step step = script.front();
        if (step.kind == Step::kExpect) {
            if (mismatch.empty()) mismatch = "read while the script expects a message from us";
            return ReadStatus::kTimeout;
        }
        script.pop_front();
        if (step.kind == Step::kSilence) return ReadStatus::kTimeout;
        if (step.kind == Step::kDrop) {
            *error = "connection reset";
            return ReadStatus::kClosed;
        }
        *m = step.message;
        return ReadStatus::kOk;
    }
};

}  // namespace adb::testing
