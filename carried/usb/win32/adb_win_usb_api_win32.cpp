// AdbWinUsbApi.dll: opens one USB interface through the system's WinUSB library.
// WINUSB.DLL is loaded on first use, so the DLL loads (and fails cleanly) on systems without it.

#include <windows.h>
#include <winusb.h>

#include <mutex>
#include <new>

#include "base/win32/system_dll.h"
#include "base/win32/unique_handle_win32.h"
#include "carried/usb/win32/usb_interface_win32.h"

namespace usb {
namespace {

// ERROR_NO_SUCH_DEVICE, which older SDK headers lack.
constexpr DWORD kErrorNoSuchDevice = 433;

// The WinUSB entry points we use, resolved once.
struct WinUsbLibrary {
    // Each pointer takes its type from the winusb.h declaration, so every call through it is
    // checked against the real signature; all stay null until LoadWinUsb resolves them.
    decltype(&::WinUsb_Initialize) initialize = nullptr;
    decltype(&::WinUsb_Free) free = nullptr;
    decltype(&::WinUsb_GetDescriptor) getDescriptor = nullptr;
    decltype(&::WinUsb_QueryInterfaceSettings) queryInterfaceSettings = nullptr;
    decltype(&::WinUsb_QueryPipe) queryPipe = nullptr;
    decltype(&::WinUsb_SetPipePolicy) setPipePolicy = nullptr;
    decltype(&::WinUsb_ReadPipe) readPipe = nullptr;
    decltype(&::WinUsb_WritePipe) writePipe = nullptr;
    decltype(&::WinUsb_GetOverlappedResult) getOverlappedResult = nullptr;
    decltype(&::WinUsb_AbortPipe) abortPipe = nullptr;
    // True only when the library loaded and every one of the ten entry points resolved.
    bool loaded = false;
};

// Returns the shared table, or nullptr when WinUSB is absent or lacks an export. std::call_once
// runs the load exactly once even under concurrent callers, and a failed load is not retried, so
// every later call also returns nullptr.
const WinUsbLibrary* LoadWinUsb() {
    static WinUsbLibrary lib;
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept loaded for the life of the process.
        // From System32 alone: never a winusb.dll beside us (see system_dll.h).
        HMODULE module = base::LoadSystemLibrary(L"winusb.dll");
        // Without the library, loaded stays false and the table is never handed out.
        if (!module) return;
        // The && chain stops at the first name that fails to resolve, so later pointers can stay
        // null; callers never see that state because the table is only returned when loaded is
        // true.
        lib.loaded =
            base::ResolveFunction(module, "WinUsb_Initialize", &lib.initialize) &&
            base::ResolveFunction(module, "WinUsb_Free", &lib.free) &&
            base::ResolveFunction(module, "WinUsb_GetDescriptor", &lib.getDescriptor) &&
            base::ResolveFunction(module, "WinUsb_QueryInterfaceSettings",
                                  &lib.queryInterfaceSettings) &&
            base::ResolveFunction(module, "WinUsb_QueryPipe", &lib.queryPipe) &&
            base::ResolveFunction(module, "WinUsb_SetPipePolicy", &lib.setPipePolicy) &&
            base::ResolveFunction(module, "WinUsb_ReadPipe", &lib.readPipe) &&
            base::ResolveFunction(module, "WinUsb_WritePipe", &lib.writePipe) &&
            base::ResolveFunction(module, "WinUsb_GetOverlappedResult", &lib.getOverlappedResult) &&
            base::ResolveFunction(module, "WinUsb_AbortPipe", &lib.abortPipe);
    });
    return lib.loaded ? &lib : nullptr;
}

// Must live on the heap: Release ends with delete this, and Release is the only way the object is
// destroyed.
class WinUsbInterface final : public UsbInterface {
  public:
    // Takes ownership of the open device file and of the WinUSB handle made from it; Init must
    // succeed before the object is handed to a caller.
    WinUsbInterface(const WinUsbLibrary* lib, base::UniqueFile file, WINUSB_INTERFACE_HANDLE handle)
        : lib_(lib), file_(std::move(file)), handle_(handle) {}

