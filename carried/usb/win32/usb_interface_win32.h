#pragma once
// The object that AdbWinUsbApi.dll hands to AdbWinApi.dll: one opened USB interface.
// Both DLLs are built from this tree with the same compiler, so a C++ interface with
// virtual functions is a stable boundary between them. No method throws.

#include <windows.h>

#include "carried/usb/adb_win_api.h"

namespace usb {

// Pipe selectors for Read/Write.
enum class Pipe { kBulkIn, kBulkOut };

class UsbInterface {
  public:
    // Frees the object and everything it holds; pending transfers end with an error.
    virtual void Release() noexcept = 0;

    virtual bool GetDeviceDescriptor(AdbUsbDeviceDescriptor* desc) noexcept = 0;
    virtual bool GetConfigurationDescriptor(AdbUsbConfigurationDescriptor* desc) noexcept = 0;
    virtual bool GetInterfaceDescriptor(AdbUsbInterfaceDescriptor* desc) noexcept = 0;
    // index: endpoint number within the interface, or kAdbDefaultBulkRead/WriteEndpoint.
    virtual bool GetEndpointInformation(uint8_t index, AdbEndpointInformation* info) noexcept = 0;
    // The serial number string (UTF-16, without NUL); false with ERROR_NOT_FOUND when the device
    // has none.
    virtual bool GetSerialNumber(wchar_t* buffer, unsigned long capacity,
                                 unsigned long* length) noexcept = 0;

    // Blocking bulk transfers; timeoutMs 0 waits forever; a timeout fails with ERROR_SEM_TIMEOUT.
    virtual bool Transfer(Pipe pipe, void* buffer, unsigned long size, unsigned long* done,
                          unsigned long timeoutMs) noexcept = 0;
    // Cancels pending transfers on one pipe (used when a handle is closed from another thread).
    virtual void Abort(Pipe pipe) noexcept = 0;

  protected:
    ~UsbInterface() = default;
};

// AdbWinUsbApi.dll's one export: opens `devicePath` through WinUSB. nullptr on failure, with the
// reason in GetLastError().
typedef UsbInterface*(__cdecl* InstantiateWinUsbInterfaceFn)(const wchar_t* devicePath);

}  // namespace usb
