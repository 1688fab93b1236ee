// adb.exe: the command line of our adb client. Everything it does is in the portable core
// (command_line.h); this file joins it to Windows: Winsock, AdbWinApi.dll, the key files and
// the standard handles, and the console as a terminal for an interactive shell.

#include <windows.h>

#include <memory>

#include "base/win32/environment_win32.h"
#include "base/win32/system_dll.h"
#include "base/win32/wide_win32.h"
#include "carried/adb/core/command_line.h"
#include "carried/adb/win32/console_win32.h"
#include "carried/adb/win32/key_store_win32.h"
#include "carried/adb/win32/local_files_win32.h"
#include "carried/adb/win32/server_win32.h"
#include "carried/adb/win32/tcp_stream_win32.h"
#include "carried/adb/win32/terminal_win32.h"
#include "carried/adb/win32/usb_phones_win32.h"

namespace adb::win32 {
namespace {

class WindowsPlatform : public Platform {
  public:
    WindowsPlatform() : out_(STD_OUTPUT_HANDLE), err_(STD_ERROR_HANDLE) {}

    std::string Environment(const char* name) override {
        return base::EnvironmentUtf8(base::Widen(name).c_str());
    }

    std::unique_ptr<ByteStream> ConnectTcp(const std::string& host, std::uint16_t port,
                                           int timeoutMs, std::string* error) override {
        return win32::ConnectTcp(host, port, timeoutMs, error);
    }

    std::vector<std::unique_ptr<UsbPhone>> OpenUsbPhones() override {
        if (!usbLoaded_) {
            usbLoaded_ = true;
            usb_ = LoadAdbApi(ModuleFolder() + L"AdbWinApi.dll");
        }
        return win32::OpenUsbPhones(usb_);
    }

    Authenticator& Keys(std::function<void(std::string_view)> warn) override {
        warn_ = std::move(warn);
        if (!keys_) {
            keys_ = std::make_unique<KeyStore>(
                DefaultAndroidDir(), base::EnvironmentUtf8(L"ADB_VENDOR_KEYS"), DefaultKeyComment(),
                [this](std::string_view text) { warn_(text); });
        }
        return *keys_;
    }

    void WriteOut(std::string_view text) override { out_.Write(text); }
    void WriteErr(std::string_view text) override { err_.Write(text); }
    std::string ProgramPath() override { return base::Narrow(ModulePath()); }
    LocalFiles* Files() override { return &files_; }
    bool OutIsConsole() override { return out_.IsConsole(); }

    bool StdinIsConsole() override { return win32::StdinIsConsole(); }
    IoStatus ReadStdin(std::uint8_t* buffer, std::size_t capacity, std::size_t* got) override {
        return win32::ReadStdin(buffer, capacity, got);
    }
    std::unique_ptr<Terminal> OpenTerminal() override { return OpenConsoleTerminal(); }
    bool WriteNewKey(const std::string& path, std::string* error) override {
        return WriteKeyPair(base::Widen(path), DefaultKeyComment(), error);
    }

    bool CanStartServer() override { return true; }
    bool StartServer(std::uint16_t port, std::string* error) override {
        return StartBackgroundServer(port, error);
    }
    int RunServer(std::uint16_t port, bool detached) override {
        if (detached) {
            // Whatever standard handles the starter had are not ours to write to.
            SetStdHandle(STD_INPUT_HANDLE, nullptr);
            SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
            SetStdHandle(STD_ERROR_HANDLE, nullptr);
        }
        int code = RunServerHere(port, detached);
        // Threads that a stuck phone still holds do not keep the process.
        ExitProcess(UINT(code));
    }

  private:
    StdWriter out_;
    StdWriter err_;
    WindowsFiles files_;
    bool usbLoaded_ = false;
    std::shared_ptr<const AdbApi> usb_;
    std::function<void(std::string_view)> warn_;
    std::unique_ptr<KeyStore> keys_;
};

}  // namespace
}  // namespace adb::win32

int wmain(int argc, wchar_t** argv) {
    base::RestrictDllSearch();  // no DLL from our own folder but ours, by full path
    // No "insert a disk" or missing-DLL boxes: a failure is reported as text.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    adb::win32::WindowsPlatform platform;
    return adb::RunAdbCommand(adb::win32::ArgumentsUtf8(argc, argv), platform);
}