    // Reads the descriptors and finds the bulk pipes; false when the interface is unusable.
    bool Init() {
        // Both descriptor reads reuse got, and a read shorter than the target struct counts as
        // failure, so the cached descriptors are never left partly filled.
        ULONG got = 0;
        if (!lib_->getDescriptor(handle_, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 reinterpret_cast<PUCHAR>(&device_), sizeof(device_), &got) ||
            got < sizeof(device_)) {
            return false;
        }
        if (!lib_->getDescriptor(handle_, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                                 reinterpret_cast<PUCHAR>(&config_), sizeof(config_), &got) ||
            got < sizeof(config_)) {
            return false;
        }
        USB_INTERFACE_DESCRIPTOR desc{};
        // Only alternate setting 0 is queried, here and for every pipe below.
        if (!lib_->queryInterfaceSettings(handle_, 0, &desc)) return false;
        // The WinUSB descriptor is copied byte for byte into the ADB type, so the two layouts must
        // match; the assert turns a size mismatch into a build error.
        static_assert(sizeof(desc) == sizeof(interface_));
        memcpy(&interface_, &desc, sizeof(desc));
        // Endpoints past kMaxEndpoints are ignored so pipes_ cannot overflow; pipeCount_ counts
        // only pipes actually queried and later bounds GetEndpointInformation.
        for (UCHAR i = 0; i < desc.bNumEndpoints && i < kMaxEndpoints; ++i) {
            if (!lib_->queryPipe(handle_, 0, i, &pipes_[i])) return false;
            ++pipeCount_;
            // The first bulk IN and first bulk OUT pipe become the defaults; later bulk pipes are
            // still listed but never chosen. Example: bulk 0x81, bulk 0x02, bulk 0x83 give bulkIn_
            // 0 and bulkOut_ 1.
            if (pipes_[i].PipeType != UsbdPipeTypeBulk) continue;
            if (USB_ENDPOINT_DIRECTION_IN(pipes_[i].PipeId)) {
                if (bulkIn_ < 0) bulkIn_ = i;
            } else if (bulkOut_ < 0) {
                bulkOut_ = i;
            }
        }
        // Transfer indexes pipes_ with bulkIn_ and bulkOut_ unchecked, so an interface missing
        // either direction is refused here.
        if (bulkIn_ < 0 || bulkOut_ < 0) {
            ::SetLastError(ERROR_DEVICE_NOT_AVAILABLE);
            return false;
        }
        return true;
    }

    // Abort skips a pipe whose index is still -1, so Release also works on an object whose Init
    // failed. Pending transfers are cancelled before the handle is freed; file_ closes during
    // delete, after the WinUSB handle is gone.
    void Release() noexcept override {
        Abort(Pipe::kBulkIn);
        Abort(Pipe::kBulkOut);
        lib_->free(handle_);
        delete this;
    }

    // The three descriptor getters copy data cached by Init and do no device I/O.
    bool GetDeviceDescriptor(AdbUsbDeviceDescriptor* desc) noexcept override {
        if (!desc) return Fail(ERROR_INVALID_PARAMETER);
        *desc = device_;
        return true;
    }
    bool GetConfigurationDescriptor(AdbUsbConfigurationDescriptor* desc) noexcept override {
        if (!desc) return Fail(ERROR_INVALID_PARAMETER);
        *desc = config_;
        return true;
    }
    bool GetInterfaceDescriptor(AdbUsbInterfaceDescriptor* desc) noexcept override {
        if (!desc) return Fail(ERROR_INVALID_PARAMETER);
        *desc = interface_;
        return true;
    }

