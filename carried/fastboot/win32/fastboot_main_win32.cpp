// fastboot.exe: the command line of tool.h over Win32. Arguments arrive as UTF-16 and are UTF-8
// inside; output goes to the console as UTF-16, or as UTF-8 bytes when redirected.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/win32/environment_win32.h"
#include "base/win32/system_dll.h"
#include "base/win32/unique_handle_win32.h"
#include "base/win32/wide_win32.h"
#include "carried/fastboot/tcp_transport.h"
#include "carried/fastboot/tool.h"
#include "carried/fastboot/win32/usb_transport_win32.h"
#include "carried/platform/win32/tcp_socket_win32.h"

namespace {

// Passed to each connect attempt in OpenTcp.
constexpr int kConnectTimeoutMs = 3000;

// Turns the Win32 codes of opening or reading an image into short messages; any other code is
// shown by number.
std::string FileError(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return "no such file";
        case ERROR_ACCESS_DENIED:
            return "access denied";
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return "the file is in use by another program";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return "not enough memory";
        default:
            return "Windows error " + std::to_string(code);
    }
}

// Writes text to a standard handle: UTF-16 to a console, UTF-8 bytes to a file or pipe.
void WriteText(DWORD which, std::string_view text) {
    HANDLE h = ::GetStdHandle(which);
    // Nothing is written for an empty text or a process without that handle.
    if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console, so a file or pipe takes the byte path below.
    if (::GetConsoleMode(h, &mode)) {
        std::wstring wide = base::Widen(text);
        const wchar_t* p = wide.data();
        size_t left = wide.size();
        while (left > 0) {
            // Writes at most 8192 UTF-16 units per call and advances by what was taken; a failed
            // call or one that takes nothing ends the output instead of looping.
            DWORD chunk = left > 8192 ? 8192 : static_cast<DWORD>(left);
            DWORD done = 0;
            if (!::WriteConsoleW(h, p, chunk, &done, nullptr) || done == 0) return;
            p += done;
            left -= done;
        }
        return;
    }
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        // WriteFile takes a DWORD count, so bytes go out in pieces of at most 1 MiB.
        DWORD chunk = left > (1u << 20) ? (1u << 20) : static_cast<DWORD>(left);
        DWORD done = 0;
        if (!::WriteFile(h, p, chunk, &done, nullptr) || done == 0) return;
        p += done;
        left -= done;
    }
}

// A TCP transport together with the socket under it.
class OwnedTcpTransport final : public fastboot::Transport {
  public:
    // stream_ is declared before tcp_, so the socket exists when tcp_ is bound to it and outlives
    // tcp_ on destruction.
    explicit OwnedTcpTransport(std::unique_ptr<fastboot::ByteStream> stream)
        : stream_(std::move(stream)), tcp_(*stream_) {}

    fastboot::IoStatus Handshake(std::string* error) { return tcp_.Handshake(error); }

    fastboot::IoStatus Write(const uint8_t* data, size_t size, std::string* error) override {
        return tcp_.Write(data, size, error);
    }
    fastboot::IoStatus Read(uint8_t* buffer, size_t capacity, size_t* got, int timeoutMs,
                            std::string* error) override {
        return tcp_.Read(buffer, capacity, got, timeoutMs, error);
    }
    size_t MaxWriteSize() const override { return tcp_.MaxWriteSize(); }

  private:
    std::unique_ptr<fastboot::ByteStream> stream_;
    fastboot::TcpTransport tcp_;
};

// A file read at any offset. Its size is taken when it is opened: a file that shrinks while
// it is sent ends the transfer with an error instead of sending a short image.
class FileSource final : public fastboot::ImageSource {
  public:
    FileSource(base::UniqueFile file, uint64_t size) : file_(std::move(file)), size_(size) {}

    uint64_t Size() const override { return size_; }

