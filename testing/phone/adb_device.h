#pragma once
// The simulated phone's ADB side: one TCP connection from a host, served as
// adbd would, or misbehaving in one of the fault modes.

#include <atomic>
#include <string>

#include "keys.h"
#include "shell.h"

namespace phone {

enum class Mode { kNormal, kOffline, kUnauthorized, kNoAuth, kGarbage, kDrop, kBigOutput };

struct AdbSetup {
    Mode mode = Mode::kNormal;
    int android = 11;  // 11: shell_v2, 1 MiB payloads, no sums; 6: legacy shell, 4 KiB, sums
    ShellSetup shell;
    KeyRing* keys = nullptr;
    int acceptDelayMs = 0;  // how long the "user" takes to allow a new key
    std::string eventFile;  // gets a line per reboot request ("reboot bootloader")
    // A5: "allow once" lets in this connection only; "always allow" stores the key.
    bool allowOnce = false;
    std::string promptFile;  // gets a line "prompt" per allow dialog shown
    std::string filesDir;    // the phone's files for sync: (push, pull): /sdcard/x is DIR/sdcard/x
};

// Serves the host on `fd` until it goes away or `stop` becomes true; closes fd.
void ServeAdbConnection(int fd, const AdbSetup& setup, const std::atomic<bool>& stop);

// Appends one line to the log given with --log (no-op without it).
void LogLine(const std::string& line);
void SetLogFile(const std::string& path);

}  // namespace phone
