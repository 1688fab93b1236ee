#pragma once
// Environment variables at the Win32 boundary, whatever their length (up to the system's 32767
// units). An unset variable and an empty one both read as empty.

#include <windows.h>

#include <string>

#include "base/win32/wide_win32.h"

namespace base {

inline std::wstring EnvironmentWide(const wchar_t* name) {
    std::wstring value(256, L'\0');
    while (true) {
        DWORD n = ::GetEnvironmentVariableW(name, value.data(), DWORD(value.size()));
        if (n == 0) return {};
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        if (n > 32767) return {};
        value.resize(n);  // n counts the terminator: the next call fits
    }
}

inline std::string EnvironmentUtf8(const wchar_t* name) {
    return Narrow(EnvironmentWide(name));
}

}  // namespace base
