/*
 * Reads the client's side of the server protocol. TakeRequestFrame cuts one length-prefixed
 * request from the front of a byte buffer, ParseHostRequest sorts a request into a target and a
 * service, SplitSerial finds where a serial that may hold colons ends, and ParseWaitFor checks a
 * wait-for service. The functions share no state. ParseHostRequest and ParseWaitFor write their
 * output only when they succeed.
 */
#include "carried/adb/core/host_request.h"

#include "carried/adb/core/server_client.h"

namespace adb {
namespace {

// Empty counts as not digits, so a missing port or id fails.
bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// The caller runs it again as bytes arrive until it stops returning kNeedMore. For
// "000chost:versionEXTRA" the length is 12, 16 bytes are consumed and "EXTRA" stays in the buffer.
FrameStatus TakeRequestFrame(std::string_view buffer, std::string* request, std::size_t* consumed) {
    if (buffer.size() < 4) {
        // Refuse what can never become a length as soon as it arrives.
        for (char c : buffer) {
            // Every byte that has come so far must be a hex digit, so "g" is refused at once
            // instead of waiting for three more bytes.
            bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex) return FrameStatus::kBad;
        }
        return FrameStatus::kNeedMore;
    }
    int length = ParseHexLength(buffer.data());
    // "0000" gives zero here and is refused; so is any result below one.
    if (length <= 0) return FrameStatus::kBad;
    // Nothing is consumed until the whole body is in the buffer.
    if (buffer.size() < 4 + std::size_t(length)) return FrameStatus::kNeedMore;
    *request = std::string(buffer.substr(4, std::size_t(length)));
    *consumed = 4 + std::size_t(length);
    return FrameStatus::kOk;
}

bool SplitSerial(std::string_view text, std::string* serial, std::string_view* rest) {
    std::size_t start = 0;
    // tcp: and udp: in front of an address are part of what the user typed, not of the serial.
    for (std::string_view scheme : {"tcp:", "udp:"}) {
        if (StartsWith(text, scheme)) start = scheme.size();
    }
    std::size_t end;
    std::string_view body = text.substr(start);
    // For "[::1]:5555:get-state", end starts just past ']'. Without a closing bracket the text is
    // refused.
    if (StartsWith(body, "[")) {
        std::size_t close = body.find(']');
        if (close == body.npos) return false;
        end = start + close + 1;
        // [v6]:PORT
        std::size_t colon = text.find(':', end);
        // A run of digits between the colon after ']' and a next colon is the port, so the serial
        // is "[::1]:5555"; otherwise it ends at ']'.
        if (colon == end) {
            std::size_t next = text.find(':', colon + 1);
            if (next != text.npos && AllDigits(text.substr(colon + 1, next - colon - 1))) {
                end = next;
            }
        }
    } else {
        std::size_t colon = text.find(':', start);
        if (colon == text.npos) return false;
        end = colon;
        std::string_view head = text.substr(start, colon - start);
        // For "usb:1-2:get-state" the serial runs to the second colon whatever lies between; with
        // no second colon, end is npos and the text is refused.
        if (head == "usb" || head == "product" || head == "model" || head == "device") {
            // usb:1-2, product:NAME, ...: the word and its value
            end = text.find(':', colon + 1);
        } else {
            // HOST:PORT: a port of digits followed by the colon before the service
            std::size_t next = text.find(':', colon + 1);
            if (next != text.npos && AllDigits(text.substr(colon + 1, next - colon - 1))) {
                end = next;
            }
        }
        if (end == text.npos) return false;
    }
    // The serial must be followed by a colon; the service after it may be empty.
    if (end >= text.size() || text[end] != ':') return false;
    *serial = std::string(text.substr(start, end - start));
    *rest = text.substr(end + 1);
    // "::x" (after the prefix) fails here, though *serial has already been written.
    return !serial->empty();
}

bool ParseHostRequest(std::string_view text, HostRequest* out, bool* malformed) {
    *malformed = false;
    HostRequest r;
    // "host:" cannot match the longer prefixes because of its colon; text such as "hostile:x"
    // matches none and is not malformed.
    if (StartsWith(text, "host:")) {
        r.service = std::string(text.substr(5));
    } else if (StartsWith(text, "host-usb:")) {
        r.target.kind = Target::Kind::kUsb;
        r.service = std::string(text.substr(9));
    } else if (StartsWith(text, "host-local:")) {
        r.target.kind = Target::Kind::kLocal;
        r.service = std::string(text.substr(11));
    } else if (StartsWith(text, "host-serial:")) {
        r.target.kind = Target::Kind::kSerial;
        std::string_view rest;
        if (!SplitSerial(text.substr(12), &r.target.serial, &rest)) {
            *malformed = true;
            return false;
        }
        r.service = std::string(rest);
    } else if (StartsWith(text, "host-transport-id:")) {
        r.target.kind = Target::Kind::kId;
        std::string_view body = text.substr(18);
        std::size_t colon = body.find(':');
        std::string_view digits = body.substr(0, colon);
        // No colon ("12"), a non-digit id or more than 18 digits is malformed; 18 digits stay
        // below 10^18, which fits 64 bits.
        if (colon == body.npos || !AllDigits(digits) || digits.size() > 18) {
            *malformed = true;
            return false;
        }
        // Decimal accumulation: "17" gives 1 * 10 + 7.
        for (char c : digits) r.target.id = r.target.id * 10 + std::uint64_t(c - '0');
        r.service = std::string(body.substr(colon + 1));
    } else {
        return false;
    }
    *out = std::move(r);
    return true;
}

// "wait-for-any-recovery-sideload" gives kAny with states {recovery, sideload}. An unknown state,
// or an empty one from a trailing dash, fails the whole service.
bool ParseWaitFor(std::string_view service, WaitFor* out) {
    if (!StartsWith(service, "wait-for-")) return false;
    std::string_view rest = service.substr(9);  // TYPE-STATE[-STATE...]
    // "wait-for-any" has no dash after the type and is refused.
    std::size_t dash = rest.find('-');
    if (dash == rest.npos) return false;
    std::string_view type = rest.substr(0, dash);
    WaitFor w;
    if (type == "any") {
        w.kind = Target::Kind::kAny;
    } else if (type == "usb") {
        w.kind = Target::Kind::kUsb;
    } else if (type == "local") {
        w.kind = Target::Kind::kLocal;
    } else {
        return false;
    }
    std::string_view states = rest.substr(dash + 1);
    while (true) {
        std::size_t next = states.find('-');
        std::string_view s = states.substr(0, next);
        if (s != "device" && s != "recovery" && s != "rescue" && s != "sideload" &&
            s != "bootloader" && s != "any" && s != "disconnect") {
            return false;
        }
        w.states.emplace_back(s);
        if (next == states.npos) break;
        states.remove_prefix(next + 1);
    }
    *out = std::move(w);
    return true;
}

}  // namespace adb
