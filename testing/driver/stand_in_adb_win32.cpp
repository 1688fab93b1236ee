// A scripted stand-in for adb.exe. The test copies it next to UpdateSwitch.exe
// as adb.exe and sets its replies through files in the same folder. For the
// arguments "shell pm enable x" the key is "shell_pm_enable_x", and
//   adb-reply.KEY.out    bytes to write to standard output
//   adb-reply.KEY.err    bytes to write to standard error (after the output)
//   adb-reply.KEY.code   exit code (decimal; 0 when missing)
//   adb-reply.KEY.delay  milliseconds to wait before answering
// Without .out and .err it says so on standard error and exits with 1.
// Every call is appended to adb-calls.txt as one line of its arguments (UTF-8).
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include <string>

namespace {

std::wstring Folder() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, n);
    return folder.substr(0, folder.rfind(L'\\') + 1);
}

// The command line without the program's own name, spaces squeezed.
std::wstring Arguments() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring args;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) args += L' ';
        args += argv[i];
    }
    LocalFree(argv);
    return args;
}

bool ReadAll(const std::wstring& path, std::string& data) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char buf[4096];
    DWORD n = 0;
    data.clear();
    while (ReadFile(file, buf, sizeof(buf), &n, nullptr) && n > 0) data.append(buf, n);
    CloseHandle(file);
    return true;
}

void Write(DWORD which, const std::string& data) {
    DWORD written = 0;
    WriteFile(GetStdHandle(which), data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
}

std::string Utf8(const std::wstring& wide) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain() {
    const std::wstring folder = Folder();
    const std::wstring args = Arguments();

    HANDLE log = CreateFileW((folder + L"adb-calls.txt").c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
        std::string line = Utf8(args) + "\n";
        DWORD written = 0;
        WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        CloseHandle(log);
    }

    std::wstring key = args;
    for (wchar_t& c : key)
        if (c == L' ' || c == L'\\' || c == L'/' || c == L':') c = L'_';
    const std::wstring base = folder + L"adb-reply." + key;
    std::string text;
    if (ReadAll(base + L".delay", text)) Sleep(static_cast<DWORD>(atoi(text.c_str())));
    bool answered = false;
    if (ReadAll(base + L".out", text)) Write(STD_OUTPUT_HANDLE, text), answered = true;
    if (ReadAll(base + L".err", text)) Write(STD_ERROR_HANDLE, text), answered = true;
    if (!answered) {
        Write(STD_ERROR_HANDLE, "stand-in adb: no reply set for: " + Utf8(args) + "\r\n");
        return 1;
    }
    return ReadAll(base + L".code", text) ? atoi(text.c_str()) : 0;
}
