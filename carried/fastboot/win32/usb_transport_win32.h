#pragma once
// fastboot over USB through AdbWinApi.dll, which is loaded at run time from fastboot.exe's own
// folder. Without the DLL there are simply no USB devices.

#include <memory>
#include <string>
#include <vector>

#include "carried/fastboot/tool.h"
#include "carried/fastboot/transport.h"

namespace fastboot::win32 {

// The fastboot interfaces (class FF/42/03) present now.
std::vector<UsbDevice> ListUsbDevices();

std::unique_ptr<Transport> OpenUsbDevice(const UsbDevice& device, std::string* error);

}  // namespace fastboot::win32
