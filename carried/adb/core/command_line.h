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

struct WindowSize {
    int rows = 0;
    int cols = 0;
    int xPixels = 0;
    int yPixels = 0;
};

// The user's console, set up for an interactive shell: keys arrive raw (Ctrl+C as the byte
// 0x03, arrows and the like as VT sequences, text as UTF-8), output is shown as a terminal's.
// Its end puts the console back as it was.
class Terminal {
  public:
    virtual ~Terminal() = default;
    virtual WindowSize Size() = 0;
    // Waits up to timeoutMs for keys: their bytes are appended to *typed, and *resized is set
    // when the window changed size. kClosed once the console's input has ended.
    virtual IoStatus Read(std::string* typed, bool* resized, int timeoutMs) = 0;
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

    // Standard input: a console, or a file or pipe whose bytes a shell passes to the phone.
    virtual bool StdinIsConsole() { return false; }
    // Blocks until standard input (not a console) gives bytes; kClosed at its end.
    virtual IoStatus ReadStdin(std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
        (void)buffer;
        (void)capacity;
        *got = 0;
        return IoStatus::kClosed;
    }
    // The console as a terminal for an interactive shell; nullptr when there is none.
    virtual std::unique_ptr<Terminal> OpenTerminal() { return nullptr; }
    // Writes a new key pair: PATH (PEM, PKCS#8) and PATH.pub (Android's public-key form and a
    // comment); false with *error when it cannot.
    virtual bool WriteNewKey(const std::string& path, std::string* error) {
        (void)path;
        *error = "this adb cannot make keys";
        return false;
    }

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
