#pragma once
// Phones on USB through AdbWinApi.dll, loaded at run time from adb.exe's own folder. Without the
// DLL there are simply no USB phones.

#include <memory>
#include <string>
#include <vector>

#include "carried/adb/core/command_line.h"
#include "carried/usb/adb_win_api.h"

namespace adb::win32 {

// The AdbWinApi.dll functions we use. Tests fill it with fakes.
struct AdbApi {
    AdbEnumInterfacesFn enumInterfaces = nullptr;
    AdbNextInterfaceFn nextInterface = nullptr;
    AdbCreateInterfaceByNameFn createInterfaceByName = nullptr;
    AdbGetSerialNumberFn getSerialNumber = nullptr;
    AdbGetUsbInterfaceDescriptorFn getInterfaceDescriptor = nullptr;
    AdbGetEndpointInformationFn getEndpointInformation = nullptr;
    AdbOpenDefaultBulkReadEndpointFn openBulkRead = nullptr;
    AdbOpenDefaultBulkWriteEndpointFn openBulkWrite = nullptr;
    AdbReadEndpointSyncFn readEndpoint = nullptr;
    AdbWriteEndpointSyncFn writeEndpoint = nullptr;
    AdbCloseHandleFn closeHandle = nullptr;
    // Keeps the DLL loaded while anything opened through it lives.
    std::shared_ptr<void> module;
};

// nullptr when the DLL is missing or lacks one of the functions.
std::shared_ptr<const AdbApi> LoadAdbApi(const std::wstring& dllPath);

// Every ADB interface (class FF/42/01) that could be opened, with its serial number.
std::vector<std::unique_ptr<UsbPhone>> OpenUsbPhones(const std::shared_ptr<const AdbApi>& api);

// For the server, which polls: the names of the ADB-class interfaces now present (nothing is
// opened), and one of them opened (nullptr when it is not an ADB interface or cannot be opened).
std::vector<std::wstring> UsbInterfaceNames(const std::shared_ptr<const AdbApi>& api);
std::unique_ptr<UsbPhone> OpenUsbPhone(const std::shared_ptr<const AdbApi>& api,
                                       const std::wstring& name);

}  // namespace adb::win32
