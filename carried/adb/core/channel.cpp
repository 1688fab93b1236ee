#include "carried/adb/core/channel.h"

#include <algorithm>

namespace adb {
namespace {

constexpr int kUsbWriteTimeoutMs = 5000;

}  // namespace

ReadStatus ReadExact(ByteStream& stream, std::uint8_t* buffer, std::size_t size, int timeoutMs,
                     std::string* error) {
    std::size_t done = 0;
    while (done < size) {
        std::size_t got = 0;
        ReadStatus status = stream.ReadSome(buffer + done, size - done, &got, timeoutMs, error);
        if (status != ReadStatus::kOk) return status;
        done += got;
    }
    return ReadStatus::kOk;
}

bool StreamPacketChannel::WriteMessage(const Message& message, std::string* error) {
    base::ByteBuffer bytes = EncodeMessage(message);
    return stream_.WriteAll(bytes.data(), bytes.size(), error);
}

ReadStatus StreamPacketChannel::ReadMessage(Message* message, std::uint32_t maxPayload,
                                            int timeoutMs, std::string* error) {
    std::uint8_t raw[kHeaderSize];
    ReadStatus status = ReadExact(stream_, raw, kHeaderSize, timeoutMs, error);
    if (status != ReadStatus::kOk) return status;
    Header header;
    if (!DecodeHeader(raw, maxPayload, &header, error)) return ReadStatus::kFailed;
    Message m;
    m.command = header.command;
    m.arg0 = header.arg0;
    m.arg1 = header.arg1;
    m.check = header.check;
    m.payload.resize(header.length);
    if (header.length > 0) {
        status = ReadExact(stream_, m.payload.data(), header.length, timeoutMs, error);
        if (status != ReadStatus::kOk) {
            // A header without its payload is a dropped connection, not a quiet phone.
            if (status == ReadStatus::kTimeout)
                *error = "the phone stopped in the middle of a message";
            return status == ReadStatus::kTimeout ? ReadStatus::kFailed : status;
        }
    }
    *message = std::move(m);
    return ReadStatus::kOk;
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

ReadStatus UsbPacketChannel::ReadMessage(Message* message, std::uint32_t maxPayload, int timeoutMs,
                                         std::string* error) {
    std::size_t packet = std::max<std::size_t>(pipes_.ReadMaxPacketSize(), kHeaderSize);
    base::ByteBuffer buffer(packet);
    std::size_t got = 0;
    // Zero-length transfers carry nothing; skip them.
    do {
        ReadStatus status =
            pipes_.ReadTransfer(buffer.data(), buffer.size(), &got, timeoutMs, error);
        if (status != ReadStatus::kOk) return status;
    } while (got == 0);
    if (got != kHeaderSize) {
        *error = "USB transfer of " + std::to_string(got) + " bytes where a message header belongs";
        return ReadStatus::kFailed;
    }
    Header header;
    if (!DecodeHeader(buffer.data(), maxPayload, &header, error)) return ReadStatus::kFailed;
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
        while (done < header.length) {
            ReadStatus status =
                pipes_.ReadTransfer(payload.data() + done, rounded - done, &got, timeoutMs, error);
            if (status != ReadStatus::kOk) {
                if (status == ReadStatus::kTimeout) {
                    *error = "the phone stopped in the middle of a message";
                    return ReadStatus::kFailed;
                }
                return status;
            }
            done += got;
        }
        if (done != header.length) {
            *error = "USB payload of " + std::to_string(done) + " bytes where " +
                     std::to_string(header.length) + " were announced";
            return ReadStatus::kFailed;
        }
        payload.resize(header.length);
        m.payload = std::move(payload);
    }
    *message = std::move(m);
    return ReadStatus::kOk;
}

}  // namespace adb
