/*
 * Loads AdbWinApi.dll into a table of function pointers and builds USB access on it. AdbHandle
 * owns one DLL handle and holds a shared_ptr to the table, whose module member frees the library
 * only when the last holder is gone. ListInterfaces enumerates interface paths; OpenInterface
 * opens one, checks its class, subclass and protocol, opens both bulk pipes and records serial and
 * packet sizes. DrainStaleInput discards queued input, and IsGoneCode and UsbErrorText classify
 * Windows error codes for the USB transports.
 */
#include "carried/platform/win32/usb_api_win32.h"

#include <chrono>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <utility>

#include "base/win32/system_dll.h"
#include "base/win32/wide_win32.h"
#include "carried/platform/win32/program_win32.h"

namespace platform::win32 {
namespace {

// ERROR_NO_SUCH_DEVICE, which older SDK headers lack.
constexpr DWORD kErrorNoSuchDevice = 433;

std::size_t PacketSize(const AdbApi& api, ADBAPIHANDLE iface, std::uint8_t endpoint) {
    AdbEndpointInformation info{};
    // Falls back to 512 when the query fails or reports a zero packet size.
    if (api.getEndpointInformation(iface, endpoint, &info) && info.max_packet_size > 0) {
        return info.max_packet_size;
    }
    return 512;  // high-speed bulk
}

std::string SerialOf(const AdbApi& api, ADBAPIHANDLE iface) {
    std::wstring buffer(128, L'\0');
    // Up to three attempts, each after growing the buffer to the size the DLL asked for.
    for (int attempt = 0; attempt < 3; ++attempt) {
        unsigned long size = static_cast<unsigned long>(buffer.size());
        if (api.getSerialNumber(iface, buffer.data(), &size, false)) {
            // Trims at the first NUL, since the buffer is longer than the serial.
            buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
            return base::Narrow(buffer);
        }
        // Stops unless the DLL asked for a strictly larger buffer of at most 4096 characters, so a
        // bogus size cannot loop or allocate wildly.
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= buffer.size() || size > 4096) {
            break;
        }
        buffer.assign(size, L'\0');
    }
    return "";
}

}  // namespace

