// Shell protocol streams, fed in pieces sized by the first input byte.
#include <algorithm>

#include "carried/adb/core/shell_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t piece = data[0] + 1;
    std::size_t total = 0;
    adb::ShellDecoder decoder(
        [&](adb::ShellPacketId, const std::uint8_t*, std::size_t n) { total += n; });
    for (std::size_t i = 1; i < size; i += piece) decoder.Feed(data + i, std::min(piece, size - i));
    if (total > size) __builtin_trap();  // never more output than input
    return 0;
}
