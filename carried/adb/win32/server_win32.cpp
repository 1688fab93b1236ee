#include "carried/adb/win32/server_win32.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <mutex>

#include "base/win32/environment_win32.h"
#include "base/win32/wide_win32.h"
#include "carried/adb/core/host_server.h"
#include "carried/adb/win32/console_win32.h"
#include "carried/adb/win32/key_store_win32.h"
#include "carried/adb/win32/tcp_stream_win32.h"
#include "carried/adb/win32/usb_phones_win32.h"
#include "carried/platform/win32/tcp_socket_win32.h"

namespace adb::win32 {
namespace {

// Owns one listening socket, which the destructor closes; Close resets it to INVALID_SOCKET so the
// destructor does not close it a second time.
class Listener {
  public:
    ~Listener() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
    }

    // 127.0.0.1 only, and exclusively: no other program may bind the port beside us.
    bool Open(std::uint16_t port, std::string* error) {
        socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == INVALID_SOCKET) {
            *error = "no socket (Winsock error " + std::to_string(WSAGetLastError()) + ")";
            return false;
        }
        BOOL exclusive = TRUE;
        setsockopt(socket_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // An old server that is still ending may hold the port for a moment.
        for (int attempt = 0;; ++attempt) {
            // Six binds at most: attempts 0 to 4 each fail into a 100 ms sleep, and a failure on
            // attempt 5 returns the error, so a held port is waited on for about half a second.
            if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
            int code = WSAGetLastError();
            if (attempt >= 5) {
                *error = "cannot bind to 127.0.0.1:" + std::to_string(port) + " (Winsock error " +
                         std::to_string(code) + ")";
                return false;
            }
            Sleep(100);
        }
        if (listen(socket_, SOMAXCONN) != 0) {
            *error = "cannot listen (Winsock error " + std::to_string(WSAGetLastError()) + ")";
            return false;
        }
        return true;
    }

    void Close() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }

    // Waits up to timeoutMs for a pending connection, so the caller's loop regains control between
    // waits; nullptr on timeout, on a select error, after Close, or when accept fails.
    std::unique_ptr<ClientSocket> Accept(int timeoutMs) {
        if (socket_ == INVALID_SOCKET) return nullptr;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket_, &readable);
        // Splits the milliseconds into seconds and microseconds, e.g. 1500 becomes 1 s and 500000
        // us; Winsock ignores the first argument of select.
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (select(0, &readable, nullptr, nullptr, &tv) <= 0) return nullptr;
        SOCKET client = accept(socket_, nullptr, nullptr);
        if (client == INVALID_SOCKET) return nullptr;
        return AdoptSocket(std::uintptr_t(client));
    }

  private:
    SOCKET socket_ = INVALID_SOCKET;
};

// Holds the listener by reference, so the listener must outlive it; USB access and the key store
// are built on first use.
class WindowsServerPlatform : public ServerPlatform {
  public:
    WindowsServerPlatform(Listener& listener, bool detached)
        : listener_(listener), err_(STD_ERROR_HANDLE), detached_(detached) {}

    std::unique_ptr<ClientSocket> Accept(int timeoutMs) override {
        return listener_.Accept(timeoutMs);
    }
    void StopListening() override { listener_.Close(); }

    std::unique_ptr<ClientSocket> ConnectTcp(const std::string& host, std::uint16_t port,
                                             int timeoutMs, std::string* error) override {
        return ConnectTcpSocket(host, port, timeoutMs, error);
    }

    std::vector<std::string> UsbInterfaces() override {
        std::lock_guard<std::mutex> lock(usbMutex_);
        // Loaded on the first poll, so that a client that finds the server never loads it.
        if (!usbLoaded_) {
            // Set before loading, so a failed load that leaves usb_ null is not tried again on
            // later polls.
            usbLoaded_ = true;
            usb_ = LoadAdbApi(ModuleFolder() + L"AdbWinApi.dll");
        }
        std::vector<std::string> names;
        for (const std::wstring& name : UsbInterfaceNames(usb_)) {
            names.push_back(base::Narrow(name));
        }
        return names;
    }

