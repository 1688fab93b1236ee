#pragma once
// AdbWinApi.dll as adb.exe and fastboot.exe use it: loaded from the program's own folder,
// its functions resolved once, its handles owned, interfaces listed and opened, and the code of
// a failed transfer read the same way by both tools.

#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "carried/usb/adb_win_api.h"

namespace platform::win32 {

// The AdbWinApi.dll functions we use. Tests may fill it with fakes.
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
// AdbWinApi.dll from the program's own folder, never from PATH.
std::shared_ptr<const AdbApi> LoadAdbApiBesideProgram();

// One handle from AdbWinApi.dll, closed through the DLL.
class AdbHandle {
  public:
    AdbHandle() = default;
    AdbHandle(std::shared_ptr<const AdbApi> api, ADBAPIHANDLE h);
    ~AdbHandle() { reset(); }
    AdbHandle(AdbHandle&& o) noexcept;
    AdbHandle& operator=(AdbHandle&& o) noexcept;
    AdbHandle(const AdbHandle&) = delete;
    AdbHandle& operator=(const AdbHandle&) = delete;

    ADBAPIHANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr; }
    void reset();

  private:
    std::shared_ptr<const AdbApi> api_;
    ADBAPIHANDLE h_ = nullptr;
};

// The device paths of the phones' interfaces present now (ADB and fastboot alike).
std::vector<std::wstring> ListInterfaces(const std::shared_ptr<const AdbApi>& api);

// An interface opened with both bulk endpoints, or why not.
struct OpenedInterface {
    AdbHandle iface;
    AdbHandle in;
    AdbHandle out;
    AdbUsbInterfaceDescriptor descriptor{};
    std::size_t inPacket = 512;
    std::size_t outPacket = 512;
    std::string serial;  // UTF-8; empty when the device has none
};
enum class OpenError { kNone, kGone, kInUse, kDriverNotSupported, kNotAPhone, kOther };
// Opens `path` when its interface is class FF/42 with `protocol` (01 ADB, 03 fastboot).
OpenError OpenInterface(const std::shared_ptr<const AdbApi>& api, const std::wstring& path,
                        std::uint8_t protocol, OpenedInterface* out, DWORD* code);

// The serial number as a device path carries it (\\?\usb#vid_xxxx&pid_xxxx#SERIAL#{...});
// empty when that part is an instance number Windows made up.
std::string SerialFromPath(const std::wstring& path);

// A transfer failed with one of the codes of a phone that was pulled out or reset its USB
// function (433, 1167, 22, 31, ...): its handles never work again.
bool IsGoneCode(DWORD code);

// A user's words for a failed open or transfer.
std::string UsbErrorText(DWORD code);
inline constexpr const char* kInUseText =
    "the phone is in use by another program (another adb or a phone assistant); close it and "
    "try again";
inline constexpr const char* kDriverText =
    "driver not supported: install the phone's WinUSB driver";

// Reads away what an earlier program left on the IN endpoint, before our first message: short
// reads until the phone has been quiet for quietMs, at most maxBytes and maxMs in all. The
// pipe is never reset for it (a phone takes a failed write for a lost host). The bytes dropped.
std::size_t DrainStaleInput(const AdbApi& api, ADBAPIHANDLE in, int quietMs = 60,
                            std::size_t maxBytes = 16u << 20, int maxMs = 3000);

}  // namespace platform::win32
