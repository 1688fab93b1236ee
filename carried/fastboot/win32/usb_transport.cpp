/*
 * Reaches fastboot devices over USB through AdbWinApi.dll, loaded on first use by Api() from the
 * program's folder and shared by every later call. ListUsbDevices walks the DLL's interface
 * enumeration and keeps those whose descriptor names the fastboot protocol; OpenUsbDevice opens
 * one such interface with its default bulk read and write endpoints and wraps the three in a
 * UsbTransport. ApiHandle closes each DLL handle through the loaded AdbCloseHandle, so no handle
 * may exist before Api() has loaded. Windows error codes become IoStatus values: codes of a
 * vanished device give kClosed, a timeout gives kTimeout, and anything else gives kError.
 */
#include "carried/fastboot/win32/usb_transport.h"

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cwchar>

#include "base/win32/unique_handle.h"
#include "base/win32/wide.h"
#include "carried/usb/adb_win_api.h"

namespace fastboot::win32 {
namespace {

// Also quoted in the timeout message of Write, so the two must change together.
constexpr unsigned long kWriteTimeoutMs = 5000;
constexpr size_t kMaxUsbWrite = 1024 * 1024;

// The AdbWinApi.dll entry points fastboot uses, loaded once from the program's own folder.
struct AdbApi {
    base::UniqueModule module;
    AdbEnumInterfacesFn enumInterfaces = nullptr;
    AdbNextInterfaceFn nextInterface = nullptr;
    AdbCreateInterfaceByNameFn createInterfaceByName = nullptr;
    AdbGetSerialNumberFn getSerialNumber = nullptr;
    AdbGetUsbInterfaceDescriptorFn getInterfaceDescriptor = nullptr;
    AdbOpenDefaultBulkReadEndpointFn openReadEndpoint = nullptr;
    AdbOpenDefaultBulkWriteEndpointFn openWriteEndpoint = nullptr;
    AdbReadEndpointSyncFn readSync = nullptr;
    AdbWriteEndpointSyncFn writeSync = nullptr;
    AdbCloseHandleFn closeHandle = nullptr;

    // AdbCloseHandle is resolved last and cleared if any lookup failed, so a non-null closeHandle
    // means all ten entry points are present.
    bool loaded() const { return closeHandle != nullptr; }
};

std::wstring ProgramFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // When the path fills the buffer, GetModuleFileNameW returns the buffer size, so n equal
        // to size means a cut path; the buffer then doubles (260, 520, 1040 …) until the whole
        // path fits.
        DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    size_t slash = path.find_last_of(L"\\/");
    // Keeps the trailing separator, so a file name can be appended directly.
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

template <typename Fn>
bool Resolve(HMODULE module, const char* name, Fn* fn) {
    *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    return *fn != nullptr;
}

const AdbApi& Api() {
    // A function-local static is built once, on the first call, even with several threads; a
    // failed load is kept too, and later calls do not retry it.
    static AdbApi api = [] {
        AdbApi a;
        std::wstring folder = ProgramFolder();
        if (folder.empty()) return a;
        // Only our own copy, never one found along PATH.
        a.module.reset(::LoadLibraryW((folder + L"AdbWinApi.dll").c_str()));
        // On failure every pointer stays null, so loaded() reports false.
        if (!a.module.valid()) return a;
        HMODULE m = a.module.get();
        bool ok = Resolve(m, "AdbEnumInterfaces", &a.enumInterfaces) &&
                  Resolve(m, "AdbNextInterface", &a.nextInterface) &&
                  Resolve(m, "AdbCreateInterfaceByName", &a.createInterfaceByName) &&
                  Resolve(m, "AdbGetSerialNumber", &a.getSerialNumber) &&
                  Resolve(m, "AdbGetUsbInterfaceDescriptor", &a.getInterfaceDescriptor) &&
                  Resolve(m, "AdbOpenDefaultBulkReadEndpoint", &a.openReadEndpoint) &&
                  Resolve(m, "AdbOpenDefaultBulkWriteEndpoint", &a.openWriteEndpoint) &&
                  Resolve(m, "AdbReadEndpointSync", &a.readSync) &&
                  Resolve(m, "AdbWriteEndpointSync", &a.writeSync);
        if (!ok || !Resolve(m, "AdbCloseHandle", &a.closeHandle)) a.closeHandle = nullptr;
        return a;
    }();
    return api;
}

// An AdbWinApi handle, closed with AdbCloseHandle.
class ApiHandle {
  public:
    ApiHandle() = default;
    explicit ApiHandle(ADBAPIHANDLE h) : handle_(h) {}
    ~ApiHandle() { reset(); }
    ApiHandle(const ApiHandle&) = delete;
    ApiHandle& operator=(const ApiHandle&) = delete;
    ApiHandle(ApiHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    ApiHandle& operator=(ApiHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }

    ADBAPIHANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr; }
    void reset() {
        // Only handles from a loaded DLL reach here, so closeHandle is set whenever handle_ is not
        // null.
        if (handle_) Api().closeHandle(handle_);
        handle_ = nullptr;
    }

