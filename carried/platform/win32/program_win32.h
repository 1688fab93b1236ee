#pragma once
// Where the running program lives.

#include <string>

namespace platform::win32 {

// The full path of the running .exe; empty when Windows cannot say.
std::wstring ProgramPath();

// Its folder, with a trailing backslash; empty when unknown.
std::wstring ProgramFolder();

}  // namespace platform::win32
