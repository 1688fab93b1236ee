#include "carried/adb/win32/usb_phones_win32.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "base/win32/wide.h"

namespace adb::win32 {
namespace {

// One handle from AdbWinApi.dll, closed through the DLL.
class ApiHandle {
  public:
    ApiHandle() = default;
    ApiHandle(std::shared_ptr<const AdbApi> api, ADBAPIHANDLE h) : api_(std::move(api)), h_(h) {}
    ~ApiHandle() { reset(); }
    ApiHandle(ApiHandle&& o) noexcept : api_(std::move(o.api_)), h_(std::exchange(o.h_, nullptr)) {}
    ApiHandle& operator=(ApiHandle&& o) noexcept {
        if (this != &o) {
            reset();
            api_ = std::move(o.api_);
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ApiHandle(const ApiHandle&) = delete;
    ApiHandle& operator=(const ApiHandle&) = delete;

    ADBAPIHANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr; }
    void reset() {
        if (h_ != nullptr) api_->closeHandle(std::exchange(h_, nullptr));
    }

  private:
    std::shared_ptr<const AdbApi> api_;
    ADBAPIHANDLE h_ = nullptr;
};

std::string ErrorText(const char* what, DWORD code) {
    return std::string(what) + " failed (error " + std::to_string(code) + ")";
}

// The DLL treats a timeout of 0 as "wait forever"; we never want that.
unsigned long TimeoutOf(int timeoutMs) {
    return timeoutMs > 0 ? static_cast<unsigned long>(timeoutMs) : 1;
}

class ApiPhone : public UsbPhone, public UsbPipes {
  public:
    ApiPhone(std::shared_ptr<const AdbApi> api, ApiHandle iface, ApiHandle in, ApiHandle out,
             std::string serial, std::size_t inPacket, std::size_t outPacket)
        : api_(std::move(api)),
          interface_(std::move(iface)),
          in_(std::move(in)),
          out_(std::move(out)),
          serial_(std::move(serial)),
          inPacket_(inPacket),
          outPacket_(outPacket) {}

    ~ApiPhone() override {
        // Endpoints before the interface they belong to.
        in_.reset();
        out_.reset();
        interface_.reset();
    }

    const std::string& Serial() const override { return serial_; }
    UsbPipes& Pipes() override { return *this; }

    bool WriteTransfer(const std::uint8_t* data, std::size_t size, int timeoutMs,
                       std::string* error) override {
        unsigned long written = 0;
        if (size > 0xFFFFFFFFu) {
            *error = "a USB transfer too large";
            return false;
        }
        if (!api_->writeEndpoint(out_.get(), const_cast<std::uint8_t*>(data), (unsigned long)size,
                                 &written, TimeoutOf(timeoutMs))) {
            DWORD code = GetLastError();
            *error = code == ERROR_SEM_TIMEOUT ? std::string("the phone stopped taking data")
                                               : ErrorText("USB write", code);
            return false;
        }
        if (written != size) {
            *error = "USB write sent " + std::to_string(written) + " of " + std::to_string(size) +
                     " bytes";
            return false;
        }
        return true;
    }

    ReadStatus ReadTransfer(std::uint8_t* buffer, std::size_t capacity, std::size_t* got,
                            int timeoutMs, std::string* error) override {
        unsigned long n = 0;
        unsigned long want = capacity > 0x100000 ? 0x100000 : (unsigned long)capacity;
        if (!api_->readEndpoint(in_.get(), buffer, want, &n, TimeoutOf(timeoutMs))) {
            DWORD code = GetLastError();
            if (code == ERROR_SEM_TIMEOUT) return ReadStatus::kTimeout;
            *error = ErrorText("USB read", code);
            // A phone pulled out mid-read.
            if (code == ERROR_DEVICE_NOT_CONNECTED || code == ERROR_FILE_NOT_FOUND ||
                code == ERROR_OPERATION_ABORTED) {
                return ReadStatus::kClosed;
            }
            return ReadStatus::kFailed;
        }
        *got = n;
        return ReadStatus::kOk;
    }

    std::size_t WriteMaxPacketSize() const override { return outPacket_; }
    std::size_t ReadMaxPacketSize() const override { return inPacket_; }

