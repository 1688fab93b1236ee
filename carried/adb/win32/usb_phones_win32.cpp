/*
 * Presents AdbWinApi.dll interfaces as UsbPhone objects for the adb client and server.
 * OpenUsbPhones opens every listed interface, drains stale input and wraps it in ApiPhone, or in
 * UnusablePhone when it is in use or bound to another driver; the server instead lists names with
 * UsbInterfaceNames and opens one at a time with OpenUsbPhone. ApiPhone remembers the error code
 * that showed the phone unplugged, after which its transfers fail at once; IsGone and
 * UnusableReason tell callers which kind of phone they hold.
 */
#include "carried/adb/win32/usb_phones_win32.h"

#include <windows.h>

#include <cstddef>
#include <utility>

namespace adb::win32 {
namespace {

using platform::win32::AdbHandle;
using platform::win32::IsGoneCode;
using platform::win32::OpenedInterface;
using platform::win32::OpenError;
using platform::win32::UsbErrorText;

// The DLL treats a timeout of 0 as "wait forever"; we never want that.
unsigned long TimeoutOf(int timeoutMs) {
    // Zero and negative timeouts become 1 ms, so a caller asking not to wait gets the shortest
    // wait instead.
    return timeoutMs > 0 ? static_cast<unsigned long>(timeoutMs) : 1;
}

// Holds its own reference to the AdbApi; api_ is declared before opened_, so that reference is
// released only after the handles.
class ApiPhone : public UsbPhone, public UsbPipes {
  public:
    ApiPhone(std::shared_ptr<const AdbApi> api, OpenedInterface opened)
        : api_(std::move(api)), opened_(std::move(opened)) {}

    ~ApiPhone() override {
        // Endpoints before the interface they belong to.
        opened_.in.reset();
        opened_.out.reset();
        opened_.iface.reset();
    }

    const std::string& Serial() const override { return opened_.serial; }
    UsbPipes& Pipes() override { return *this; }

    bool WriteTransfer(const std::uint8_t* data, std::size_t size, int timeoutMs,
                       std::string* error) override {
        // gone_ is sticky: once set, every later write fails with the same text without touching
        // the handle.
        if (gone_ != 0) {
            *error = UsbErrorText(gone_);
            return false;
        }
        // The DLL takes the length as unsigned long, 32 bits on Windows, so larger buffers are
        // refused rather than cut short.
        if (size > 0xFFFFFFFFu) {
            *error = "a USB transfer too large";
            return false;
        }
        unsigned long written = 0;
        if (!api_->writeEndpoint(opened_.out.get(), const_cast<std::uint8_t*>(data),
                                 (unsigned long)size, &written, TimeoutOf(timeoutMs))) {
            DWORD code = GetLastError();
            // Unlike a read, a timed-out write is reported as a failure, with its own message.
            if (IsGoneCode(code)) gone_ = code;
            *error = code == ERROR_SEM_TIMEOUT ? std::string("the phone stopped taking data")
                                               : UsbErrorText(code);
            return false;
        }
        // A short write fails the transfer, e.g. "USB write sent 512 of 1024 bytes".
        if (written != size) {
            *error = "USB write sent " + std::to_string(written) + " of " + std::to_string(size) +
                     " bytes";
            return false;
        }
        return true;
    }

    IoStatus ReadTransfer(std::uint8_t* buffer, std::size_t capacity, std::size_t* got,
                          int timeoutMs, std::string* error) override {
        if (gone_ != 0) {
            *error = UsbErrorText(gone_);
            return IoStatus::kClosed;
        }
        unsigned long n = 0;
        // Reads at most 1 MiB at a time; *got is set only on success.
        unsigned long want = capacity > 0x100000 ? 0x100000 : (unsigned long)capacity;
        if (!api_->readEndpoint(opened_.in.get(), buffer, want, &n, TimeoutOf(timeoutMs))) {
            DWORD code = GetLastError();
            // A read timeout leaves error untouched and gone_ unset, so the caller may read again.
            if (code == ERROR_SEM_TIMEOUT) return IoStatus::kTimeout;
            *error = UsbErrorText(code);
            // A phone pulled out mid-read: no retries on this handle.
            if (IsGoneCode(code)) {
                gone_ = code;
                return IoStatus::kClosed;
            }
            return IoStatus::kFailed;
        }
        *got = n;
        return IoStatus::kOk;
    }

