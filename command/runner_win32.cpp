#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/win32/system_dll.h"
#include "base/win32/unique_handle_win32.h"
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

// Reads what is waiting and keeps it while the output is under its limit; beyond that the bytes
// are read all the same, so that the child is never stopped by a full pipe.
// Returns the number of bytes read.
DWORD ReadWaiting(HANDLE readEnd, LONG count, base::ByteBuffer& output) {
    static constexpr LONG kChunk = 64 * 1024;
    std::uint8_t chunk[kChunk];
    DWORD read = 0;
    if (!::ReadFile(readEnd, chunk, static_cast<DWORD>(count < kChunk ? count : kChunk), &read,
                    nullptr))
        return 0;
    KeepOutput(output, chunk, read);
    return read;
}

// The job that every child and everything it starts is put in. The utility holds its only handle
// until it ends; then Windows closes the job and ends whatever is still running in it, so that no
// elevated interpreter or adb is left behind. A process started with CREATE_BREAKAWAY_FROM_JOB
// (the adb server, which outlives the adb that started it) may leave it.
HANDLE ChildJob() {
    static base::UniqueHandle job = [] {
        base::UniqueHandle created(::CreateJobObjectW(nullptr, nullptr));
        if (!created.valid()) return created;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags =
            JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        if (!::SetInformationJobObject(created.get(), JobObjectExtendedLimitInformation, &limits,
                                       sizeof(limits))) {
            created.reset();
        }
        return created;
    }();
    return job.get();
}

// The full path of the interpreter in the system's folder: given as the application name, it
// keeps Windows from searching, which would look in the utility's own folder first.
std::wstring InterpreterPath(std::string_view interpreterPrefix) {
    std::wstring folder = base::SystemDirectory();
    if (folder.empty()) return {};
    std::string_view name = InterpreterFileName(interpreterPrefix);
    return folder + L"\\" + std::wstring(name.begin(), name.end());
}

// The inherited environment with PATHEXT=.EXE, as a Windows environment block.
std::vector<wchar_t> EnvironmentBlock() {
    std::u16string inherited;
    if (wchar_t* strings = ::GetEnvironmentStringsW()) {
        const wchar_t* end = strings;
        while (end[0] != 0 || end[1] != 0) ++end;
        for (const wchar_t* at = strings; at != end + 2; ++at) inherited.push_back(char16_t(*at));
        ::FreeEnvironmentStringsW(strings);
    }
    std::u16string block = ChildEnvironment(inherited);
    return std::vector<wchar_t>(block.begin(), block.end());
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
    // The child gets the write end only: a child that held the read end too would keep the pipe
    // open for ever once the utility is gone, blocked on its own full pipe.
    ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    // Standard input is the null device: nothing the child reads can come from anywhere.
    base::UniqueFile nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &security, OPEN_EXISTING, 0, nullptr));

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = nul.valid() ? nul.get() : nullptr;
    startup.hStdOutput = writeEnd.get();
    startup.hStdError = writeEnd.get();

    base::ByteBuffer line = BuildCommandLine(TextToUtf16(interpreterPrefix, true), commandUtf16);
    std::vector<wchar_t> commandLine(line.size() / 2 + 1, L'\0');
    for (std::size_t i = 0; i + 1 < line.size(); i += 2)
        commandLine[i / 2] = static_cast<wchar_t>(line[i] | (line[i + 1] << 8));
    std::wstring application = InterpreterPath(interpreterPrefix);
    std::vector<wchar_t> environment = EnvironmentBlock();

    // Started suspended, so that it is in the job before it can start anything of its own.
    PROCESS_INFORMATION created{};
    BOOL started = !application.empty() &&
                   ::CreateProcessW(application.c_str(), commandLine.data(), &security, nullptr,
                                    TRUE, CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                                    environment.data(), nullptr, &startup, &created);
    // Only the child may hold a write end, or the pipe would never report its end.
    writeEnd.reset();
    nul.reset();
    if (!started) return {};  // readEnd closes on the way out
    base::UniqueProcess child{base::UniqueHandle(created.hProcess),
                              base::UniqueHandle(created.hThread)};
    // Outside any job (say, a job that allows no nested one on Windows 7) it runs all the same.
    if (HANDLE job = ChildJob()) ::AssignProcessToJobObject(job, child.process.get());
    ::ResumeThread(child.thread.get());
    child.thread.reset();
    ::WaitForInputIdle(child.process.get(), 1000);

    base::ByteBuffer output;
    for (;;) {
        LONG available = BytesWaiting(readEnd.get());
        if (available > 0) {
            ReadWaiting(readEnd.get(), available, output);
        } else if (HasEnded(child.process.get())) {
            // Whatever the interpreter (or anything it started) wrote before it
            // ended may still be on its way: take what the pipe holds now, and no
            // more, since a process that it left running may go on writing.
            for (LONG left = BytesWaiting(readEnd.get()); left > 0;) {
                DWORD read = ReadWaiting(readEnd.get(), left, output);
                if (read == 0) break;
                left -= static_cast<LONG>(read);
            }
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
