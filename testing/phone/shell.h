#pragma once
// The phone's shell: a small sh that knows the commands hosts send (pm,
// getprop, echo, ...), with `;`, `&&`, `||`, `$?` and the redirections
// `2>&1`, `>&2`, `>/dev/null`, `2>/dev/null`.

#include <cstddef>
#include <string>

#include "packages.h"

namespace phone {

struct ShellSetup {
    PackageStore* packages = nullptr;
    int android = 11;  // 11 or 6: decides error texts
    std::string serial;
    std::string product, model, device;
    size_t bigSize = 8u << 20;  // bytes that `cat /bigfile` prints
    std::string filesDir;       // the phone's files (pm install PATH, rm): /x is DIR/x
};

struct ShellResult {
    std::string out;
    std::string err;
    int exitCode = 0;
};

ShellResult RunShell(const std::string& commandLine, const ShellSetup& setup);

// `size` bytes of numbered text lines, the same every time.
std::string BigText(size_t size);

}  // namespace phone
