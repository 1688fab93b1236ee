#pragma once
// Blocking socket writes for the simulated phone's sides (TCP adbd, fastboot, the USB model).

#include <sys/socket.h>

#include <cerrno>
#include <string_view>

namespace phone {

// Sends every byte of `bytes`; false when the peer is gone.
inline bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace phone