    std::unique_ptr<UsbPhone> OpenUsb(const std::string& name) override {
        std::lock_guard<std::mutex> lock(usbMutex_);
        return OpenUsbPhone(usb_, base::Widen(name));
    }

    Authenticator& Keys() override {
        // Built on the first call and kept from then on; its log callback routes key messages
        // through Log below.
        if (!keys_) {
            keys_ = std::make_unique<KeyStore>(
                DefaultAndroidDir(), base::EnvironmentUtf8(L"ADB_VENDOR_KEYS"), DefaultKeyComment(),
                [this](std::string_view text) { Log(text); });
        }
        return *keys_;
    }

    std::string Environment(const char* name) override {
        return base::EnvironmentUtf8(base::Widen(name).c_str());
    }

    void Log(std::string_view line) override {
        if (detached_) return;  // a detached server has nowhere to write
        std::lock_guard<std::mutex> lock(logMutex_);
        std::string text(line);
        // At most one newline is added, e.g. "listening" is written as "adb server: listening"
        // plus a newline; logMutex_ keeps lines from different threads whole.
        if (text.empty() || text.back() != '\n') text += '\n';
        err_.Write("adb server: " + text);
    }

  private:
    Listener& listener_;
    StdWriter err_;
    bool detached_;
    std::mutex usbMutex_;
    bool usbLoaded_ = false;
    std::shared_ptr<const AdbApi> usb_;
    std::unique_ptr<KeyStore> keys_;
    std::mutex logMutex_;
};

}  // namespace

// Returns kServerCannotListen when Winsock cannot start or the port cannot be bound, which
// StartBackgroundServer reads back as the child's exit code; otherwise 0 once HostServer::Run
// returns.
int RunServerHere(std::uint16_t port, bool detached) {
    std::string winsockError;
    if (!platform::win32::StartWinsock(&winsockError)) return kServerCannotListen;
    Listener listener;
    std::string error;
    if (!listener.Open(port, &error)) {
        if (!detached) StdWriter(STD_ERROR_HANDLE).Write("adb: " + error + "\n");
        return kServerCannotListen;
    }
    // Declared after listener, so it is destroyed first while the listener it refers to still
    // exists.
    WindowsServerPlatform platform(listener, detached);
    platform.Log("listening on 127.0.0.1:" + std::to_string(port));
    HostServer server(platform);
    server.Run();
    return 0;
}

bool StartBackgroundServer(std::uint16_t port, std::string* error) {
    std::wstring program = ModulePath();
    std::wstring line = L"adb -P " + std::to_wstring(port) + L" fork-server server";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    // No handle is inherited (a program capturing our output through a pipe must see its end
    // when we exit), no console, and out of the caller's job where Windows allows it.
    DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
    // The first call also leaves the caller's job; when that fails, the second starts the child
    // without breakaway. line.data() is a writable buffer because CreateProcessW may modify the
    // command line.
    BOOL started =
        CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                       flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &created);
    if (!started) {
        started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags,
                                 nullptr, nullptr, &startup, &created);
    }
    if (!started) {
        *error = "cannot start the server (Windows error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    CloseHandle(created.hThread);
    bool listening = false;
    DWORD code = STILL_ACTIVE;
    // Each round probes the port with a 200 ms connect, then waits 50 ms for the child to exit;
    // the probe connection closes as soon as the returned stream is destroyed.
    for (int i = 0; i < 200 && !listening; ++i) {
        std::string ignored;
        if (ConnectTcp("127.0.0.1", port, 200, &ignored)) {
            listening = true;
            break;
        }
        if (WaitForSingleObject(created.hProcess, 50) == WAIT_OBJECT_0) {
            GetExitCodeProcess(created.hProcess, &code);
            break;
        }
    }
    CloseHandle(created.hProcess);
    if (listening) return true;
    // code stays STILL_ACTIVE unless the child exited during polling, which separates a timeout
    // from an early exit.
    if (code == DWORD(kServerCannotListen)) {
        *error =
            "port " + std::to_string(port) + " is held by another program or reserved by Windows";
    } else if (code != STILL_ACTIVE) {
        *error = "the server ended at once (exit code " + std::to_string(code) + ")";
    } else {
        *error = "the server did not start listening within 10 s";
    }
    return false;
}

}  // namespace adb::win32