    bool GetEndpointInformation(uint8_t index, AdbEndpointInformation* info) noexcept override {
        if (!info) return Fail(ERROR_INVALID_PARAMETER);
        // The two default constants pick the chosen bulk pipes; any other value is taken as a
        // direct index into pipes_.
        int i = index == kAdbDefaultBulkReadEndpoint    ? bulkIn_
                : index == kAdbDefaultBulkWriteEndpoint ? bulkOut_
                                                        : index;
        // Rejects a default pipe that was never found (-1) as well as indices past the pipes
        // queried in Init.
        if (i < 0 || i >= pipeCount_) return Fail(ERROR_INVALID_PARAMETER);
        const WINUSB_PIPE_INFORMATION& p = pipes_[i];
        info->max_packet_size = p.MaximumPacketSize;
        // The pipe information carries no transfer limit, so the largest unsigned long is
        // reported.
        info->max_transfer_size = 0xFFFFFFFFul;
        switch (p.PipeType) {
            case UsbdPipeTypeControl:
                info->endpoint_type = AdbEndpointTypeControl;
                break;
            case UsbdPipeTypeIsochronous:
                info->endpoint_type = AdbEndpointTypeIsochronous;
                break;
            case UsbdPipeTypeBulk:
                info->endpoint_type = AdbEndpointTypeBulk;
                break;
            case UsbdPipeTypeInterrupt:
                info->endpoint_type = AdbEndpointTypeInterrupt;
                break;
            default:
                info->endpoint_type = AdbEndpointTypeInvalid;
                break;
        }
        info->endpoint_address = p.PipeId;
        info->polling_interval = p.Interval;
        // Zero because Init only queries alternate setting 0.
        info->setting_index = 0;
        return true;
    }

    // Reads the string descriptor from the device on every call. *length is set to the character
    // count even when the buffer is too small, so a caller can size a buffer and call again; no
    // terminating null is written.
    bool GetSerialNumber(wchar_t* buffer, unsigned long capacity,
                         unsigned long* length) noexcept override {
        if (!length) return Fail(ERROR_INVALID_PARAMETER);
        // An index of 0 means the device declares no serial string.
        if (device_.iSerialNumber == 0) return Fail(ERROR_NOT_FOUND);
        // A string descriptor is at most 255 bytes.
        UCHAR raw[256] = {};
        ULONG got = 0;
        if (!lib_->getDescriptor(handle_, USB_STRING_DESCRIPTOR_TYPE, device_.iSerialNumber, 0x0409,
                                 raw, sizeof(raw), &got)) {
            return false;
        }
        // Byte 0 of a string descriptor is its length and byte 1 its type.
        if (got < 2 || raw[1] != USB_STRING_DESCRIPTOR_TYPE) return Fail(ERROR_NOT_FOUND);
        // Uses the smaller of the declared length and the bytes received. Example: raw[0] = 26 and
        // got = 26 give bytes 26 and units (26 - 2) / 2 = 12.
        ULONG bytes = raw[0] < got ? raw[0] : got;
        ULONG units = bytes >= 2 ? (bytes - 2) / 2 : 0;
        *length = units;
        if (!buffer || capacity < units) return Fail(ERROR_INSUFFICIENT_BUFFER);
        for (ULONG i = 0; i < units; ++i) {
            // Each character is rebuilt from two bytes, low byte first.
            buffer[i] = static_cast<wchar_t>(raw[2 + 2 * i] | (raw[3 + 2 * i] << 8));
        }
        return true;
    }

