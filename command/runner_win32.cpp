#include <windows.h>

#include <vector>

#include "base/win32/unique_handle.h"
#include "command/command_line.h"
#include "command/runner.h"

namespace command {
namespace {

// A process that has ended, told by its handle rather than by an exit status
// of 259, which a child could also return.
bool HasEnded(HANDLE process) {
    return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

// The number of bytes that can be read from the pipe at once; 0 when the
// query fails, as it does once the pipe is empty and no writer is left.
LONG BytesWaiting(HANDLE readEnd) {
    DWORD available = 0;
    if (!::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) return 0;
    return static_cast<LONG>(available);
}

void ReadWaiting(HANDLE readEnd, LONG count, base::ByteBuffer& output) {
    base::ByteBuffer chunk(static_cast<std::size_t>(count), 0);
    DWORD read = 0;
    if (!::ReadFile(readEnd, chunk.data(), static_cast<DWORD>(count), &read, nullptr)) return;
    output.insert(output.end(), chunk.begin(), chunk.begin() + read);
}

}  // namespace

base::ByteBuffer MultiByteToUtf16(const base::ByteBuffer& text, unsigned codePage) {
    std::vector<char> string(text.begin(), text.end());
    string.push_back('\0');
    if (string[0] == '\0') return {};
    int units = ::MultiByteToWideChar(codePage, 0, string.data(), -1, nullptr, 0);
    if (units <= 0) return {};
    std::vector<wchar_t> wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(codePage, 0, string.data(), -1, wide.data(), units);
    base::ByteBuffer bytes(wide.size() * 2);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(wide[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>((wide[i] >> 8) & 0xFF);
    }
    return bytes;
}

base::ByteBuffer TextToUtf16(std::string_view text, bool withoutTerminator) {
    std::string_view beforeZero = text.substr(0, text.find('\0'));
    base::ByteBuffer utf16 = MultiByteToUtf16(base::BytesOf(beforeZero), kTextCodePage);
    return withoutTerminator ? TrimUtf16AtZero(utf16) : utf16;
}

int OsClass() {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof(info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!::GetVersionExA(&info)) return 0;
#pragma GCC diagnostic pop
    switch (info.dwPlatformId) {
        case VER_PLATFORM_WIN32s:
            return 1;
        case VER_PLATFORM_WIN32_WINDOWS:
            return 2;
        case VER_PLATFORM_WIN32_NT:
            return 3;
        default:
            return 0;
    }
}

base::ByteBuffer CaptureCommandOutputWith(std::string_view interpreterPrefix,
                                          const base::ByteBuffer& commandUtf16) {
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof(security);
    security.lpSecurityDescriptor = nullptr;
    security.bInheritHandle = TRUE;

    base::UniqueHandle readEnd;
    base::UniqueHandle writeEnd;
    if (!::CreatePipe(readEnd.put(), writeEnd.put(), &security, 0)) return {};

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = readEnd.get();
    startup.hStdOutput = writeEnd.get();
    startup.hStdError = writeEnd.get();

    base::ByteBuffer line = BuildCommandLine(TextToUtf16(interpreterPrefix, true), commandUtf16);
    std::vector<wchar_t> commandLine(line.size() / 2 + 1, L'\0');
    for (std::size_t i = 0; i + 1 < line.size(); i += 2)
        commandLine[i / 2] = static_cast<wchar_t>(line[i] | (line[i + 1] << 8));

    PROCESS_INFORMATION created{};
    BOOL started = ::CreateProcessW(nullptr, commandLine.data(), &security, nullptr, TRUE, 0,
                                    nullptr, nullptr, &startup, &created);
    // Only the child may hold a write end, or the pipe would never report its end.
    writeEnd.reset();
    if (!started) return {};  // readEnd closes on the way out
    base::UniqueProcess child{base::UniqueHandle(created.hProcess),
                              base::UniqueHandle(created.hThread)};
    child.thread.reset();
    ::WaitForInputIdle(child.process.get(), 1000);

    base::ByteBuffer output;
    for (;;) {
        LONG available = BytesWaiting(readEnd.get());
        if (available > 0) {
            ReadWaiting(readEnd.get(), available, output);
        } else if (HasEnded(child.process.get())) {
            // Whatever the interpreter (or anything it started) wrote before it
            // ended may still be on its way: take all that the pipe holds now.
            while ((available = BytesWaiting(readEnd.get())) > 0)
                ReadWaiting(readEnd.get(), available, output);
            break;
        }
        ::Sleep(1);
    }
    child.process.reset();
    readEnd.reset();

    if (output.empty()) return {};
    output.push_back(0);
    return output;
}

base::ByteBuffer CaptureCommandOutput(const base::ByteBuffer& commandUtf16) {
    return CaptureCommandOutputWith(InterpreterPrefix(OsClass()), commandUtf16);
}

std::string RunConsoleCommand(std::string_view command) {
    base::ByteBuffer captured = CaptureCommandOutput(TextToUtf16(command, false));
    return TextBeforeZero(captured);
}

}  // namespace command
