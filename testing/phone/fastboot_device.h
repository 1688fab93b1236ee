#pragma once
// The simulated phone's fastboot side: a bootloader reached over TCP.

#include <atomic>
#include <string>

namespace phone {

// Serves fastboot-over-TCP clients, one at a time, on `listenFd` (a socket
// already bound to 127.0.0.1 and listening) until `stop` becomes true.
// Partitions are files in `partitionDir`: `flash NAME` writes NAME.img there
// with exactly the downloaded bytes, `erase NAME` empties it. `serial` is what
// getvar serialno answers.
void ServeFastboot(int listenFd, const std::string& partitionDir, const std::string& serial,
                   const std::atomic<bool>& stop);

}  // namespace phone
