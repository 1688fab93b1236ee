#pragma once
// The console as a terminal for an interactive `adb shell`, and standard input as bytes for
// one that reads a file or pipe.

#include <windows.h>

#include <memory>

#include "carried/adb/core/command_line.h"

namespace adb::win32 {

bool StdinIsConsole();
// ReadFile on standard input; kClosed at its end (or when there is none).
IoStatus ReadStdin(std::uint8_t* buffer, std::size_t capacity, std::size_t* got);
// The console set up as a terminal (raw keys, VT input where the console has it, VT output,
// Ctrl+C as a key); nullptr when standard input is not a console.
std::unique_ptr<Terminal> OpenConsoleTerminal();

}  // namespace adb::win32
