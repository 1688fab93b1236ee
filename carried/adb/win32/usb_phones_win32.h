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
// With includeUnusable false such phones are left out (a server polling for phones it does not
// hold yet sees its own as in use).
std::vector<std::unique_ptr<UsbPhone>> OpenUsbPhones(const std::shared_ptr<const AdbApi>& api,
                                                     bool includeUnusable = true);

// Why a phone from OpenUsbPhones cannot be used ("in use by another program", "driver not
// supported: ..."); empty for a usable one.
std::string UnusableReason(const UsbPhone& phone);

// True once a transfer showed the phone unplugged or reset: its handle never works again, and
// the phone must be opened anew when it comes back.
bool IsGone(const UsbPhone& phone);

// For the server, which polls: the names of the ADB-class interfaces now present (nothing is
// opened), and one of them opened (nullptr when it is not an ADB interface or cannot be opened).
std::vector<std::wstring> UsbInterfaceNames(const std::shared_ptr<const AdbApi>& api);
std::unique_ptr<UsbPhone> OpenUsbPhone(const std::shared_ptr<const AdbApi>& api,
                                       const std::wstring& name);

}  // namespace adb::win32
