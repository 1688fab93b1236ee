#pragma once
// fastboot's command line: parses the arguments, finds the device, runs the commands and prints
// what Debian's fastboot prints. Everything system-specific comes through Platform, so this
// runs unchanged in fastboot.exe and in the native tests.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "carried/fastboot/sparse.h"
#include "carried/fastboot/transport.h"

namespace fastboot {

inline constexpr char kToolVersion[] = "1.0.0";

struct UsbDevice {
    std::string serial;
    std::string path;  // the device path, shown by devices -l
};

class Platform {
  public:
    virtual ~Platform() = default;
    virtual void WriteOut(std::string_view text) = 0;  // stdout
    virtual void WriteErr(std::string_view text) = 0;  // stderr
    virtual std::string Environment(const char* name) = 0;
    virtual double Seconds() = 0;  // a monotonic clock
    virtual void Sleep(int ms) = 0;

    // The USB fastboot interfaces present now.
    virtual std::vector<UsbDevice> ListUsb() = 0;
    virtual std::unique_ptr<Transport> OpenUsb(const UsbDevice& device, std::string* error) = 0;
    // Connects and shakes hands. *retry is true when nothing answered at the address (the device
    // may still be starting), false when something answered wrongly.
    virtual std::unique_ptr<Transport> OpenTcp(const std::string& host, int port, bool* retry,
                                               std::string* error) = 0;

    // Opens a file to send; nullptr with *error ("no such file", "it is a folder, not a
    // file", ...) when it cannot be read.
    virtual std::unique_ptr<ImageSource> OpenFile(const std::string& path, std::string* error) = 0;
};

// Runs one fastboot command line (arguments after the program name, UTF-8); returns the exit
// code.
int RunFastboot(const std::vector<std::string>& args, Platform& platform);

}  // namespace fastboot
