// A child for the runner's tests: prints in the way its first argument names.
//   big         100000 bytes, never zero, in 1000-byte writes
//   device      "device\r\n"
//   zero        "abc", a zero byte, "def"
//   stderr      "only-err\r\n" on standard error only
//   last N      N bytes in one write, then ends at once
//   args        its command line as hexadecimal UTF-16 units
//   grandchild  starts "linger" (which inherits the write end), prints "parent\r\n", ends
//   linger      waits 3 s, then prints "LATE"
//   stdin       reads its standard input to the end; prints "stdin:N" with the byte count
//   env NAME    prints the value of the environment variable NAME, "(unset)" when it has none
//   flood MB    MB mebibytes of 'f' in 64 KiB writes, then ends
//   torrent     'f' in 64 KiB writes until a write fails
//   leave-torrent  starts "torrent" (which inherits the write end), prints "parent\r\n", ends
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

bool Start(const wchar_t* mode) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" " + mode;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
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
        Start(L"linger");
        Write(out, "parent\r\n");
    } else if (mode == L"stdin") {
        char buffer[4096];
        DWORD got = 0, total = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
               got > 0)
            total += got;
        Write(out, "stdin:" + std::to_string(total));
    } else if (mode == L"env" && argc > 2) {
        wchar_t value[1024];
        DWORD n = GetEnvironmentVariableW(argv[2], value, 1024);
        std::string text = "(unset)";
        if (n > 0 && n < 1024) text.assign(value, value + n);  // ASCII values only
        Write(out, text);
    } else if (mode == L"flood" && argc > 2) {
        std::string block(64 * 1024, 'f');
        for (int i = 0; i < _wtoi(argv[2]) * 16; ++i) Write(out, block);
    } else if (mode == L"torrent") {
        std::string block(64 * 1024, 'f');
        DWORD written = 0;
        while (WriteFile(out, block.data(), DWORD(block.size()), &written, nullptr)) {
        }
    } else if (mode == L"leave-torrent") {
        Start(L"torrent");
        Write(out, "parent\r\n");
    } else if (mode == L"linger") {
        Sleep(3000);
        Write(out, "LATE");
    }
    return 7;
}
