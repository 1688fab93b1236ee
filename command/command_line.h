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

// The interpreter's file name, the first word of its prefix: "cmd.exe" or "command.com". The
// child is started from the system's own folder under this name, never found by a search.
std::string_view InterpreterFileName(std::string_view interpreterPrefix);

// The child's environment block: the inherited one ("NAME=value" entries, each ending in a zero
// unit, the block in one more) with PATHEXT set to ".EXE", so that the bare word adb can only
// mean an adb.exe, never an adb.com, adb.bat or adb.cmd that someone left beside it.
std::u16string ChildEnvironment(std::u16string_view inherited);

// What the runner keeps of a child's output; the rest is read and dropped, so the child never
// blocks on a full pipe and a child that never stops cannot fill the utility's memory. Every
// text the device actions look for comes in the first few hundred bytes.
inline constexpr std::size_t kMaxKeptOutput = 1 << 20;

// Appends to `kept` as much of `data` as still fits under kMaxKeptOutput.
void KeepOutput(base::ByteBuffer& kept, const std::uint8_t* data, std::size_t size);

}  // namespace command