  private:
    ADBAPIHANDLE handle_ = nullptr;
};

bool IsFastbootInterface(ADBAPIHANDLE iface) {
    AdbUsbInterfaceDescriptor d{};
    // Class and subclass must match along with protocol 03, so an adb interface (protocol 01) of
    // the same device is skipped.
    return Api().getInterfaceDescriptor(iface, &d) && d.bInterfaceClass == kAdbInterfaceClass &&
           d.bInterfaceSubClass == kAdbInterfaceSubclass &&
           d.bInterfaceProtocol == kFastbootInterfaceProtocol;
}

std::string SerialOf(ADBAPIHANDLE iface) {
    char buffer[512] = {};
    unsigned long size = sizeof(buffer);
    // Asks for the ANSI form; on any failure, such as a device without a serial, the serial is
    // empty.
    if (!Api().getSerialNumber(iface, buffer, &size, true)) return {};
    // Forces a terminator even if the DLL filled all 512 bytes.
    buffer[sizeof(buffer) - 1] = '\0';
    return buffer;
}

// ERROR_NO_SUCH_DEVICE, which older SDK headers lack.
constexpr DWORD kErrorNoSuchDevice = 433;

// The codes of a device that was pulled out (or reset its USB function): the handle is dead.
bool IsGoneCode(DWORD code) {
    // Each of these codes makes Read and Write return kClosed instead of kError.
    return code == kErrorNoSuchDevice || code == ERROR_DEVICE_NOT_CONNECTED ||
           code == ERROR_BAD_COMMAND || code == ERROR_GEN_FAILURE || code == ERROR_FILE_NOT_FOUND ||
           code == ERROR_OPERATION_ABORTED;
}

std::string WinError(DWORD code) {
    if (IsGoneCode(code)) return "closed: the device is gone (error " + std::to_string(code) + ")";
    switch (code) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return "the device is in use by another program";
        case ERROR_NOT_SUPPORTED:
            return "driver not supported: install the phone's WinUSB driver";
        default:
            return "Windows error " + std::to_string(code);
    }
}

class UsbTransport final : public Transport {
  public:
    UsbTransport(ApiHandle iface, ApiHandle read, ApiHandle write)
        : iface_(std::move(iface)), read_(std::move(read)), write_(std::move(write)) {}
    // Closes both endpoints before the interface they were opened from.
    ~UsbTransport() override {
        read_.reset();
        write_.reset();
        iface_.reset();
    }

    IoStatus Write(const uint8_t* data, size_t size, std::string* error) override {
        unsigned long written = 0;
        // The DLL takes a non-const buffer but only reads it.
        void* buffer = const_cast<uint8_t*>(data);
        // size is cast to unsigned long; callers keep each chunk within MaxWriteSize, 1 MiB.
        if (!Api().writeSync(write_.get(), buffer, static_cast<unsigned long>(size), &written,
                             kWriteTimeoutMs)) {
            DWORD code = ::GetLastError();
            if (code == ERROR_SEM_TIMEOUT) {
                *error = "the device took no data for 5 s";
                return IoStatus::kTimeout;
            }
            *error = "USB write failed: " + WinError(code);
            return IsGoneCode(code) ? IoStatus::kClosed : IoStatus::kError;
        }
        if (written != size) {
            *error = "USB write was cut short (" + std::to_string(written) + " of " +
                     std::to_string(size) + " bytes)";
            return IoStatus::kError;
        }
        return IoStatus::kOk;
    }