    bool ReadAt(uint64_t offset, uint8_t* buffer, size_t size, std::string* error) override {
        // Checked in this order so size_ - offset never goes below zero: with size_ 100, offset 90
        // and size 20, 20 > 10 fails before any read.
        if (offset > size_ || size > size_ - offset) {
            *error = "read past the end of the file";
            return false;
        }
        while (size > 0) {
            // Reads at most 16 MiB per call, since ReadFile counts in a DWORD.
            DWORD chunk = size > (16u << 20) ? (16u << 20) : static_cast<DWORD>(size);
            OVERLAPPED at = {};
            // The OVERLAPPED offset is split into its low and high 32 bits, so each read starts at
            // the given position without moving a shared file pointer.
            at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD got = 0;
            if (!::ReadFile(file_.get(), buffer, chunk, &got, &at)) {
                DWORD code = ::GetLastError();
                *error = code == ERROR_HANDLE_EOF ? "the file became shorter while it was read"
                                                  : FileError(code);
                return false;
            }
            // A successful read of 0 bytes means the end of the file was reached before size_.
            if (got == 0) {
                *error = "the file became shorter while it was read";
                return false;
            }
            buffer += got;
            offset += got;
            size -= got;
        }
        return true;
    }

  private:
    base::UniqueFile file_;
    uint64_t size_;
};

class Win32Platform final : public fastboot::Platform {
  public:
    Win32Platform() {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        // Seconds divides the counter by this rate; it stays 1 only if the constructor were
        // skipped.
        frequency_ = static_cast<double>(f.QuadPart);
    }

    void WriteOut(std::string_view text) override { WriteText(STD_OUTPUT_HANDLE, text); }
    void WriteErr(std::string_view text) override { WriteText(STD_ERROR_HANDLE, text); }

    std::string Environment(const char* name) override {
        return base::EnvironmentUtf8(base::Widen(name).c_str());
    }

    double Seconds() override {
        LARGE_INTEGER now;
        ::QueryPerformanceCounter(&now);
        return static_cast<double>(now.QuadPart) / frequency_;
    }

    void Sleep(int ms) override { ::Sleep(static_cast<DWORD>(ms)); }

    std::vector<fastboot::UsbDevice> ListUsb() override {
        return fastboot::win32::ListUsbDevices();
    }

    std::unique_ptr<fastboot::Transport> OpenUsb(const fastboot::UsbDevice& device,
                                                 std::string* error) override {
        return fastboot::win32::OpenUsbDevice(device, error);
    }

    std::unique_ptr<fastboot::Transport> OpenTcp(const std::string& host, int port, bool* retry,
                                                 std::string* error) override {
        std::unique_ptr<fastboot::ByteStream> stream = platform::win32::TcpSocket::Connect(
            host, static_cast<std::uint16_t>(port), kConnectTimeoutMs, retry, error);
        if (!stream) return nullptr;
        // The transport takes ownership of the socket, so dropping it on a failed handshake also
        // closes the connection.
        auto transport = std::make_unique<OwnedTcpTransport>(std::move(stream));
        fastboot::IoStatus s = transport->Handshake(error);
        if (s == fastboot::IoStatus::kOk) return transport;
        // A device that closes or stays silent may still be starting; a wrong answer will not
        // get better.
        *retry = s == fastboot::IoStatus::kTimeout || s == fastboot::IoStatus::kClosed;
        return nullptr;
    }

    std::unique_ptr<fastboot::ImageSource> OpenFile(const std::string& path,
                                                    std::string* error) override {
        base::UniqueFile file;
        if (!Open(path, &file, error)) return nullptr;
        LARGE_INTEGER n;
        // The size is taken once here and fixes how much FileSource will ever read.
        if (!::GetFileSizeEx(file.get(), &n)) {
            *error = FileError(::GetLastError());
            return nullptr;
        }
        return std::make_unique<FileSource>(std::move(file), static_cast<uint64_t>(n.QuadPart));
    }

  private:
    static bool Open(const std::string& path, base::UniqueFile* file, std::string* error) {
        std::wstring wide = base::Widen(path);
        DWORD attributes = ::GetFileAttributesW(wide.c_str());
        // A folder gets its own message here; when attributes cannot be read at all, CreateFileW
        // below reports the error.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            *error = "it is a folder, not a file";
            return false;
        }
        // Other programs may read the file while it is open but not write to it.
        file->reset(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                  nullptr));
        if (!file->valid()) {
            *error = FileError(::GetLastError());
            return false;
        }
        return true;
    }

    double frequency_ = 1;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    base::RestrictDllSearch();  // no DLL from our own folder but ours, by full path
    std::vector<std::string> args;
    // argv[0], the program path, is left out; every argument is turned into UTF-8.
    for (int i = 1; i < argc; ++i) args.push_back(base::Narrow(argv[i]));
    Win32Platform platform;
    return fastboot::RunFastboot(args, platform);
}
