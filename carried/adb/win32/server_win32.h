#pragma once
// Our adb server on Windows: the listening socket, the phones through AdbWinApi.dll and TCP,
// the keys, and the detached process the client starts.

#include <cstdint>
#include <string>

namespace adb::win32 {

// Exit codes of the server process that the client explains.
inline constexpr int kServerCannotListen = 3;

// Starts `adb -P port fork-server server` detached (no console, no inherited handle) and
// returns once it listens; false with *error otherwise.
bool StartBackgroundServer(std::uint16_t port, std::string* error);

// Runs the server in this process until host:kill, the idle end, or a failure to listen.
int RunServerHere(std::uint16_t port, bool detached);

}  // namespace adb::win32
