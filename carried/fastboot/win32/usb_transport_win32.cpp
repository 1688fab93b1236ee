/*
 * Lists and opens fastboot USB interfaces through the AdbWinApi function table, and wraps an
 * opened interface as a Transport. ListUsbDevices walks each interface path the DLL reports and
 * keeps the ones that open as the fastboot protocol, recording serial and path. OpenUsbDevice
 * reopens one by path, drains stale input and hands the pipes to UsbTransport. All of them share
 * the one table from Api(), which is null when the DLL could not be loaded, so both entry points
 * then return nothing.
 */
#include "carried/fastboot/win32/usb_transport_win32.h"

#include <windows.h>

#include <cstddef>
#include <cwchar>

#include "base/win32/wide_win32.h"
#include "carried/platform/win32/usb_api_win32.h"

namespace fastboot::win32 {
namespace {

using platform::win32::AdbApi;
using platform::win32::AdbHandle;
using platform::win32::IsGoneCode;
using platform::win32::OpenedInterface;
using platform::win32::OpenError;
using platform::win32::UsbErrorText;

// Matches the "5 s" in Write's timeout message; change both together.
constexpr unsigned long kWriteTimeoutMs = 5000;
// Reported by MaxWriteSize as the largest single Write.
constexpr size_t kMaxUsbWrite = 1024 * 1024;

// AdbWinApi.dll from fastboot.exe's own folder, loaded once.
const std::shared_ptr<const AdbApi>& Api() {
    // A function-local static is initialised once, on first call; a failed load stays null for the
    // rest of the process and is not retried.
    static const std::shared_ptr<const AdbApi> api = platform::win32::LoadAdbApiBesideProgram();
    return api;
}

class UsbTransport final : public Transport {
  public:
    explicit UsbTransport(OpenedInterface opened) : opened_(std::move(opened)) {}
    // Closes both pipes before the interface handle they were opened from, rather than leaving the
    // order to member destruction.
    ~UsbTransport() override {
        opened_.in.reset();
        opened_.out.reset();
        opened_.iface.reset();
    }

    IoStatus Write(const uint8_t* data, size_t size, std::string* error) override {
        unsigned long written = 0;
        // The DLL takes a non-const buffer but only reads it.
        void* buffer = const_cast<uint8_t*>(data);
        // One synchronous call moves the whole buffer or fails; a partial count is not resumed but
        // reported below as kFailed.
        if (!Api()->writeEndpoint(opened_.out.get(), buffer, static_cast<unsigned long>(size),
                                  &written, kWriteTimeoutMs)) {
            DWORD code = ::GetLastError();
            // ERROR_SEM_TIMEOUT is how the DLL reports that kWriteTimeoutMs passed.
            if (code == ERROR_SEM_TIMEOUT) {
                *error = "the device took no data for 5 s";
                return IoStatus::kTimeout;
            }
            *error = "USB write failed: " + UsbErrorText(code);
            // Codes meaning the device vanished become kClosed, so callers can tell an unplug from
            // other failures.
            return IsGoneCode(code) ? IoStatus::kClosed : IoStatus::kFailed;
        }
        if (written != size) {
            *error = "USB write was cut short (" + std::to_string(written) + " of " +
                     std::to_string(size) + " bytes)";
            return IoStatus::kFailed;
        }
        return IoStatus::kOk;
    }

    IoStatus Read(uint8_t* buffer, size_t capacity, size_t* got, int timeoutMs,
                  std::string* error) override {
        *got = 0;
        unsigned long read = 0;
        // 0 would mean "wait forever" to the DLL.
        unsigned long wait = timeoutMs > 0 ? static_cast<unsigned long>(timeoutMs) : 1;
        if (!Api()->readEndpoint(opened_.in.get(), buffer, static_cast<unsigned long>(capacity),
                                 &read, wait)) {
            DWORD code = ::GetLastError();
            // A timeout leaves *error untouched; callers polling for replies treat it as "nothing
            // yet".
            if (code == ERROR_SEM_TIMEOUT) return IoStatus::kTimeout;
            *error = "USB read failed: " + UsbErrorText(code);
            return IsGoneCode(code) ? IoStatus::kClosed : IoStatus::kFailed;
        }
        *got = read;
        return IoStatus::kOk;
    }

    size_t MaxWriteSize() const override { return kMaxUsbWrite; }

  private:
    OpenedInterface opened_;
};

}  // namespace

std::vector<UsbDevice> ListUsbDevices() {
    std::vector<UsbDevice> devices;
    const auto& api = Api();
    if (!api) return devices;
    // Interfaces that fail to open (busy, not fastboot, gone) are skipped without a message, so a
    // device held elsewhere does not appear.
    for (const std::wstring& path : platform::win32::ListInterfaces(api)) {
        OpenedInterface opened;
        DWORD code = 0;
        if (platform::win32::OpenInterface(api, path, kFastbootInterfaceProtocol, &opened, &code) !=
            OpenError::kNone) {
            continue;
        }
        // The path is kept narrowed; OpenUsbDevice widens it back to reopen the same interface.
        devices.push_back(UsbDevice{opened.serial, base::Narrow(path)});
    }
    return devices;
}

std::unique_ptr<Transport> OpenUsbDevice(const UsbDevice& device, std::string* error) {
    const auto& api = Api();
    if (!api) {
        *error = "AdbWinApi.dll is missing next to fastboot.exe";
        return nullptr;
    }
    OpenedInterface opened;
    DWORD code = 0;
    switch (platform::win32::OpenInterface(api, base::Widen(device.path),
                                           kFastbootInterfaceProtocol, &opened, &code)) {
        case OpenError::kNone:
            break;
        case OpenError::kNotAPhone:
            *error = "not a fastboot interface";
            return nullptr;
        // Covers kInUse, kGone, kDriverNotSupported and kOther, whose text comes from the Windows
        // code.
        default:
            *error = UsbErrorText(code);
            return nullptr;
    }
    // A reply an earlier program never read (the late OKAY of a command it gave up on) is still
    // queued on the device: read it away before our first command, so it is never taken for
    // that command's reply.
    platform::win32::DrainStaleInput(*api, opened.in.get());
    return std::make_unique<UsbTransport>(std::move(opened));
}

}  // namespace fastboot::win32
