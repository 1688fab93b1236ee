#include "carried/adb/core/channel.h"

#include <algorithm>
#include <chrono>

namespace adb {
namespace {

constexpr int kUsbWriteTimeoutMs = 5000;
constexpr int kPayloadGraceMs = 1000;

using Clock = std::chrono::steady_clock;

// What is left of timeoutMs since `start`; 0 once it is spent.
int MsLeft(Clock::time_point start, int timeoutMs) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return int(std::max<long long>(timeoutMs - spent.count(), 0));
}

}  // namespace

bool StreamPacketChannel::WriteMessage(const Message& message, std::string* error) {
    base::ByteBuffer bytes = EncodeMessage(message);
    return WriteAll(stream_, bytes.data(), bytes.size(), kSocketWriteWaitMs, error) ==
           IoStatus::kOk;
}

IoStatus StreamPacketChannel::ReadMessage(Message* message, std::uint32_t maxPayload, int timeoutMs,
                                          std::string* error) {
    Clock::time_point start = Clock::now();
    std::uint8_t raw[kHeaderSize];
    IoStatus status = ReadExact(stream_, raw, kHeaderSize, timeoutMs, error);
    if (status != IoStatus::kOk) return status;
    Header header;
    if (!DecodeHeader(raw, maxPayload, &header, error)) return IoStatus::kFailed;
    Message m;
    m.command = header.command;
    m.arg0 = header.arg0;
    m.arg1 = header.arg1;
    m.check = header.check;
    m.payload.resize(header.length);
    if (header.length > 0) {
        // The whole message within timeoutMs; a payload always gets a moment, though, since it
        // follows its header at once.
        int left = std::max(MsLeft(start, timeoutMs), std::min(timeoutMs, kPayloadGraceMs));
        status = ReadExact(stream_, m.payload.data(), header.length, left, error);
        if (status != IoStatus::kOk) {
            // A header without its payload is a dropped connection, not a quiet phone.
            if (status == IoStatus::kTimeout)
                *error = "the phone stopped in the middle of a message";
            return status == IoStatus::kTimeout ? IoStatus::kFailed : status;
        }
    }
    *message = std::move(m);
    return IoStatus::kOk;
}

// One transfer, closed by a zero-length packet when it fills whole packets: the phone's read
// would otherwise go on into the next transfer. The empty transfer points at the data too,
// since a USB stack need not accept a null buffer even for zero bytes.
bool UsbPacketChannel::WriteTransfer(const std::uint8_t* data, std::size_t size,
                                     std::string* error) {
    if (!pipes_.WriteTransfer(data, size, kUsbWriteTimeoutMs, error)) return false;
    std::size_t packet = pipes_.WriteMaxPacketSize();
    if (packet != 0 && size % packet == 0) {
        return pipes_.WriteTransfer(data, 0, kUsbWriteTimeoutMs, error);
    }
    return true;
}

bool UsbPacketChannel::WriteMessage(const Message& message, std::string* error) {
    std::uint8_t header[kHeaderSize];
    EncodeHeader(message, header);
    if (!WriteTransfer(header, kHeaderSize, error)) return false;
    if (message.payload.empty()) return true;
    return WriteTransfer(message.payload.data(), message.payload.size(), error);
}

IoStatus UsbPacketChannel::ReadMessage(Message* message, std::uint32_t maxPayload, int timeoutMs,
                                       std::string* error) {
    Clock::time_point start = Clock::now();
    std::size_t packet = std::max<std::size_t>(pipes_.ReadMaxPacketSize(), kHeaderSize);
    base::ByteBuffer buffer(packet);
    std::size_t got = 0;
    // Zero-length transfers carry nothing; skip them, within the same bound.
    bool first = true;
    do {
        int left = first ? timeoutMs : MsLeft(start, timeoutMs);
        if (!first && left <= 0) return IoStatus::kTimeout;
        first = false;
        IoStatus status = pipes_.ReadTransfer(buffer.data(), buffer.size(), &got, left, error);
        if (status != IoStatus::kOk) return status;
    } while (got == 0);
    if (got != kHeaderSize) {
        *error = "USB transfer of " + std::to_string(got) + " bytes where a message header belongs";
        return IoStatus::kFailed;
    }
    Header header;
    if (!DecodeHeader(buffer.data(), maxPayload, &header, error)) return IoStatus::kFailed;
    Message m;
    m.command = header.command;
    m.arg0 = header.arg0;
    m.arg1 = header.arg1;
    m.check = header.check;
    if (header.length > 0) {
        // Read into a buffer rounded up to whole packets, so a transfer never overflows it.
        std::size_t rounded = (header.length + packet - 1) / packet * packet;
        base::ByteBuffer payload(rounded);
        std::size_t done = 0;
        // One bound for the whole payload, however the phone cuts it into transfers.
        Clock::time_point payloadStart = Clock::now();
        int payloadMs = std::max(MsLeft(start, timeoutMs), std::min(timeoutMs, kPayloadGraceMs));
        while (done < header.length) {
            int left = MsLeft(payloadStart, payloadMs);
            IoStatus status = left <= 0 ? IoStatus::kTimeout
                                        : pipes_.ReadTransfer(payload.data() + done, rounded - done,
                                                              &got, left, error);
            if (status != IoStatus::kOk) {
                if (status == IoStatus::kTimeout) {
                    *error = "the phone stopped in the middle of a message";
                    return IoStatus::kFailed;
                }
                return status;
            }
            done += got;
        }
        if (done != header.length) {
            *error = "USB payload of " + std::to_string(done) + " bytes where " +
                     std::to_string(header.length) + " were announced";
            return IoStatus::kFailed;
        }
        payload.resize(header.length);
        m.payload = std::move(payload);
    }
    *message = std::move(m);
    return IoStatus::kOk;
}

}  // namespace adb
