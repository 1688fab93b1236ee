#pragma once
// The phone's app installation as "cmd package" runs it: a streamed install (adb install) and
// uninstall. The installed packages are the PackageStore's.

#include <cstddef>
#include <string>
#include <vector>

#include "packages.h"

namespace phone {

struct InstallRequest {
    size_t size = 0;       // -S: the APK's bytes that follow on the stream
    bool replace = false;  // -r
};

// Whether `command` (an exec: service's command line) is a streamed install
// "cmd package install [-r] [-d] [-g] -S SIZE", with the words quoted or not.
bool ParseStreamedInstall(const std::string& command, InstallRequest* request);

// Installs the APK; returns what the package manager prints.
std::string InstallApk(const InstallRequest& request, const std::string& apk, PackageStore* store);

// "install [-r] [-d] [-g] PATH" from words[at] on, PATH a phone path under filesDir (adb's
// install on phones without "cmd"); what it prints and its exit code.
int InstallPath(const std::vector<std::string>& words, size_t at, const std::string& filesDir,
                PackageStore* store, std::string* out);

// "rm [-f] PATH..." of phone paths under filesDir.
int Remove(const std::vector<std::string>& words, const std::string& filesDir, std::string* err);

// "uninstall [-k] [--user N] PACKAGE" from words[at] on; what it prints and its exit code.
int Uninstall(const std::vector<std::string>& words, size_t at, PackageStore* store,
              std::string* out);

}  // namespace phone
