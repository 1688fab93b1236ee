#pragma once
// The server side of the smart-socket protocol: framing of a client's request (4 hex digits of
// length, then the text) and the reading of a host request's target prefix and service.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace adb {

// 4 hex digits cannot announce more; a zero length is no request at all.
inline constexpr std::size_t kMaxHostRequest = 0xFFFF;

enum class FrameStatus { kNeedMore, kOk, kBad };

// Takes one request from the front of `buffer`. kOk sets *request and *consumed (4 + length);
// kBad for a zero length or digits that are not hex: such a client gets its socket closed.
FrameStatus TakeRequestFrame(std::string_view buffer, std::string* request, std::size_t* consumed);

// Which phone a request is for.
struct Target {
    enum class Kind { kAny, kUsb, kLocal, kSerial, kId } kind = Kind::kAny;
    std::string serial;
    std::uint64_t id = 0;
};

struct HostRequest {
    Target target;
    // What follows the prefix: "version", "get-state", "transport:SERIAL", ...
    std::string service;
};

// Splits "host:...", "host-usb:...", "host-local:...", "host-serial:SERIAL:...",
// "host-transport-id:N:..."; false when the text is not a host request (a device service) or
// the prefix is malformed (then *malformed is set).
bool ParseHostRequest(std::string_view text, HostRequest* out, bool* malformed);

// The serial at the front of `text` (which may hold colons: "HOST:PORT", "[v6]:PORT",
// "usb:1-2", "tcp:HOST:PORT"), and the rest after the colon that ends it.
bool SplitSerial(std::string_view text, std::string* serial, std::string_view* rest);

// "wait-for-TYPE-STATE[-STATE...]": type any/usb/local; states device, recovery, rescue,
// sideload, bootloader, any, disconnect.
struct WaitFor {
    Target::Kind kind = Target::Kind::kAny;
    std::vector<std::string> states;
};
bool ParseWaitFor(std::string_view service, WaitFor* out);

}  // namespace adb