    // Synchronous transfer on a default bulk pipe. It relies on Init having found both pipes, so
    // the pipes_ index is never -1.
    bool Transfer(Pipe pipe, void* buffer, unsigned long size, unsigned long* done,
                  unsigned long timeoutMs) noexcept override {
        // Cleared first so every failure path leaves *done at 0.
        if (done) *done = 0;
        if (!buffer && size) return Fail(ERROR_INVALID_PARAMETER);
        UCHAR id = pipes_[pipe == Pipe::kBulkIn ? bulkIn_ : bulkOut_].PipeId;
        ULONG timeout = timeoutMs;
        // The timeout is set as pipe policy before each transfer so each call gets its own
        // timeout.
        if (!lib_->setPipePolicy(handle_, id, PIPE_TRANSFER_TIMEOUT, sizeof(timeout), &timeout)) {
            return false;
        }
        // A fresh manual-reset event per call, closed when event goes out of scope.
        base::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event.valid()) return false;
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        ULONG moved = 0;
        auto* bytes = static_cast<PUCHAR>(buffer);
        BOOL ok = pipe == Pipe::kBulkIn ? lib_->readPipe(handle_, id, bytes, size, nullptr, &ov)
                                        : lib_->writePipe(handle_, id, bytes, size, nullptr, &ov);
        // ERROR_IO_PENDING only means the transfer was queued; any other failure returns with the
        // call's own error.
        if (!ok && ::GetLastError() != ERROR_IO_PENDING) return false;
        // Waiting (TRUE) blocks until the transfer finishes or the pipe timeout ends it.
        if (!lib_->getOverlappedResult(handle_, &ov, &moved, TRUE)) {
            // WinUSB reports its pipe timeout as ERROR_SEM_TIMEOUT already; keep that promise.
            if (::GetLastError() == WAIT_TIMEOUT) ::SetLastError(ERROR_SEM_TIMEOUT);
            return false;
        }
        if (done) *done = moved;
        return true;
    }

    // Cancels outstanding transfers on that pipe; does nothing when the pipe was never found.
    void Abort(Pipe pipe) noexcept override {
        int i = pipe == Pipe::kBulkIn ? bulkIn_ : bulkOut_;
        if (i >= 0) lib_->abortPipe(handle_, pipes_[i].PipeId);
    }

  private:
    static constexpr int kMaxEndpoints = 32;

    // Sets the thread's last error and returns false, so each failure is a single return
    // statement.
    static bool Fail(DWORD error) {
        ::SetLastError(error);
        return false;
    }

    const WinUsbLibrary* lib_;
    // file_ backs handle_ and is closed only when the object is deleted, after Release has freed
    // handle_.
    base::UniqueFile file_;
    WINUSB_INTERFACE_HANDLE handle_;
    // Filled once by Init and returned by the getters.
    AdbUsbDeviceDescriptor device_{};
    AdbUsbConfigurationDescriptor config_{};
    AdbUsbInterfaceDescriptor interface_{};
    WINUSB_PIPE_INFORMATION pipes_[kMaxEndpoints] = {};
    // Number of filled entries in pipes_.
    int pipeCount_ = 0;
    // Index into pipes_, or -1 until Init finds a matching bulk pipe.
    int bulkIn_ = -1;
    int bulkOut_ = -1;
};

// Every failure returns nullptr with the thread's last error set; only a fully initialized object
// is returned.
UsbInterface* Instantiate(const wchar_t* devicePath) {
    if (!devicePath || !*devicePath) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const WinUsbLibrary* lib = LoadWinUsb();
    if (!lib) {
        ::SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // WinUsb_Initialize requires a handle opened with FILE_FLAG_OVERLAPPED. When CreateFileW
    // fails, its own error code is passed on.
    base::UniqueFile file(::CreateFileW(devicePath, GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
    if (!file.valid()) return nullptr;
    WINUSB_INTERFACE_HANDLE handle = nullptr;
    if (!lib->initialize(file.get(), &handle)) {
        // The path opened but WinUSB cannot drive it: the function is bound to another
        // driver. An unplug between the two calls keeps its own code.
        DWORD error = ::GetLastError();
        // Codes meaning the device vanished or refused access pass through unchanged; any other
        // code becomes ERROR_NOT_SUPPORTED.
        if (error != kErrorNoSuchDevice && error != ERROR_DEVICE_NOT_CONNECTED &&
            error != ERROR_FILE_NOT_FOUND && error != ERROR_ACCESS_DENIED) {
            ::SetLastError(ERROR_NOT_SUPPORTED);
        }
        return nullptr;
    }
    // nothrow turns allocation failure into an error code. The handle is freed here because no
    // object owns it yet; the local file closes on return.
    auto* object = new (std::nothrow) WinUsbInterface(lib, std::move(file), handle);
    if (!object) {
        lib->free(handle);
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!object->Init()) {
        // The error is saved before Release, whose calls can overwrite it, and a zero code is
        // replaced so the caller never sees a failure reported as success.
        DWORD error = ::GetLastError();
        object->Release();
        ::SetLastError(error ? error : ERROR_DEVICE_NOT_AVAILABLE);
        return nullptr;
    }
    return object;
}

}  // namespace
}  // namespace usb

// Exported with C linkage; exceptions must not cross the DLL boundary, so any that escapes becomes
// nullptr with ERROR_NOT_ENOUGH_MEMORY.
extern "C" usb::UsbInterface* __cdecl InstantiateWinUsbInterface(const wchar_t* devicePath) {
    try {
        return usb::Instantiate(devicePath);
    } catch (...) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}
