#pragma once
// What adb.exe does with its command line, written against a small Platform interface so that
// every route (direct TCP, a running adb server, direct USB) runs in native tests too.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "carried/adb/core/channel.h"
#include "carried/adb/core/connection.h"

namespace adb {

class LocalFiles;

// A phone found on USB, opened and ready for a handshake.
class UsbPhone {
  public:
    virtual ~UsbPhone() = default;
    virtual const std::string& Serial() const = 0;
    virtual UsbPipes& Pipes() = 0;
};

class Platform {
  public:
    virtual ~Platform() = default;
    // Empty when unset.
    virtual std::string Environment(const char* name) = 0;
    // nullptr with *error when nothing answers within timeoutMs.
    virtual std::unique_ptr<ByteStream> ConnectTcp(const std::string& host, std::uint16_t port,
                                                   int timeoutMs, std::string* error) = 0;
    // Every ADB interface on USB that could be opened (none when the USB library is missing).
    virtual std::vector<std::unique_ptr<UsbPhone>> OpenUsbPhones() = 0;
    // The keys; what goes wrong with the key files is told to `warn`.
    virtual Authenticator& Keys(std::function<void(std::string_view)> warn) = 0;
    virtual void WriteOut(std::string_view text) = 0;
    virtual void WriteErr(std::string_view text) = 0;
    virtual std::string ProgramPath() = 0;
    // The computer's files, for push, pull and install; nullptr where there are none.
    virtual LocalFiles* Files() { return nullptr; }
    // Whether stdout is a console: transfers show their progress line only there.
    virtual bool OutIsConsole() { return false; }

    // Our own background server. A platform that cannot start one (the tests' fakes) leaves
    // these as they are: every command then takes the routes without it.
    virtual bool CanStartServer() { return false; }
    // Starts the server detached on 127.0.0.1:port and returns once it listens; false with
    // *error when it cannot be started or ends before it listens.
    virtual bool StartServer(std::uint16_t port, std::string* error) {
        (void)port;
        *error = "this adb cannot start a server";
        return false;
    }
    // Runs the server in this process until it ends; the exit code.
    virtual int RunServer(std::uint16_t port, bool detached) {
        (void)port;
        (void)detached;
        WriteErr("adb: this adb cannot run a server\n");
        return 1;
    }
};

struct Timeouts {
    Deadlines phone;
    int serverConnectMs = 1000;
    int tcpConnectMs = 10000;
};

// Runs one adb command line (arguments without the program name); returns the exit code.
int RunAdbCommand(const std::vector<std::string>& args, Platform& platform,
                  const Timeouts& timeouts = {});

// "host:port" with a port of 1..65535.
bool ParseTcpSerial(std::string_view serial, std::string* host, std::uint16_t* port);

}  // namespace adb
