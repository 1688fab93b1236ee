#include "carried/adb/win32/local_files_win32.h"

#include <windows.h>

#include "base/win32/unique_handle_win32.h"
#include "base/win32/wide_win32.h"

namespace adb::win32 {
namespace {

// Seconds between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr std::int64_t kEpochDifference = 11644473600LL;

std::int64_t UnixTime(const FILETIME& ft) {
    std::uint64_t ticks = (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return std::int64_t(ticks / 10000000ULL) - kEpochDifference;
}

FILETIME FileTime(std::int64_t unixTime) {
    std::uint64_t ticks = std::uint64_t(unixTime + kEpochDifference) * 10000000ULL;
    FILETIME ft;
    ft.dwLowDateTime = DWORD(ticks);
    ft.dwHighDateTime = DWORD(ticks >> 32);
    return ft;
}

// The system's text for an error code, in UTF-8 without its line end.
std::string ErrorText(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return "No such file or directory";
        case ERROR_ACCESS_DENIED:
            return "Permission denied";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return "No space left on device";
        default:
            break;
    }
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n && text) {
        out = base::Narrow(std::wstring_view(text, n));
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
            out.pop_back();
        }
    }
    if (text) LocalFree(text);
    if (out.empty()) out = "Windows error " + std::to_string(code);
    return out;
}

std::string LastError() {
    return ErrorText(GetLastError());
}

class FileReader : public sync::PushSource {
  public:
    explicit FileReader(base::UniqueFile file) : file_(std::move(file)) {}

    bool Read(char* buffer, std::size_t size, std::size_t* got, std::string* error) override {
        DWORD n = 0;
        DWORD want = size > 0x100000 ? 0x100000 : DWORD(size);
        if (!ReadFile(file_.get(), buffer, want, &n, nullptr)) {
            *error = LastError();
            return false;
        }
        *got = n;
        return true;
    }

  private:
    base::UniqueFile file_;
};

class FileWriter : public LocalOutput {
  public:
    explicit FileWriter(base::UniqueFile file) : file_(std::move(file)) {}

    bool Write(std::string_view bytes, std::string* error) override {
        while (!bytes.empty()) {
            DWORD chunk = bytes.size() > 0x100000 ? 0x100000 : DWORD(bytes.size());
            DWORD written = 0;
            if (!WriteFile(file_.get(), bytes.data(), chunk, &written, nullptr) || written == 0) {
                *error = LastError();
                return false;
            }
            bytes.remove_prefix(written);
        }
        return true;
    }

    bool Close(std::string* error) override {
        HANDLE h = file_.release();
        if (!CloseHandle(h)) {
            *error = LastError();
            return false;
        }
        return true;
    }

  private:
    base::UniqueFile file_;
};

}  // namespace

bool WindowsFiles::Stat(const std::string& path, LocalStat* st, std::string* error) {
    *st = LocalStat();
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(base::Widen(path).c_str(), GetFileExInfoStandard, &data)) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
            code == ERROR_INVALID_NAME) {
            return true;
        }
        *error = ErrorText(code);
        return false;
    }
    st->exists = true;
    st->isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    st->size = (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    st->mtime = UnixTime(data.ftLastWriteTime);
    return true;
}

bool WindowsFiles::List(const std::string& dir, std::vector<std::string>* names,
                        std::string* error) {
    names->clear();
    std::wstring pattern = base::Widen(dir);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    base::UniqueFind find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH));
    if (!find.valid()) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
        *error = LastError();
        return false;
    }
    do {
        std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        names->push_back(base::Narrow(name));
    } while (FindNextFileW(find.get(), &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) {
        *error = LastError();
        return false;
    }
    return true;
}

std::unique_ptr<sync::PushSource> WindowsFiles::OpenRead(const std::string& path,
                                                         std::string* error) {
    base::UniqueFile file(CreateFileW(base::Widen(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid()) {
        *error = LastError();
        return nullptr;
    }
    return std::make_unique<FileReader>(std::move(file));
}

std::unique_ptr<LocalOutput> WindowsFiles::Create(const std::string& path, std::string* error) {
    base::UniqueFile file(CreateFileW(base::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        *error = LastError();
        return nullptr;
    }
    return std::make_unique<FileWriter>(std::move(file));
}

bool WindowsFiles::Rename(const std::string& from, const std::string& to, std::string* error) {
    if (!MoveFileExW(base::Widen(from).c_str(), base::Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
        *error = LastError();
        return false;
    }
    return true;
}

void WindowsFiles::Remove(const std::string& path) {
    DeleteFileW(base::Widen(path).c_str());
}

bool WindowsFiles::MakeDir(const std::string& path, std::string* error) {
    std::wstring wide = base::Widen(path);
    if (CreateDirectoryW(wide.c_str(), nullptr)) return true;
    DWORD code = GetLastError();
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return true;
    }
    *error = code == ERROR_ALREADY_EXISTS ? "a file of that name exists" : ErrorText(code);
    return false;
}

bool WindowsFiles::SetMtime(const std::string& path, std::int64_t mtime, std::string* error) {
    base::UniqueFile file(CreateFileW(base::Widen(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
        *error = LastError();
        return false;
    }
    FILETIME ft = FileTime(mtime < 0 ? 0 : mtime);
    if (!SetFileTime(file.get(), nullptr, &ft, &ft)) {
        *error = LastError();
        return false;
    }
    return true;
}

}  // namespace adb::win32
