// A child for the runner's tests: prints in the way its first argument names.
//   big         100000 bytes, never zero, in 1000-byte writes
//   device      "device\r\n"
//   zero        "abc", a zero byte, "def"
//   stderr      "only-err\r\n" on standard error only
//   last N      N bytes in one write, then ends at once
//   args        its command line as hexadecimal UTF-16 units
//   grandchild  starts "linger" (which inherits the write end), prints "parent\r\n", ends
//   linger      waits 3 s, then prints "LATE"
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void Write(HANDLE to, const void* data, DWORD size) {
    DWORD written = 0;
    WriteFile(to, data, size, &written, nullptr);
}

void Write(HANDLE to, const std::string& text) {
    Write(to, text.data(), static_cast<DWORD>(text.size()));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"big") {
        std::vector<char> block(1000);
        for (int n = 0; n < 100; ++n) {
            for (int i = 0; i < 1000; ++i) block[i] = static_cast<char>((n * 1000 + i) % 251 + 1);
            Write(out, block.data(), 1000);
        }
    } else if (mode == L"device") {
        Write(out, "device\r\n");
    } else if (mode == L"zero") {
        Write(out, "abc\0def", 7);
    } else if (mode == L"stderr") {
        Write(GetStdHandle(STD_ERROR_HANDLE), "only-err\r\n");
    } else if (mode == L"last" && argc > 2) {
        std::string block(static_cast<std::size_t>(_wtoi(argv[2])), 'x');
        Write(out, block);
    } else if (mode == L"args") {
        std::string hex;
        for (const wchar_t* p = GetCommandLineW(); *p; ++p) {
            char unit[8];
            std::snprintf(unit, sizeof(unit), "%04X ", static_cast<unsigned>(*p));
            hex += unit;
        }
        Write(out, hex);
    } else if (mode == L"grandchild") {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self) + L"\" linger";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                           &pi)) {
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
        Write(out, "parent\r\n");
    } else if (mode == L"linger") {
        Sleep(3000);
        Write(out, "LATE");
    }
    return 7;
}
