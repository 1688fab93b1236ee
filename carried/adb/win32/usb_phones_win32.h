#pragma once
// Phones on USB through AdbWinApi.dll, loaded at run time from adb.exe's own folder. Without the
// DLL there are simply no USB phones. Loading, handles and error codes are the shared Win32
// layer's (carried/platform/win32/usb_api_win32.h), which fastboot.exe uses too.

#include <memory>
#include <string>
#include <vector>

#include "carried/adb/core/command_line.h"
#include "carried/platform/win32/usb_api_win32.h"

namespace adb::win32 {

using platform::win32::AdbApi;

// nullptr when the DLL is missing or lacks one of the functions.
inline std::shared_ptr<const AdbApi> LoadAdbApi(const std::wstring& dllPath) {
    return platform::win32::LoadAdbApi(dllPath);
}

// Every ADB interface (class FF/42/01), with its serial number, opened and with what an earlier
// program left on it read away. A phone that is seen but cannot be used (held by another
// program, bound to another driver) is listed too: every transfer on it fails with the reason.
std::vector<std::unique_ptr<UsbPhone>> OpenUsbPhones(const std::shared_ptr<const AdbApi>& api);

}  // namespace adb::win32
