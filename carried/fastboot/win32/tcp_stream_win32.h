#pragma once
// TCP connections through Winsock for fastboot's TCP transport: a ByteStream with bounded
// connect, read and write waits.

#include <memory>
#include <string>

#include "carried/fastboot/transport.h"

namespace fastboot::win32 {

// Starts Winsock once per process; false (with *error) when it cannot be started.
bool StartWinsock(std::string* error);

// Connects to host:port, waiting at most timeoutMs for each address the name resolves to.
// On failure *retry tells whether trying again later makes sense (nothing listened or answered
// yet) or not (the name cannot be resolved).
std::unique_ptr<ByteStream> ConnectTcp(const std::string& host, int port, int timeoutMs,
                                       bool* retry, std::string* error);

}  // namespace fastboot::win32
