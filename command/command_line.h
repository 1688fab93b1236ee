#pragma once
// The pure parts of running a console command: the interpreter's command line
// built from UTF-16 pieces, and the cuts at the first zero unit or byte.
// Nothing here touches the system, so it is tested natively.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"

namespace command {

// Bytes given to the command part (command with terminator, then zero fill).
inline constexpr std::size_t kCommandPartBytes = 520;

// The interpreter that runs a command on a Windows of the given class:
// "cmd.exe /c " on the NT family (3), "command.com /c " on any other.
std::string_view InterpreterPrefix(int osClass);

// The command line that process creation receives: the prefix (UTF-16,
// without terminator), then the command (UTF-16, with terminator), then zero
// bytes up to kCommandPartBytes for the command part when it is shorter.
base::ByteBuffer BuildCommandLine(const base::ByteBuffer& prefixUtf16,
                                  const base::ByteBuffer& commandUtf16);

// The whole 16-bit units before the first zero unit; empty when the buffer
// starts with a zero unit or holds fewer than two bytes.
base::ByteBuffer TrimUtf16AtZero(const base::ByteBuffer& utf16);

// The bytes before the first zero byte, as a text.
std::string TextBeforeZero(const base::ByteBuffer& bytes);

}  // namespace command
