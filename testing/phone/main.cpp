// phone_sim: a simulated Android phone for the tests. It plays adbd over TCP
// on 127.0.0.1 (and, when asked, a fastboot bootloader), keeps a
// package manager's state in a file, and can misbehave on purpose.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "adb_device.h"
#include "fastboot_device.h"
#include "keys.h"
#include "packages.h"

namespace {

// Set only by OnSignal and read by the accept loop; the same flag is handed to ServeFastboot and
// to every ServeAdbConnection thread.
std::atomic<bool> stopping{false};

// Installed below for SIGTERM and SIGINT; it only stores the flag, which the main loop sees within
// one 200 ms poll timeout.
void OnSignal(int) {
    stopping.store(true);
}

// Printed as it stands by --help, so any option added to the parser in main belongs here too.
constexpr const char* kHelp =
    R"(usage: phone_sim --state-file FILE [options]

A simulated phone for tests: the device side of ADB over TCP on 127.0.0.1.

  --state-file FILE     package states, lines "PACKAGE STATE"; read at start when
                        it exists, rewritten (atomically) at start and on every change
  --adb-port N          serve ADB on this port; 0 picks a free one (default when
                        no --fastboot-port is given)
  --fastboot-port N     serve fastboot over TCP on this port (0 = free one)
  --fastboot-dir DIR    partition images for fastboot (NAME.img)
  --serial S            what getprop ro.serialno says (default SIMPHONE0001)
  --mode M              normal        allows a new host key as soon as the host
                                      sends it (AUTH RSAPUBLICKEY)
                        unauthorized  never allows a new key (keys given with
                                      --trust-key still work)
                        noauth        no AUTH at all: answers CNXN at once
                        offline       accepts TCP, never answers
                        garbage       answers with random bytes
                        drop          sends the first half of every shell
                                      stream, then closes the connection (the
                                      command has run by then)
                        bigoutput     every shell command prints --big-size
                                      bytes of text before its own output
  --android 11|6        11 (default): shell_v2, 1 MiB payloads, no byte sums,
                        Android 11 error texts. 6: no shell_v2 (legacy shell,
                        output with CR LF, exit codes lost), 4 KiB payloads,
                        byte sums checked, old pm error texts
  --no-package          com.huawei.android.hwouc is not installed
  --trust-key FILE      allow the key in FILE (adbkey.pub form); repeatable
  --accept-delay-ms N   in normal mode, wait N ms before allowing a new key
  --allow once|always   in normal mode, what the user ticks when allowing a new key:
                        always (default) stores the key for later connections; once
                        lets in this connection only, so the next one asks again
  --prompts-file FILE   one line "prompt" per allow dialog the phone shows
  --big-size BYTES      size of the big output (default 8388608)
  --events-file FILE    one line per reboot request, e.g. "reboot bootloader"
                        (default: the state file's name + ".events")
  --log FILE            append a trace of every message to FILE

Once listening it prints "adb-port N" and/or "fastboot-port N" on stdout.
It serves any number of connections until SIGTERM or SIGINT.
Shell commands: pm enable|disable-user|disable|list packages, cmd package ...,
getprop [NAME], echo, true, false, exit N, id, sleep S, cat /bigfile, with
; && || $? 2>&1 >&2 >/dev/null 2>/dev/null.
)";

// Reports a startup error on stderr; main returns the 2 as its exit status, apart from the 0 of a
// normal stop.
int Fail(const std::string& message) {
    std::fprintf(stderr, "phone_sim: %s\n", message.c_str());
    return 2;
}

// Binds only to the loopback address. Port 0 lets the kernel choose, and BoundPort reads the
// choice back. On failure it returns -1 with why set, and it closes the socket if one was made.
int Listen(int port, std::string* why) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = "socket failed";
        return -1;
    }
    // SO_REUSEADDR lets a new run bind a port that a previous run's connections still hold in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Up to 16 pending connections can wait for accept4 in the main loop.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        *why = "cannot listen on 127.0.0.1:" + std::to_string(port);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Needed when Listen was given port 0. The getsockname result is not checked: if it fails, addr
// stays zeroed and 0 is returned.
int BoundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// strtol skips leading spaces, so " 80" parses. "80x" fails because end points at 'x', and ""
// fails by the empty check. Port 0 is allowed and means a free port.
bool ParsePort(const std::string& text, int* port) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 0 || v > 65535) return false;
    *port = static_cast<int>(v);
    return true;
}

