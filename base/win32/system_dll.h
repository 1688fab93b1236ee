#pragma once
// Where our programs and libraries load DLLs from. Every one of them may run with administrator
// rights from a folder anybody could write to (Downloads): no DLL may ever be taken from there,
// nor from the current directory or PATH.
//   RestrictDllSearch()      first call of every program: later loads by bare name look in
//                            System32 only
//   LoadSystemLibrary(name)  a Windows DLL that is not one of the KnownDLLs, from System32 alone
//   ResolveFunction(module, name, &fn)
//                            a function of a loaded DLL into a typed pointer; false when missing
// Our own DLLs are loaded by full path, by their callers.

#include <windows.h>

#include <string>

namespace base {

// The folder GetSystemDirectoryW names, without a trailing separator; empty when it cannot be had.
inline std::wstring SystemDirectory() {
    wchar_t buffer[MAX_PATH + 1];
    UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return {};
    std::wstring folder(buffer, n);
    if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    return folder;
}

inline void RestrictDllSearch() {
    // Windows 8 and later, and Windows 7 with KB2533623, have the call; found by name so that the
    // program still starts on a Windows 7 without it. There, SetDllDirectoryW(L"") at least takes
    // the current directory out of the search.
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    auto set = kernel ? reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(
                            ::GetProcAddress(kernel, "SetDefaultDllDirectories")))
                      : nullptr;
    if (!set || !set(LOAD_LIBRARY_SEARCH_SYSTEM32)) ::SetDllDirectoryW(L"");
}

// `name` is a bare file name such as L"bcrypt.dll". Kept loaded for the life of the process by
// callers that never free it.
inline HMODULE LoadSystemLibrary(const wchar_t* name) {
    HMODULE module = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module || ::GetLastError() != ERROR_INVALID_PARAMETER) return module;
    // A Windows 7 without the search flags: the full path in System32, never the bare name.
    std::wstring folder = SystemDirectory();
    if (folder.empty()) return nullptr;
    return ::LoadLibraryExW((folder + L"\\" + name).c_str(), nullptr, 0);
}

template <typename Fn>
bool ResolveFunction(HMODULE module, const char* name, Fn* fn) {
    *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    return *fn != nullptr;
}

}  // namespace base
