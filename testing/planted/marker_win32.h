#pragma once
// Leaves "<own file name>.<what>" beside the module `self` (an exe or a DLL).

#include <windows.h>

inline void LeaveMarker(HMODULE self, const wchar_t* what) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    if (n == 0 || n + 16 >= MAX_PATH) return;
    lstrcatW(path, L".");
    lstrcatW(path, what);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}
