// Test helper: runs one command line the way the utility does and reports what a program that
// captures adb's output through a pipe sees. First through the utility's own runner
// (command::RunConsoleCommand), then through a pipe read until its end, timing how long the
// end of file comes after the child has exited. A background server that kept a handle to the
// pipe would hold that end back for as long as it lives.
//
// Usage: pipe_eof_probe "adb get-state"
// Prints: runner-output <hex>, eof-after-exit-ms <N> (or "eof never"), pipe-output <hex>.

#include <windows.h>

#include <cstdio>
#include <string>

#include "base/win32/wide_win32.h"
#include "command/runner.h"

namespace {

std::string Hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: pipe_eof_probe COMMAND-LINE\n", stderr);
        return 2;
    }
    std::string command = base::Narrow(argv[1]);
    std::string viaRunner = command::RunConsoleCommand(command);
    std::printf("runner-output %s\n", Hex(viaRunner).c_str());
    std::fflush(stdout);

    SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &security, 0)) return 3;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = writeEnd;  // as the utility's runner does: the pipe everywhere
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    std::wstring line = L"cmd.exe /c " + std::wstring(argv[1]);
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &created)) {
        return 4;
    }
    CloseHandle(writeEnd);
    CloseHandle(created.hThread);
    std::string output;
    ULONGLONG exitedAt = 0;
    bool eof = false;
    ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < 60000) {
        DWORD available = 0;
        if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) {
            eof = GetLastError() == ERROR_BROKEN_PIPE;
            break;
        }
        if (available > 0) {
            std::string chunk(available, '\0');
            DWORD got = 0;
            if (ReadFile(readEnd, chunk.data(), available, &got, nullptr)) {
                output.append(chunk.data(), got);
            }
            continue;
        }
        if (exitedAt == 0 && WaitForSingleObject(created.hProcess, 0) == WAIT_OBJECT_0) {
            exitedAt = GetTickCount64();
        }
        if (exitedAt != 0 && GetTickCount64() - exitedAt > 10000) break;
        Sleep(5);
    }
    if (exitedAt == 0) exitedAt = GetTickCount64();
    if (eof) {
        std::printf("eof-after-exit-ms %llu\n", GetTickCount64() - exitedAt);
    } else {
        std::printf("eof never\n");
    }
    std::printf("pipe-output %s\n", Hex(output).c_str());
    CloseHandle(created.hProcess);
    CloseHandle(readEnd);
    return 0;
}
