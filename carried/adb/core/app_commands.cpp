// adb install and uninstall, through the phone's package manager ("cmd package"), with the
// services Debian's adb 29 opens: an install streams the APK's bytes into
// "exec:cmd package 'install' [OPTIONS] -S SIZE", which reads exactly SIZE bytes and answers
// "Success" or "Failure [REASON]"; uninstall is the shell command
// "cmd package 'uninstall' 'PACKAGE'", whose output and exit code pass through.

#include <algorithm>

#include "carried/adb/core/banner.h"
#include "carried/adb/core/command_line.h"
#include "carried/adb/core/file_commands.h"
#include "carried/adb/core/route.h"
#include "carried/adb/core/shell_session.h"

namespace adb {
namespace {

// An install can take the phone a while (it checks and compiles the app).
constexpr int kAnswerTimeoutMs = 300000;
constexpr std::size_t kMaxAnswer = 64 * 1024;

bool EndsWithApk(const std::string& path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    for (char& c : tail) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return tail == ".apk";
}

// Everything the service prints until it closes (at most kMaxAnswer bytes kept); false with
// *error when the stream fails or stays silent.
bool ReadAnswer(ByteStream& stream, std::string* answer, std::string* error) {
    std::uint8_t buffer[4096];
    for (;;) {
        std::size_t got = 0;
        IoStatus s = stream.ReadSome(buffer, sizeof buffer, &got, kAnswerTimeoutMs, error);
        if (s == IoStatus::kClosed) return true;
        if (s == IoStatus::kTimeout) {
            *error =
                "the phone did not answer within " + std::to_string(kAnswerTimeoutMs / 1000) + " s";
            return false;
        }
        if (s != IoStatus::kOk) return false;
        if (answer->size() < kMaxAnswer) {
            answer->append(reinterpret_cast<const char*>(buffer),
                           std::min(got, kMaxAnswer - answer->size()));
        }
    }
}

// The phone's answer with CR LF ends, and one at the end if it has none.
std::string WithCrLfEnd(const std::string& text) {
    std::string out = WithCrLf(text);
    if (out.empty() || out.back() != '\n') out += "\r\n";
    return out;
}

bool HasFeature(PhoneLink& link, std::string_view name) {
    return adb::HasFeature(link.Features(), name);
}

}  // namespace

int RunInstall(const std::vector<std::string>& args, Platform& platform, LocalFiles& files,
               bool console, const WithPhone& withPhone) {
    std::string options;
    std::vector<std::string> paths;
    for (const std::string& a : args) {
        if (a == "-r" || a == "-d" || a == "-g") {
            options += " '" + a + "'";
        } else if (a.size() > 1 && a[0] == '-') {
            platform.WriteErr("adb: unknown install option " + a + " (supported: -r, -d, -g)\n");
            return 1;
        } else {
            paths.push_back(a);
        }
    }
    if (paths.size() != 1) {
        platform.WriteErr(paths.empty() ? "adb: install requires an argument\n"
                                        : "adb: install takes one APK file (install-multiple "
                                          "is not supported)\n");
        return 1;
    }
    const std::string& apk = paths[0];
    if (!EndsWithApk(apk)) {
        platform.WriteErr("adb: filename doesn't end .apk: " + apk + "\n");
        return 1;
    }
    LocalStat st;
    std::string error;
    if (!files.Stat(apk, &st, &error) || !st.exists || st.isDir) {
        if (error.empty()) error = st.isDir ? "Is a directory" : "No such file or directory";
        platform.WriteErr("adb: failed to stat " + apk + ": " + error + "\n");
        return 1;
    }
    auto input = files.OpenRead(apk, &error);
    if (!input) {
        platform.WriteErr("adb: failed to open " + apk + ": " + error + "\n");
        return 1;
    }
    return withPhone([&](PhoneLink& link) {
        if (!HasFeature(link, "cmd")) {
            // Older phones: the APK goes to /data/local/tmp, pm installs it from there, and
            // it is removed again whatever pm said.
            platform.WriteOut("Performing Push Install\r\n");
            std::string remote = "/data/local/tmp/" + LocalBaseName(apk);
            if (PushTo(link, platform, files, console, {apk}, remote) != 0) return 1;
            int code = link.Shell("pm 'install'" + options + " " + ShellQuoted(remote));
            link.Shell("rm " + ShellQuoted(remote) + " </dev/null");
            return code;
        }
        auto stream = link.OpenService("exec:cmd package 'install'" + options + " -S " +
                                       std::to_string(st.size));
        if (!stream) return 1;
        platform.WriteOut("Performing Streamed Install\r\n");
        std::string chunk(64 * 1024, '\0');
        std::uint64_t sent = 0;
        for (;;) {
            std::size_t got = 0;
            if (!input->Read(chunk.data(), chunk.size(), &got, &error)) {
                platform.WriteErr("adb: failed to read " + apk + ": " + error + "\n");
                return 1;
            }
            if (got == 0) break;
            sent += got;
            if (sent > st.size) break;
            if (WriteAll(*stream, reinterpret_cast<const std::uint8_t*>(chunk.data()), got,
                         kSocketWriteWaitMs, &error) != IoStatus::kOk) {
                platform.WriteErr("adb: failed to install " + apk + ": " + error + "\n");
                return 1;
            }
        }
        if (sent != st.size) {
            // The phone waits for the announced size; it gets no less and no more.
            platform.WriteErr("adb: failed to install " + apk +
                              ": the file changed size while it was sent\n");
            return 1;
        }
        std::string answer;
        if (!ReadAnswer(*stream, &answer, &error)) {
            platform.WriteErr("adb: failed to install " + apk + ": " + error + "\n");
            return 1;
        }
        if (answer.rfind("Success", 0) != 0) {
            if (answer.empty()) answer = "the phone closed the connection without an answer";
            platform.WriteErr("adb: failed to install " + apk + ": " + WithCrLfEnd(answer));
            return 1;
        }
        platform.WriteOut(WithCrLfEnd(answer));
        return 0;
    });
}

int RunUninstall(const std::vector<std::string>& args, Platform& platform,
                 const WithPhone& withPhone) {
    std::string options;
    std::vector<std::string> packages;
    for (const std::string& a : args) {
        if (a == "-k") {
            options += " '-k'";
        } else if (a.size() > 1 && a[0] == '-') {
            platform.WriteErr("adb: unknown uninstall option " + a + " (supported: -k)\n");
            return 1;
        } else {
            packages.push_back(a);
        }
    }
    if (packages.size() != 1) {
        platform.WriteErr(packages.empty() ? "adb: uninstall requires an argument\n"
                                           : "adb: usage: uninstall [-k] PACKAGE\n");
        return 1;
    }
    const std::string& package = packages[0];
    for (char c : package) {
        bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_';
        if (!fine) {
            platform.WriteErr("adb: not a package name: " + package + "\n");
            return 1;
        }
    }
    return withPhone([&](PhoneLink& link) {
        std::string pm = HasFeature(link, "cmd") ? "cmd package" : "pm";
        return link.Shell(pm + " 'uninstall'" + options + " " + ShellQuoted(package));
    });
}

}  // namespace adb
