#pragma once
// TCP connections through Winsock (the shared TcpSocket), for the client and the server.

#include <cstdint>
#include <memory>
#include <string>

#include "carried/adb/core/channel.h"
#include "carried/adb/core/host_server.h"

namespace adb::win32 {

std::unique_ptr<ByteStream> ConnectTcp(const std::string& host, std::uint16_t port, int timeoutMs,
                                       std::string* error);
// The same, as a socket another thread can shut down.
std::unique_ptr<ClientSocket> ConnectTcpSocket(const std::string& host, std::uint16_t port,
                                               int timeoutMs, std::string* error);
// Takes ownership of an accepted SOCKET.
std::unique_ptr<ClientSocket> AdoptSocket(std::uintptr_t socket);

}  // namespace adb::win32