    std::size_t WriteMaxPacketSize() const override { return opened_.outPacket; }
    std::size_t ReadMaxPacketSize() const override { return opened_.inPacket; }
    bool Gone() const { return gone_ != 0; }

  private:
    std::shared_ptr<const AdbApi> api_;
    OpenedInterface opened_;
    DWORD gone_ = 0;  // the code that showed the handle dead
};

// A phone we can see but not use: every transfer fails with the reason, so the command that
// picks it reports that reason instead of "no phone".
class UnusablePhone : public UsbPhone, public UsbPipes {
  public:
    UnusablePhone(std::string serial, std::string reason)
        : serial_(std::move(serial)), reason_(std::move(reason)) {}
    const std::string& Serial() const override { return serial_; }
    UsbPipes& Pipes() override { return *this; }
    bool WriteTransfer(const std::uint8_t*, std::size_t, int, std::string* error) override {
        *error = reason_;
        return false;
    }
    IoStatus ReadTransfer(std::uint8_t*, std::size_t, std::size_t*, int,
                          std::string* error) override {
        *error = reason_;
        return IoStatus::kClosed;
    }
    // Fixed sizes: nothing is ever transferred on this phone.
    std::size_t WriteMaxPacketSize() const override { return 512; }
    std::size_t ReadMaxPacketSize() const override { return 512; }
    const std::string& Reason() const { return reason_; }

  private:
    std::string serial_;
    std::string reason_;
};

}  // namespace

std::vector<std::unique_ptr<UsbPhone>> OpenUsbPhones(const std::shared_ptr<const AdbApi>& api,
                                                     bool includeUnusable) {
    std::vector<std::unique_ptr<UsbPhone>> phones;
    // No DLL means no phones.
    if (!api) return phones;
    for (const std::wstring& name : platform::win32::ListInterfaces(api)) {
        OpenedInterface opened;
        DWORD code = 0;
        switch (platform::win32::OpenInterface(api, name, kAdbInterfaceProtocol, &opened, &code)) {
            case OpenError::kNone:
                // Before our first message: what an earlier program left queued is not ours.
                platform::win32::DrainStaleInput(*api, opened.in.get());
                phones.push_back(std::make_unique<ApiPhone>(api, std::move(opened)));
                break;
            case OpenError::kInUse:
                if (!includeUnusable) break;
                phones.push_back(std::make_unique<UnusablePhone>(
                    platform::win32::SerialFromPath(name), platform::win32::kInUseText));
                break;
            case OpenError::kDriverNotSupported:
                if (!includeUnusable) break;
                phones.push_back(std::make_unique<UnusablePhone>(
                    platform::win32::SerialFromPath(name), platform::win32::kDriverText));
                break;
            default:
                break;  // fastboot, something else, or gone since it was listed
        }
    }
    return phones;
}

std::string UnusableReason(const UsbPhone& phone) {
    auto* unusable = dynamic_cast<const UnusablePhone*>(&phone);
    // Empty for ApiPhone and any other type, as only UnusablePhone carries a reason.
    return unusable ? unusable->Reason() : std::string();
}

bool IsGone(const UsbPhone& phone) {
    auto* opened = dynamic_cast<const ApiPhone*>(&phone);
    // An UnusablePhone is never gone; only an ApiPhone whose transfer hit a gone code is.
    return opened && opened->Gone();
}

std::vector<std::wstring> UsbInterfaceNames(const std::shared_ptr<const AdbApi>& api) {
    return platform::win32::ListInterfaces(api);
}

std::unique_ptr<UsbPhone> OpenUsbPhone(const std::shared_ptr<const AdbApi>& api,
                                       const std::wstring& name) {
    if (!api) return nullptr;
    OpenedInterface opened;
    DWORD code = 0;
    // Every failure, in use and unsupported driver included, gives nullptr; the error code is
    // discarded.
    if (platform::win32::OpenInterface(api, name, kAdbInterfaceProtocol, &opened, &code) !=
        OpenError::kNone) {
        return nullptr;
    }
    // Before our first message: what an earlier program left queued is not ours.
    platform::win32::DrainStaleInput(*api, opened.in.get());
    return std::make_unique<ApiPhone>(api, std::move(opened));
}

}  // namespace adb::win32
