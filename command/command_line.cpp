/*
 * Helpers for running a console command that touch no system state: they pick the interpreter
 * prefix, build the zero-padded UTF-16 command line, cut buffers at the first zero unit or byte,
 * and rebuild the environment block with PATHEXT forced to ".EXE". Each function stands alone,
 * with no shared state and no call order.
 */
#include "command/command_line.h"

#include <algorithm>

namespace command {

std::string_view InterpreterPrefix(int osClass) {
    // Class 3 and any higher value get cmd.exe; 0, 1 and 2 get command.com.
    return osClass > 2 ? std::string_view("cmd.exe /c ") : std::string_view("command.com /c ");
}

base::ByteBuffer BuildCommandLine(const base::ByteBuffer& prefixUtf16,
                                  const base::ByteBuffer& commandUtf16) {
    base::ByteBuffer line;
    // For example, "adb get-state" with its terminator is 28 bytes, so fill is 492 and the command
    // part is 520; a part of 520 bytes or more gets no fill, and the comparison keeps the
    // subtraction from wrapping.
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

std::string_view InterpreterFileName(std::string_view interpreterPrefix) {
    // With no space, find gives npos and the whole prefix is returned.
    return interpreterPrefix.substr(0, interpreterPrefix.find(' '));
}

std::u16string ChildEnvironment(std::u16string_view inherited) {
    static constexpr std::u16string_view kName = u"PATHEXT=";
    std::u16string block;
    block.reserve(inherited.size() + 16);
    std::size_t start = 0;
    // Stops at the empty entry that closes the block, or at the end of a view that lacks it.
    while (start < inherited.size() && inherited[start] != 0) {
        std::size_t end = inherited.find(char16_t(0), start);
        if (end == inherited.npos) end = inherited.size();
        std::u16string_view entry = inherited.substr(start, end - start);
        // Names compare without regard to ASCII case, as Windows compares them.
        bool isPathExt =
            entry.size() >= kName.size() &&
            std::equal(kName.begin(), kName.end(), entry.begin(), [](char16_t a, char16_t b) {
                // Only the entry's unit is upcased, since kName is already upper case; its '='
                // keeps names such as PATHEXTRA from matching.
                if (b >= u'a' && b <= u'z') b = char16_t(b - u'a' + u'A');
                return a == b;
            });
        if (!isPathExt) {
            block.append(entry);
            block.push_back(0);
        }
        start = end + 1;
    }
    block.append(u"PATHEXT=.EXE");
    block.push_back(0);
    block.push_back(0);
    return block;
}

void KeepOutput(base::ByteBuffer& kept, const std::uint8_t* data, std::size_t size) {
    // Once kept is full, room is 0 and the data is dropped.
    std::size_t room = kept.size() < kMaxKeptOutput ? kMaxKeptOutput - kept.size() : 0;
    kept.insert(kept.end(), data, data + std::min(size, room));
}

}  // namespace command
