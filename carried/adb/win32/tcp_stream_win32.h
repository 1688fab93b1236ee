#pragma once
// TCP connections through Winsock, as a ByteStream with timeouts on connect and on every read.

#include <memory>
#include <string>

#include "carried/adb/core/channel.h"

namespace adb::win32 {

// Starts Winsock once per process; false when it cannot be started.
bool StartWinsock();

std::unique_ptr<ByteStream> ConnectTcp(const std::string& host, std::uint16_t port, int timeoutMs,
                                       std::string* error);

}  // namespace adb::win32
