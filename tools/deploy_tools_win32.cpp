#include <windows.h>

#include "base/win32/unique_handle_win32.h"
#include "tools/deploy_tools.h"

namespace tools {

bool FileExists(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    base::UniqueFind search(FindFirstFileW(path.c_str(), &found));
    return search.valid();
}

namespace {

// An empty file at a tool's name is what an interrupted write by an older version left behind
// (or a write that was cut off before its first byte): no tool, and so no file to keep.
bool IsEmptyFile(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    return !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && data.nFileSizeHigh == 0 &&
           data.nFileSizeLow == 0;
}

// "<name>.<digits>.part": a temporary file of PlaceToolFile.
bool IsPartName(const std::wstring& name, const std::wstring& toolName) {
    const std::wstring suffix = L".part";
    if (name.size() <= toolName.size() + 1 + suffix.size()) return false;
    if (CompareStringOrdinal(name.c_str(), int(toolName.size()), toolName.c_str(),
                             int(toolName.size()), TRUE) != CSTR_EQUAL ||
        name[toolName.size()] != L'.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (std::size_t i = toolName.size() + 1; i < name.size() - suffix.size(); ++i)
        if (name[i] < L'0' || name[i] > L'9') return false;
    return true;
}

// Temporary files that an interrupted start left behind. One that another instance is writing
// right now is open without delete sharing, so it cannot go.
void RemoveLeftParts(const std::wstring& runDirectory, const std::wstring& toolName) {
    WIN32_FIND_DATAW found;
    base::UniqueFind search(
        FindFirstFileW((runDirectory + L"\\" + toolName + L".*.part").c_str(), &found));
    if (!search.valid()) return;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            IsPartName(found.cFileName, toolName))
            DeleteFileW((runDirectory + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(search.get(), &found));
}

}  // namespace

bool WriteBytesToFile(const std::wstring& path, std::span<const std::uint8_t> content) {
    if (path.empty()) return false;
    base::UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;
    bool written = true;
    if (!content.empty()) {
        DWORD done = 0;
        written = WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &done,
                            nullptr) &&
                  done == content.size();
    }
    const bool closed = CloseHandle(file.release()) != 0;
    if (written && closed) return true;
    // We created or truncated this file ourselves: what is left of it is no tool.
    DeleteFileW(path.c_str());
    return false;
}

bool PlaceToolFile(const std::wstring& path, std::span<const std::uint8_t> content) {
    if (path.empty()) return false;
    // Beside the final name, so that the rename stays on one volume; the process id keeps two
    // instances that start together apart.
    const std::wstring temp = path + L"." + std::to_wstring(GetCurrentProcessId()) + L".part";
    if (!WriteBytesToFile(temp, content)) return false;
    // Only an empty file may be replaced; a real one that appeared meanwhile (another instance)
    // is kept, and ours goes.
    const DWORD replace = IsEmptyFile(path) ? MOVEFILE_REPLACE_EXISTING : 0;
    if (MoveFileExW(temp.c_str(), path.c_str(), replace | MOVEFILE_WRITE_THROUGH)) return true;
    DeleteFileW(temp.c_str());
    return false;
}

void DeployTools(const std::wstring& runDirectory, const ToolFileList& files) {
    for (const ToolFile& tool : files) {
        if (tool.content.empty()) continue;  // not embedded: nothing we could write
        const std::wstring path = runDirectory + L"\\" + tool.fileName;
        if (FileExists(path) && !IsEmptyFile(path)) continue;
        RemoveLeftParts(runDirectory, tool.fileName);
        PlaceToolFile(path, tool.content);
    }
}

}  // namespace tools
