/*
 * Finds the running executable's path with GetModuleFileNameW, growing the buffer until the name
 * fits, and cuts its folder from that path.
 */
#include "carried/platform/win32/program_win32.h"

#include <windows.h>

namespace platform::win32 {

std::wstring ProgramPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return L"";
        // n equal to the buffer size means the name was truncated: sizes go 260, 520, 1040 and so
        // on, giving up once 32768 is reached.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        if (path.size() >= 32768) return L"";
        path.resize(path.size() * 2);
    }
}

std::wstring ProgramFolder() {
    std::wstring path = ProgramPath();
    std::size_t slash = path.find_last_of(L"\\/");
    // Keeps the trailing separator, e.g. C:\tools\fastboot.exe gives C:\tools\, so callers append
    // a file name directly.
    return slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
}

}  // namespace platform::win32
