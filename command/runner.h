#pragma once
// Runs one command line through the command interpreter as a hidden child
// and hands back everything it printed on standard output and standard error.
// Texts are zero-terminated code page 936 byte strings; every conversion to
// UTF-16 uses code page 936 whatever the system's ANSI code page is.

#include <string>
#include <string_view>

#include "base/byte_buffer.h"

namespace command {

inline constexpr unsigned kTextCodePage = 936;

// Runs the command and returns what the child printed, up to its first zero
// byte; the empty text when nothing came or nothing started.
std::string RunConsoleCommand(std::string_view command);

// Starts the interpreter with the command (UTF-16 with terminator) and
// returns the captured bytes followed by one zero byte, or an empty buffer.
base::ByteBuffer CaptureCommandOutput(const base::ByteBuffer& commandUtf16);

// The same with the interpreter prefix (a text such as "cmd.exe /c ") given
// by the caller; the tests use it to make the interpreter fail to start.
base::ByteBuffer CaptureCommandOutputWith(std::string_view interpreterPrefix,
                                          const base::ByteBuffer& commandUtf16);

// The text in UTF-16 from code page 936, with terminator unless
// withoutTerminator; an empty text gives an empty buffer.
base::ByteBuffer TextToUtf16(std::string_view text, bool withoutTerminator);

// Multibyte text (up to its first zero byte) in UTF-16 with terminator, or an
// empty buffer when it is empty or cannot be converted.
base::ByteBuffer MultiByteToUtf16(const base::ByteBuffer& text, unsigned codePage);

// 1 Win32s, 2 Windows 9x, 3 NT family, 0 anything else.
int OsClass();

}  // namespace command