std::shared_ptr<const AdbApi> LoadAdbApi(const std::wstring& dllPath) {
    // Suppresses system error dialogs while loading, restoring the previous mode right away.
    UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // LOAD_WITH_ALTERED_SEARCH_PATH makes the DLL's own dependencies resolve from its folder.
    HMODULE module = ::LoadLibraryExW(dllPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ::SetErrorMode(oldMode);
    if (module == nullptr) return nullptr;
    auto api = std::make_shared<AdbApi>();
    // The deleter runs when the last shared_ptr to the table is released, so any live AdbHandle
    // keeps the DLL loaded.
    api->module = std::shared_ptr<void>(module, [](void* m) { ::FreeLibrary(HMODULE(m)); });
    // All eleven entry points must resolve; if any is missing the table is dropped, freeing the
    // library, and null is returned.
    bool ok =
        base::ResolveFunction(module, "AdbEnumInterfaces", &api->enumInterfaces) &&
        base::ResolveFunction(module, "AdbNextInterface", &api->nextInterface) &&
        base::ResolveFunction(module, "AdbCreateInterfaceByName", &api->createInterfaceByName) &&
        base::ResolveFunction(module, "AdbGetSerialNumber", &api->getSerialNumber) &&
        base::ResolveFunction(module, "AdbGetUsbInterfaceDescriptor",
                              &api->getInterfaceDescriptor) &&
        base::ResolveFunction(module, "AdbGetEndpointInformation", &api->getEndpointInformation) &&
        base::ResolveFunction(module, "AdbOpenDefaultBulkReadEndpoint", &api->openBulkRead) &&
        base::ResolveFunction(module, "AdbOpenDefaultBulkWriteEndpoint", &api->openBulkWrite) &&
        base::ResolveFunction(module, "AdbReadEndpointSync", &api->readEndpoint) &&
        base::ResolveFunction(module, "AdbWriteEndpointSync", &api->writeEndpoint) &&
        base::ResolveFunction(module, "AdbCloseHandle", &api->closeHandle);
    if (!ok) return nullptr;
    return api;
}

std::shared_ptr<const AdbApi> LoadAdbApiBesideProgram() {
    std::wstring folder = ProgramFolder();
    if (folder.empty()) return nullptr;
    return LoadAdbApi(folder + L"AdbWinApi.dll");
}

AdbHandle::AdbHandle(std::shared_ptr<const AdbApi> api, ADBAPIHANDLE h)
    : api_(std::move(api)), h_(h) {}

AdbHandle::AdbHandle(AdbHandle&& o) noexcept
    : api_(std::move(o.api_)), h_(std::exchange(o.h_, nullptr)) {}

AdbHandle& AdbHandle::operator=(AdbHandle&& o) noexcept {
    if (this != &o) {
        // Closes the handle held now before taking over the other one.
        reset();
        api_ = std::move(o.api_);
        h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
}

void AdbHandle::reset() {
    // h_ is nulled before the close call, so a second reset is harmless.
    if (h_ != nullptr) api_->closeHandle(std::exchange(h_, nullptr));
}

std::vector<std::wstring> ListInterfaces(const std::shared_ptr<const AdbApi>& api) {
    std::vector<std::wstring> names;
    if (!api) return names;
    AdbHandle list(api, api->enumInterfaces(kAndroidUsbClassId, true, true, true));
    if (!list.valid()) return names;
    // Aligned storage for AdbInterfaceInfo with its name after it; grown for a longer path.
    std::vector<unsigned long long> storage(2048 / sizeof(unsigned long long));
    // At most 256 calls, growth retries included, bounding the loop if the DLL never reports an
    // end.
    for (int guard = 0; guard < 256; ++guard) {
        unsigned long size = static_cast<unsigned long>(storage.size() * sizeof storage[0]);
        auto* info = reinterpret_cast<AdbInterfaceInfo*>(storage.data());
        if (!api->nextInterface(list.get(), info, &size)) {
            // Grows only when the asked size is larger than now and under 64 KiB, e.g. 3000 bytes
            // gives 3000/8+1 = 376 elements, 3008 bytes.
            if (::GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > storage.size() * 8 &&
                size < 65536) {
                storage.resize(size / sizeof storage[0] + 1);
                continue;
            }
            break;  // ERROR_NO_MORE_ITEMS, or a failure: stop either way
        }
        // Bounds wcsnlen to the bytes after the header, so an unterminated name cannot be read
        // past the buffer.
        std::size_t capacity =
            (storage.size() * sizeof storage[0] - offsetof(AdbInterfaceInfo, device_name)) /
            sizeof(wchar_t);
        std::wstring name(info->device_name, wcsnlen(info->device_name, capacity));
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

OpenError OpenInterface(const std::shared_ptr<const AdbApi>& api, const std::wstring& path,
                        std::uint8_t protocol, OpenedInterface* out, DWORD* code) {
    *code = 0;
    AdbHandle iface(api, api->createInterfaceByName(path.c_str()));
    if (!iface.valid()) {
        *code = ::GetLastError();
        // Access and sharing failures mean another program holds the interface.
        if (*code == ERROR_ACCESS_DENIED || *code == ERROR_SHARING_VIOLATION) {
            return OpenError::kInUse;
        }
        if (*code == ERROR_NOT_SUPPORTED) return OpenError::kDriverNotSupported;
        return IsGoneCode(*code) ? OpenError::kGone : OpenError::kOther;
    }
    AdbUsbInterfaceDescriptor desc{};
    // A descriptor that cannot be read is treated the same as a wrong class, subclass or protocol.
    if (!api->getInterfaceDescriptor(iface.get(), &desc) ||
        desc.bInterfaceClass != kAdbInterfaceClass ||
        desc.bInterfaceSubClass != kAdbInterfaceSubclass || desc.bInterfaceProtocol != protocol) {
        return OpenError::kNotAPhone;
    }
    AdbHandle in(api, api->openBulkRead(iface.get(), AdbOpenAccessTypeReadWrite,
                                        AdbOpenSharingModeReadWrite));
    AdbHandle outPipe(api, api->openBulkWrite(iface.get(), AdbOpenAccessTypeReadWrite,
                                              AdbOpenSharingModeReadWrite));
    if (!in.valid() || !outPipe.valid()) {
        *code = ::GetLastError();
        return OpenError::kOther;
    }
    // *out is written only on full success; every earlier return leaves it untouched.
    out->descriptor = desc;
    out->serial = SerialOf(*api, iface.get());
    out->inPacket = PacketSize(*api, iface.get(), kAdbDefaultBulkReadEndpoint);
    out->outPacket = PacketSize(*api, iface.get(), kAdbDefaultBulkWriteEndpoint);
    out->iface = std::move(iface);
    out->in = std::move(in);
    out->out = std::move(outPipe);
    return OpenError::kNone;
}

// Takes the text between the second and third '#', e.g. usb#vid_x&pid_y#abc123#{...} gives
// "ABC123"; a part containing '&' or an empty part gives "".
std::string SerialFromPath(const std::wstring& path) {
    std::size_t a = path.find(L'#');
    std::size_t b = a == std::wstring::npos ? a : path.find(L'#', a + 1);
    std::size_t c = b == std::wstring::npos ? b : path.find(L'#', b + 1);
    if (c == std::wstring::npos) return "";
    std::wstring part = path.substr(b + 1, c - b - 1);
    if (part.empty() || part.find(L'&') != std::wstring::npos) return "";
    for (wchar_t& ch : part) ch = static_cast<wchar_t>(std::towupper(ch));
    return base::Narrow(part);
}

// ERROR_NO_SUCH_DEVICE on Windows 10 1903 and later, ERROR_DEVICE_NOT_CONNECTED before,
// ERROR_BAD_COMMAND or ERROR_GEN_FAILURE from some controllers; the others when the handle
// was closed under a transfer or the interface is no longer there.
bool IsGoneCode(DWORD code) {
    return code == kErrorNoSuchDevice || code == ERROR_DEVICE_NOT_CONNECTED ||
           code == ERROR_BAD_COMMAND || code == ERROR_GEN_FAILURE || code == ERROR_FILE_NOT_FOUND ||
           code == ERROR_OPERATION_ABORTED || code == ERROR_INVALID_HANDLE;
}

std::string UsbErrorText(DWORD code) {
    // Gone codes are checked first, so the unplug message wins over the switch below.
    if (IsGoneCode(code)) {
        return "closed: the phone was unplugged or reset its USB connection (error " +
               std::to_string(code) + ")";
    }
    switch (code) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return kInUseText;
        case ERROR_NOT_SUPPORTED:
            return kDriverText;
        default:
            return "Windows error " + std::to_string(code);
    }
}

// Reads with a quietMs timeout until a read times out or fails, maxBytes have been dropped, or
// maxMs has passed; returns the bytes discarded.
std::size_t DrainStaleInput(const AdbApi& api, ADBAPIHANDLE in, int quietMs, std::size_t maxBytes,
                            int maxMs) {
    // A whole number of packets of every size, so a read never splits one.
    static constexpr unsigned long kChunk = 64 * 1024;
    std::vector<unsigned char> buffer(kChunk);
    std::size_t dropped = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (dropped < maxBytes && std::chrono::steady_clock::now() < end) {
        unsigned long got = 0;
        // A timeout (the phone is quiet) or a failure ends it; the first message then meets
        // whatever the failure was.
        if (!api.readEndpoint(in, buffer.data(), kChunk, &got,
                              static_cast<unsigned long>(quietMs))) {
            break;
        }
        // Only the running total is kept; the data is overwritten by the next read.
        dropped += got;
    }
    return dropped;
}

}  // namespace platform::win32
