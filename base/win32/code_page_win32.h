#pragma once
// UTF-16 to the bytes of a Windows code page, for the few exports whose contract is the ANSI
// code page. Everything else converts to UTF-8 with base::Narrow (wide_win32.h).

#include <windows.h>

#include <string>
#include <string_view>

namespace base {

// Characters the code page lacks become its default character; empty when the text cannot be
// converted at all.
inline std::string NarrowToCodePage(std::wstring_view wide, unsigned codePage) {
    if (wide.empty()) return {};
    int n = ::WideCharToMultiByte(codePage, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr,
                                  nullptr);
    if (n <= 0) return {};
    std::string out(std::size_t(n), '\0');
    ::WideCharToMultiByte(codePage, 0, wide.data(), int(wide.size()), out.data(), n, nullptr,
                          nullptr);
    return out;
}

}  // namespace base