    IoStatus Read(uint8_t* buffer, size_t capacity, size_t* got, int timeoutMs,
                  std::string* error) override {
        *got = 0;
        unsigned long read = 0;
        // 0 would mean "wait forever" to the DLL.
        unsigned long wait = timeoutMs > 0 ? static_cast<unsigned long>(timeoutMs) : 1;
        if (!Api().readSync(read_.get(), buffer, static_cast<unsigned long>(capacity), &read,
                            wait)) {
            DWORD code = ::GetLastError();
            if (code == ERROR_SEM_TIMEOUT) return IoStatus::kTimeout;
            *error = "USB read failed: " + WinError(code);
            // A read that returns successfully with 0 bytes is a zero-length packet and is
            // reported as kOk with *got 0.
            return IsGoneCode(code) ? IoStatus::kClosed : IoStatus::kError;
        }
        *got = read;
        return IoStatus::kOk;
    }

    size_t MaxWriteSize() const override { return kMaxUsbWrite; }

  private:
    ApiHandle iface_;
    ApiHandle read_;
    ApiHandle write_;
};

}  // namespace

std::vector<UsbDevice> ListUsbDevices() {
    std::vector<UsbDevice> devices;
    const AdbApi& api = Api();
    if (!api.loaded()) return devices;
    // Takes every interface of the Android USB class; the fastboot ones are picked out below.
    ApiHandle list(api.enumInterfaces(kAndroidUsbClassId, true, true, true));
    if (!list.valid()) return devices;
    // An AdbInterfaceInfo with room for the device path after it; grown when a path is longer.
    std::vector<unsigned char> entry(2048);
    for (;;) {
        unsigned long size = static_cast<unsigned long>(entry.size());
        auto* info = reinterpret_cast<AdbInterfaceInfo*>(entry.data());
        if (!api.nextInterface(list.get(), info, &size)) {
            // The loop grows the buffer only when the DLL asks for more than it has and at most 64
            // KiB; any other failure, including the end of the list, ends it.
            if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= entry.size() ||
                size > 65536) {
                break;
            }
            entry.assign(size, 0);
            continue;
        }
        // Bounds the name scan to the buffer, so a path without a terminator is cut at its end
        // instead of read past it.
        size_t maxChars =
            (entry.size() - offsetof(AdbInterfaceInfo, device_name)) / sizeof(wchar_t);
        std::wstring path(info->device_name, wcsnlen(info->device_name, maxChars));
        if (path.empty()) continue;
        ApiHandle iface(api.createInterfaceByName(path.c_str()));
        // An interface that cannot be opened or is not fastboot is left out; its handle closes at
        // the end of this pass.
        if (!iface.valid() || !IsFastbootInterface(iface.get())) continue;
        devices.push_back(UsbDevice{SerialOf(iface.get()), base::Narrow(path)});
    }
    return devices;
}

std::unique_ptr<Transport> OpenUsbDevice(const UsbDevice& device, std::string* error) {
    const AdbApi& api = Api();
    if (!api.loaded()) {
        *error = "AdbWinApi.dll is missing next to fastboot.exe";
        return nullptr;
    }
    std::wstring path = base::Widen(device.path);
    ApiHandle iface(api.createInterfaceByName(path.c_str()));
    if (!iface.valid()) {
        *error = WinError(::GetLastError());
        return nullptr;
    }
    if (!IsFastbootInterface(iface.get())) {
        *error = "not a fastboot interface";
        return nullptr;
    }
    // If opening an endpoint fails, the ApiHandles already created close on return, so a failed
    // open leaks nothing.
    ApiHandle read(
        api.openReadEndpoint(iface.get(), AdbOpenAccessTypeReadWrite, AdbOpenSharingModeReadWrite));
    if (!read.valid()) {
        *error = "cannot open the read endpoint: " + WinError(::GetLastError());
        return nullptr;
    }
    ApiHandle write(api.openWriteEndpoint(iface.get(), AdbOpenAccessTypeReadWrite,
                                          AdbOpenSharingModeReadWrite));
    if (!write.valid()) {
        *error = "cannot open the write endpoint: " + WinError(::GetLastError());
        return nullptr;
    }
    auto transport =
        std::make_unique<UsbTransport>(std::move(iface), std::move(read), std::move(write));
    // A reply an earlier program never read (the late OKAY of a command it gave up on) is still
    // queued on the device: read it away before our first command, so it is never taken for
    // that command's reply. Short reads, bounded; the pipe is not reset.
    uint8_t stale[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < 256 && std::chrono::steady_clock::now() < until; ++i) {
        size_t got = 0;
        std::string ignored;
        // Stops at the first read that is not kOk; when nothing is queued that is a 60 ms timeout,
        // so an idle device costs only that.
        if (transport->Read(stale, sizeof(stale), &got, 60, &ignored) != IoStatus::kOk) break;
    }
    return transport;
}

}  // namespace fastboot::win32
