#include <windows.h>

#include "base/win32/unique_handle.h"
#include "tools/deploy_tools.h"

namespace tools {

bool FileExists(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    base::UniqueFind search(FindFirstFileW(path.c_str(), &found));
    return search.valid();
}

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

void DeployTools(const std::wstring& runDirectory, const ToolFileList& files) {
    for (const ToolFile& tool : files) {
        if (tool.content.empty()) continue;  // not embedded: nothing we could write
        const std::wstring path = runDirectory + L"\\" + tool.fileName;
        if (FileExists(path)) continue;
        WriteBytesToFile(path, tool.content);
    }
}

}  // namespace tools
