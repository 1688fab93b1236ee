#pragma once
// The four tool files that UpdateSwitch.exe carries, in the order in which
// they are deployed. Each content is the plain bytes of one embedded resource,
// read in place from the program's image: nothing is copied or unpacked.

#include <array>
#include <cstdint>
#include <span>

namespace tools {

struct ToolFile {
    const wchar_t* fileName;  // also the path suffix after RunDirectory's separator
    std::span<const std::uint8_t> content;
};

using ToolFileList = std::array<ToolFile, 4>;

// adb.exe, AdbWinApi.dll, AdbWinUsbApi.dll, fastboot.exe with the contents
// embedded in the running program. A resource that cannot be found gives an
// empty content; DeployTools then leaves that file alone.
ToolFileList ToolFiles();

}  // namespace tools
