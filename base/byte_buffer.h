#pragma once
// An owned byte sequence with an explicit length; it may hold zero bytes.
// An empty buffer stands for "nothing" as well: callers never tell the two apart.

#include <cstdint>
#include <string_view>
#include <vector>

namespace base {

using ByteBuffer = std::vector<std::uint8_t>;

inline ByteBuffer BytesOf(std::string_view text) {
    return ByteBuffer(text.begin(), text.end());
}

inline std::string_view AsText(const ByteBuffer& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace base