// The flag is shared between the connection thread, which sets it when ServeAdbConnection returns,
// and the list entry. The main loop can then join finished threads without blocking on live ones.
struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

int main(int argc, char** argv) {
    std::string stateFile, fastbootDir, serial = "SIMPHONE0001", mode = "normal", logPath,
                                        eventFile;
    // -1 for a port means that listener was not asked for.
    int adbPort = -1, fastbootPort = -1, android = 11, acceptDelay = 0;
    bool allowOnce = false;
    std::string promptsFile;
    bool noPackage = false;
    // 8 << 20 is 8388608, the default named in the help text.
    long long bigSize = 8 << 20;
    std::vector<std::string> trustKeys;

    // --help and --no-package take no value; every other option takes the next argument. An
    // unknown option given last fails as "missing value"; given before another argument, it
    // swallows that argument and fails in the final else.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances i past the value it consumes, so the for loop does not see the value as an
        // option.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--no-package") {
            noPackage = true;
        } else if (!value(&v)) {
            return Fail("unknown option or missing value: " + a + " (see --help)");
        } else if (a == "--state-file") {
            stateFile = v;
        } else if (a == "--adb-port") {
            if (!ParsePort(v, &adbPort)) return Fail("bad --adb-port: " + v);
        } else if (a == "--fastboot-port") {
            if (!ParsePort(v, &fastbootPort)) return Fail("bad --fastboot-port: " + v);
        } else if (a == "--fastboot-dir") {
            fastbootDir = v;
        } else if (a == "--serial") {
            serial = v;
        } else if (a == "--mode") {
            mode = v;
        } else if (a == "--android") {
            if (v != "11" && v != "6") return Fail("--android takes 11 or 6, not " + v);
            // atoi cannot fail here because v is already known to be "11" or "6".
            android = std::atoi(v.c_str());
        } else if (a == "--trust-key") {
            trustKeys.push_back(v);
        } else if (a == "--allow") {
            if (v != "once" && v != "always") return Fail("--allow takes once or always, not " + v);
            allowOnce = v == "once";
        } else if (a == "--prompts-file") {
            promptsFile = v;
        } else if (a == "--accept-delay-ms") {
            // atoi turns non-numeric text into 0, which means no delay.
            acceptDelay = std::atoi(v.c_str());
        } else if (a == "--big-size") {
            bigSize = std::atoll(v.c_str());
            // The 1 GiB cap keeps the later cast to size_t and the BigText allocation bounded.
            if (bigSize < 0 || bigSize > (1ll << 30)) return Fail("bad --big-size: " + v);
        } else if (a == "--log") {
            logPath = v;
        } else if (a == "--events-file") {
            eventFile = v;
        } else {
            return Fail("unknown option: " + a + " (see --help)");
        }
    }
    if (stateFile.empty()) return Fail("--state-file FILE is required (see --help)");
    // With neither port given, ADB is served on a free port. With only a fastboot port, no ADB
    // listener exists and the loop below just sleeps.
    if (adbPort < 0 && fastbootPort < 0) adbPort = 0;
    if (fastbootPort >= 0 && fastbootDir.empty())
        return Fail("--fastboot-port needs --fastboot-dir");
    if (eventFile.empty()) eventFile = stateFile + ".events";

    // Every entry is compared, and an unmatched --mode leaves knownMode false.
    static const std::pair<const char*, phone::Mode> kModes[] = {
        {"normal", phone::Mode::kNormal},
        {"offline", phone::Mode::kOffline},
        {"unauthorized", phone::Mode::kUnauthorized},
        {"noauth", phone::Mode::kNoAuth},
        {"garbage", phone::Mode::kGarbage},
        {"drop", phone::Mode::kDrop},
        {"bigoutput", phone::Mode::kBigOutput},
    };
    phone::AdbSetup setup;
    bool knownMode = false;
    for (const auto& [name, m] : kModes) {
        if (mode == name) {
            setup.mode = m;
            knownMode = true;
        }
    }
    if (!knownMode) return Fail("unknown --mode " + mode + " (see --help)");

    // Set before any listener opens, so every connection's messages can be traced.
    if (!logPath.empty()) phone::SetLogFile(logPath);

    phone::KeyRing keys;
    // Each file is read whole. in is false when it could not be opened. An empty but readable file
    // passes this check and is rejected by ParsePublicKey with its reason.
    for (const std::string& path : trustKeys) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) return Fail("cannot read " + path);
        std::string why;
        auto key = phone::ParsePublicKey(text.str(), &why);
        if (!key) return Fail(path + ": " + why);
        keys.Add(std::move(key));
    }

    // The defaults apply only when the state file does not exist yet; the --no-package package is
    // left out of them.
    phone::PackageStore packages;
    std::map<std::string, std::string> defaults;
    if (!noPackage) defaults["com.huawei.android.hwouc"] = "enabled";
    defaults["com.android.settings"] = "enabled";
    {
        std::string why;
        // Open also writes the file, so an unwritable path stops startup here, before any port is
        // opened.
        if (!packages.Open(stateFile, defaults, &why)) return Fail(why);
        // --no-package wins over a state file that lists it.
        if (noPackage) packages.Remove("com.huawei.android.hwouc");
    }

    // setup, keys and packages are locals of main that connection threads use through references
    // and pointers; main joins every thread before they go out of scope.
    setup.android = android;
    setup.keys = &keys;
    setup.acceptDelayMs = acceptDelay;
    setup.allowOnce = allowOnce;
    setup.promptFile = promptsFile;
    setup.eventFile = eventFile;
    setup.filesDir = stateFile + ".files";
    setup.shell.packages = &packages;
    setup.shell.filesDir = setup.filesDir;
    setup.shell.android = android;
    setup.shell.serial = serial;
    setup.shell.product = "simphone";
    // android is only 11 or 6, so the >= 7 test separates exactly those two.
    setup.shell.model = android >= 7 ? "SimPhone_11" : "SimPhone_6";
    setup.shell.device = "simdev";
    setup.shell.bigSize = static_cast<size_t>(bigSize);

    // sa is value-initialized, so sa_flags is 0.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // With SIGPIPE ignored, writing to a host that has closed its socket returns EPIPE instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    std::string why;
    int adbFd = -1, fastbootFd = -1;
    // Both listeners are opened before anything is printed, so a port read from stdout already
    // accepts connections.
    if (adbPort >= 0 && (adbFd = Listen(adbPort, &why)) < 0) return Fail(why);
    if (fastbootPort >= 0 && (fastbootFd = Listen(fastbootPort, &why)) < 0) return Fail(why);

    std::thread fastbootThread;
    if (fastbootFd >= 0) {
        // The lambda captures main's locals by reference; they stay alive until the join below.
        fastbootThread =
            std::thread([&] { phone::ServeFastboot(fastbootFd, fastbootDir, serial, stopping); });
    }
    // Tests learn the chosen ports from these lines. The flush sends them at once even when stdout
    // is a pipe and fully buffered.
    if (adbFd >= 0) std::printf("adb-port %d\n", BoundPort(adbFd));
    if (fastbootFd >= 0) std::printf("fastboot-port %d\n", BoundPort(fastbootFd));
    std::fflush(stdout);

    std::list<Worker> workers;
    while (!stopping.load()) {
        // Finished connection threads are joined and dropped at most every 200 ms, so the list
        // holds only live connections.
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        if (adbFd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        pollfd p{adbFd, POLLIN, 0};
        // The 200 ms timeout bounds how long a stop goes unnoticed. A poll interrupted by the
        // signal returns -1 and loops back to the check.
        if (::poll(&p, 1, 200) <= 0) continue;
        // A failed accept is simply retried on the next round.
        int fd = ::accept4(adbFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto done = std::make_shared<std::atomic<bool>>(false);
        // fd is captured by value and setup by reference; done is shared with the Worker entry
        // pushed alongside.
        workers.push_back(Worker{std::thread([fd, &setup, done] {
                                     phone::ServeAdbConnection(fd, setup, stopping);
                                     done->store(true);
                                 }),
                                 done});
    }
    // Blocks until every remaining connection thread has returned from ServeAdbConnection.
    for (Worker& w : workers) w.thread.join();
    if (fastbootThread.joinable()) fastbootThread.join();
    // The listening sockets are closed only after every thread that used them has finished.
    if (adbFd >= 0) ::close(adbFd);
    if (fastbootFd >= 0) ::close(fastbootFd);
    return 0;
}