  private:
    std::shared_ptr<const AdbApi> api_;
    ApiHandle interface_;
    ApiHandle in_;
    ApiHandle out_;
    std::string serial_;
    std::size_t inPacket_;
    std::size_t outPacket_;
};

std::size_t PacketSize(const AdbApi& api, ADBAPIHANDLE iface, std::uint8_t endpoint) {
    AdbEndpointInformation info{};
    if (api.getEndpointInformation(iface, endpoint, &info) && info.max_packet_size > 0) {
        return info.max_packet_size;
    }
    return 512;  // high-speed bulk
}

std::string SerialOf(const AdbApi& api, ADBAPIHANDLE iface) {
    std::wstring buffer(128, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        unsigned long size = (unsigned long)buffer.size();
        if (api.getSerialNumber(iface, buffer.data(), &size, false)) {
            buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
            return base::Narrow(buffer);
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= buffer.size() || size > 4096) {
            break;
        }
        buffer.assign(size, L'\0');
    }
    return "";
}

std::unique_ptr<UsbPhone> OpenPhone(const std::shared_ptr<const AdbApi>& api, const wchar_t* name) {
    ApiHandle iface(api, api->createInterfaceByName(name));
    if (!iface.valid()) return nullptr;
    AdbUsbInterfaceDescriptor desc{};
    if (!api->getInterfaceDescriptor(iface.get(), &desc) ||
        desc.bInterfaceClass != kAdbInterfaceClass ||
        desc.bInterfaceSubClass != kAdbInterfaceSubclass ||
        desc.bInterfaceProtocol != kAdbInterfaceProtocol) {
        return nullptr;  // fastboot, or something else entirely
    }
    ApiHandle in(api, api->openBulkRead(iface.get(), AdbOpenAccessTypeReadWrite,
                                        AdbOpenSharingModeReadWrite));
    ApiHandle out(api, api->openBulkWrite(iface.get(), AdbOpenAccessTypeReadWrite,
                                          AdbOpenSharingModeReadWrite));
    if (!in.valid() || !out.valid()) return nullptr;
    std::string serial = SerialOf(*api, iface.get());
    std::size_t inPacket = PacketSize(*api, iface.get(), kAdbDefaultBulkReadEndpoint);
    std::size_t outPacket = PacketSize(*api, iface.get(), kAdbDefaultBulkWriteEndpoint);
    return std::make_unique<ApiPhone>(api, std::move(iface), std::move(in), std::move(out),
                                      std::move(serial), inPacket, outPacket);
}

template <typename Fn>
bool Resolve(HMODULE module, const char* name, Fn* fn) {
    *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return *fn != nullptr;
}

}  // namespace

std::shared_ptr<const AdbApi> LoadAdbApi(const std::wstring& dllPath) {
    UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryExW(dllPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    SetErrorMode(oldMode);
    if (module == nullptr) return nullptr;
    auto api = std::make_shared<AdbApi>();
    api->module = std::shared_ptr<void>(module, [](void* m) { FreeLibrary(HMODULE(m)); });
    bool ok = Resolve(module, "AdbEnumInterfaces", &api->enumInterfaces) &&
              Resolve(module, "AdbNextInterface", &api->nextInterface) &&
              Resolve(module, "AdbCreateInterfaceByName", &api->createInterfaceByName) &&
              Resolve(module, "AdbGetSerialNumber", &api->getSerialNumber) &&
              Resolve(module, "AdbGetUsbInterfaceDescriptor", &api->getInterfaceDescriptor) &&
              Resolve(module, "AdbGetEndpointInformation", &api->getEndpointInformation) &&
              Resolve(module, "AdbOpenDefaultBulkReadEndpoint", &api->openBulkRead) &&
              Resolve(module, "AdbOpenDefaultBulkWriteEndpoint", &api->openBulkWrite) &&
              Resolve(module, "AdbReadEndpointSync", &api->readEndpoint) &&
              Resolve(module, "AdbWriteEndpointSync", &api->writeEndpoint) &&
              Resolve(module, "AdbCloseHandle", &api->closeHandle);
    if (!ok) return nullptr;
    return api;
}

std::vector<std::unique_ptr<UsbPhone>> OpenUsbPhones(const std::shared_ptr<const AdbApi>& api) {
    std::vector<std::unique_ptr<UsbPhone>> phones;
    if (!api) return phones;
    ApiHandle list(api, api->enumInterfaces(kAndroidUsbClassId, true, true, true));
    if (!list.valid()) return phones;
    // Aligned storage for AdbInterfaceInfo with its name after it.
    std::vector<unsigned long long> storage(2048 / sizeof(unsigned long long));
    std::vector<std::wstring> names;
    for (int guard = 0; guard < 256; ++guard) {
        unsigned long size = (unsigned long)(storage.size() * sizeof storage[0]);
        auto* info = reinterpret_cast<AdbInterfaceInfo*>(storage.data());
        if (!api->nextInterface(list.get(), info, &size)) {
            if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > storage.size() * 8 &&
                size < 65536) {
                storage.resize(size / sizeof storage[0] + 1);
                continue;
            }
            break;  // ERROR_NO_MORE_ITEMS, or a failure: stop either way
        }
        std::size_t capacity =
            (storage.size() * sizeof storage[0] - offsetof(AdbInterfaceInfo, device_name)) /
            sizeof(wchar_t);
        names.emplace_back(info->device_name, wcsnlen(info->device_name, capacity));
    }
    list.reset();
    for (const std::wstring& name : names) {
        if (auto phone = OpenPhone(api, name.c_str())) phones.push_back(std::move(phone));
    }
    return phones;
}

std::vector<std::wstring> UsbInterfaceNames(const std::shared_ptr<const AdbApi>& api) {
    std::vector<std::wstring> names;
    if (!api) return names;
    ApiHandle list(api, api->enumInterfaces(kAndroidUsbClassId, true, true, true));
    if (!list.valid()) return names;
    std::vector<unsigned long long> storage(2048 / sizeof(unsigned long long));
    for (int guard = 0; guard < 256; ++guard) {
        unsigned long size = (unsigned long)(storage.size() * sizeof storage[0]);
        auto* info = reinterpret_cast<AdbInterfaceInfo*>(storage.data());
        if (!api->nextInterface(list.get(), info, &size)) {
            if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > storage.size() * 8 &&
                size < 65536) {
                storage.resize(size / sizeof storage[0] + 1);
                continue;
            }
            break;
        }
        std::size_t capacity =
            (storage.size() * sizeof storage[0] - offsetof(AdbInterfaceInfo, device_name)) /
            sizeof(wchar_t);
        names.emplace_back(info->device_name, wcsnlen(info->device_name, capacity));
    }
    return names;
}

std::unique_ptr<UsbPhone> OpenUsbPhone(const std::shared_ptr<const AdbApi>& api,
                                       const std::wstring& name) {
    if (!api) return nullptr;
    return OpenPhone(api, name.c_str());
}

}  // namespace adb::win32
