// What the package manager answers (as real phones print it, checked with Debian's adb install
// and uninstall in testing/e2e/adb_files_test.py):
//   P1: a streamed install reads exactly -S bytes from the stream, then prints one line:
//       "Success", or "Failure [CODE: detail]", and the stream closes.
//   P2: installing a package that is there without -r fails with
//       "Failure [INSTALL_FAILED_ALREADY_EXISTS: Attempt to re-install PKG without first
//       uninstalling.]".
//   P3: bytes that are not a zip archive fail with "Failure [INSTALL_PARSE_FAILED_NOT_APK: ...]".
//   P4: pm install PATH (phones without "cmd") prints "\tpkg: PATH" and then the same line.
//   P5: uninstall prints "Success" (exit 0), or "Failure [DELETE_FAILED_INTERNAL_ERROR]"
//       (exit 1) for a package that is not installed.
// The simulated phone does not read a real manifest: an APK here is a zip whose bytes hold
// "package=NAME" followed by a line end, which names its package.

#include "installer.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace phone {
namespace {

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool in = false;
    for (char c : line) {
        if (c == ' ') {
            if (in) words.push_back(word);
            word.clear();
            in = false;
        } else if (c == '\'') {
            in = true;
        } else {
            word += c;
            in = true;
        }
    }
    if (in) words.push_back(word);
    return words;
}

bool ValidPackage(const std::string& name) {
    if (name.empty() || name.size() > 255 || name.find('.') == std::string::npos) return false;
    for (char c : name) {
        bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_';
        if (!fine) return false;
    }
    return true;
}

}  // namespace

bool ParseStreamedInstall(const std::string& command, InstallRequest* request) {
    std::vector<std::string> w = Words(command);
    size_t at = 0;
    if (w.size() >= 2 && w[0] == "cmd" && w[1] == "package") {
        at = 2;
    } else if (!w.empty() && w[0] == "pm") {
        at = 1;
    } else {
        return false;
    }
    if (at >= w.size() || w[at] != "install") return false;
    *request = InstallRequest();
    bool sized = false;
    for (size_t i = at + 1; i < w.size(); ++i) {
        if (w[i] == "-S" && i + 1 < w.size()) {
            char* end = nullptr;
            request->size = std::strtoull(w[i + 1].c_str(), &end, 10);
            sized = end && *end == '\0' && !w[i + 1].empty();
            ++i;
        } else if (w[i] == "-r") {
            request->replace = true;
        }
    }
    return sized;
}

std::string InstallApk(const InstallRequest& request, const std::string& apk, PackageStore* store) {
    const std::string where = "/data/app/vmdl1000.tmp/base.apk";
    if (apk.compare(0, 4, std::string("PK\x03\x04", 4)) != 0) {  // P3
        return "Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse " + where +
               ": Failed to load asset path " + where + "]\n";
    }
    size_t at = apk.find("package=");
    std::string name;
    if (at != std::string::npos) {
        size_t end = apk.find_first_of("\r\n", at);
        if (end != std::string::npos) name = apk.substr(at + 8, end - at - 8);
    }
    if (!ValidPackage(name)) {
        return "Failure [INSTALL_PARSE_FAILED_MANIFEST_MALFORMED: Failed parse during "
               "installPackageLI: " +
               where + " (at Binary XML file line #1): <manifest> has no valid package]\n";
    }
    if (store->State(name) && !request.replace) {  // P2
        return "Failure [INSTALL_FAILED_ALREADY_EXISTS: Attempt to re-install " + name +
               " without first uninstalling.]\n";
    }
    store->Add(name);
    return "Success\n";  // P1
}

namespace {

// The machine path of a phone path, or "" for one that is not absolute or climbs out.
std::string MapPath(const std::string& filesDir, const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos ||
        (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0)) {
        return "";
    }
    return filesDir + path;
}

}  // namespace

int InstallPath(const std::vector<std::string>& words, size_t at, const std::string& filesDir,
                PackageStore* store, std::string* out) {
    InstallRequest request;
    std::string path;
    for (size_t i = at + 1; i < words.size(); ++i) {
        if (words[i] == "-r") {
            request.replace = true;
        } else if (words[i][0] != '-') {
            path = words[i];
        }
    }
    *out += "\tpkg: " + path + "\n";  // P4
    std::ifstream f(MapPath(filesDir, path), std::ios::binary);
    if (path.empty() || !f) {
        *out += "Failure [INSTALL_FAILED_INVALID_URI]\n";
        return 0;
    }
    std::string apk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    *out += InstallApk(request, apk, store);
    return 0;
}

int Remove(const std::vector<std::string>& words, const std::string& filesDir, std::string* err) {
    int status = 0;
    for (size_t i = 1; i < words.size(); ++i) {
        // adb's own "rm 'PATH' </dev/null": the shell passes the redirection on as a word.
        if (words[i] == "-f" || words[i] == "</dev/null") continue;
        std::string path = MapPath(filesDir, words[i]);
        if (path.empty() || ::unlink(path.c_str()) != 0) {
            *err += "rm: " + words[i] + ": No such file or directory\n";
            status = 1;
        }
    }
    return status;
}

int Uninstall(const std::vector<std::string>& words, size_t at, PackageStore* store,
              std::string* out) {
    std::string package;
    for (size_t i = at + 1; i < words.size(); ++i) {
        if (words[i] == "-k") continue;
        if (words[i] == "--user") {
            ++i;
            continue;
        }
        package = words[i];
    }
    if (package.empty()) {
        *out += "Error: package name not specified\n";
        return 1;
    }
    if (!store->State(package)) {  // P5
        *out += "Failure [DELETE_FAILED_INTERNAL_ERROR]\n";
        return 1;
    }
    store->Remove(package);
    *out += "Success\n";
    return 0;
}

}  // namespace phone
