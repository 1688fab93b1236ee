// Requests as a client sends them to our server: framing, prefixes, serials, wait-for forms.
#include "carried/adb/core/host_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string request;
    std::size_t used = 0;
    // Frames are taken one after another from the front of the input; the first status other than
    // kOk ends the loop, and whatever is left over is then parsed unframed below.
    while (adb::TakeRequestFrame(input, &request, &used) == adb::FrameStatus::kOk) {
        // A frame that was taken must consume at least five bytes and no more than remain, or the
        // fuzzer stops with a trap.
        if (used > input.size() || used < 5) __builtin_trap();
        input.remove_prefix(used);
        adb::HostRequest host;
        bool malformed = false;
        if (adb::ParseHostRequest(request, &host, &malformed)) {
            adb::WaitFor wait;
            // The wait-for form is parsed only from a service that ParseHostRequest accepted.
            adb::ParseWaitFor(host.service, &wait);
        }
    }
    // The leftover bytes, which did not form a complete frame, also go straight to
    // ParseHostRequest.
    adb::HostRequest host;
    bool malformed = false;
    adb::ParseHostRequest(input, &host, &malformed);
    return 0;
}
