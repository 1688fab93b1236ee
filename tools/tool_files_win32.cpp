#include <windows.h>

#include "tools/tool_files.h"
#include "tools/tool_resources.h"

namespace tools {
namespace {

std::span<const std::uint8_t> EmbeddedBytes(int id) {
    // Resources of the program's own image stay mapped for the process's
    // lifetime; LoadResource and LockResource need no release.
    HRSRC found =
        FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(nullptr, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return {};
    return {static_cast<const std::uint8_t*>(data), SizeofResource(nullptr, found)};
}

}  // namespace

ToolFileList ToolFiles() {
    return {{
        {L"adb.exe", EmbeddedBytes(IDR_TOOL_ADB)},
        {L"AdbWinApi.dll", EmbeddedBytes(IDR_TOOL_ADBWINAPI)},
        {L"AdbWinUsbApi.dll", EmbeddedBytes(IDR_TOOL_ADBWINUSBAPI)},
        {L"fastboot.exe", EmbeddedBytes(IDR_TOOL_FASTBOOT)},
    }};
}

}  // namespace tools
