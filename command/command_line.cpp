#include "command/command_line.h"

#include <algorithm>

namespace command {

std::string_view InterpreterPrefix(int osClass) {
    return osClass > 2 ? std::string_view("cmd.exe /c ") : std::string_view("command.com /c ");
}

base::ByteBuffer BuildCommandLine(const base::ByteBuffer& prefixUtf16,
                                  const base::ByteBuffer& commandUtf16) {
    base::ByteBuffer line;
    std::size_t fill =
        commandUtf16.size() < kCommandPartBytes ? kCommandPartBytes - commandUtf16.size() : 0;
    line.reserve(prefixUtf16.size() + commandUtf16.size() + fill);
    line.insert(line.end(), prefixUtf16.begin(), prefixUtf16.end());
    line.insert(line.end(), commandUtf16.begin(), commandUtf16.end());
    line.insert(line.end(), fill, 0);
    return line;
}

base::ByteBuffer TrimUtf16AtZero(const base::ByteBuffer& utf16) {
    std::size_t end = 0;
    while (end + 2 <= utf16.size() && (utf16[end] != 0 || utf16[end + 1] != 0)) end += 2;
    return base::ByteBuffer(utf16.begin(), utf16.begin() + static_cast<std::ptrdiff_t>(end));
}

std::string TextBeforeZero(const base::ByteBuffer& bytes) {
    auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return std::string(bytes.begin(), zero);
}

}  // namespace command
