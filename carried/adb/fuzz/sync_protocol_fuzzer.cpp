// Sync replies: the first byte picks what the parser waits for, the rest is parsed reply after
// reply. A parse never reads past its buffer, never consumes nothing, and DATA never exceeds
// its bound.
#include "carried/adb/core/sync_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace adb::sync;
    if (size == 0) return 0;
    const Expect expect = static_cast<Expect>(data[0] % 6);
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (;;) {
        Reply reply;
        std::size_t used = 0;
        std::string error;
        ParseResult r = Parse(rest, expect, &reply, &used, &error);
        if (r != ParseResult::kReply) {
            if (r == ParseResult::kError && error.empty()) __builtin_trap();
            break;
        }
        if (used == 0 || used > rest.size()) __builtin_trap();
        if (reply.data.size() > kMaxData) __builtin_trap();
        PrintableMessage(reply.message);
        rest.remove_prefix(used);
    }
    return 0;
}
