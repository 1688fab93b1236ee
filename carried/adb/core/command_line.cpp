/*
 * Parses adb's command line and runs one command. Run reads the global options (-s, -d/-e, -t, -P)
 * up to the first non-option word, then dispatches on that word. Phone commands go through
 * Route(), which builds a Router from the parsed serial, port and selection only when first
 * needed. They run inside Router::WithPhone with a failure reporter: ErrorStyle prints adb-style
 * error lines, and UnknownStyle prints "unknown" plus a hint. All output passes through
 * GuardedPlatform, which forwards to the real Platform but can silence stderr or reword it in
 * phone terms. Server commands talk to the adb server's socket directly.
 */
#include "carried/adb/core/command_line.h"

#include <cstdio>
#include <optional>

#include "carried/adb/core/file_commands.h"
#include "carried/adb/core/host_server.h"
#include "carried/adb/core/route.h"
#include "carried/adb/core/server_client.h"
#include "carried/adb/core/shell_protocol.h"
#include "carried/adb/core/shell_session.h"

namespace adb {
namespace {

constexpr std::string_view kVersionText = "Android Debug Bridge version 1.0.41\r\n";

constexpr std::string_view kHelpText =
    "Android Debug Bridge version 1.0.41 (UpdateSwitch)\r\n"
    "\r\n"
    "usage: adb [-s SERIAL | -d | -e | -t ID] [-P PORT] COMMAND\r\n"
    "\r\n"
    " -s SERIAL      use the phone with this serial number; HOST:PORT reaches a phone over TCP\r\n"
    "                (default: $ANDROID_SERIAL)\r\n"
    " -d, -e         use the one phone on USB (-d) or on TCP (-e)\r\n"
    " -t ID          use the phone with this transport id (see devices -l)\r\n"
    " -P PORT        the adb server's port (default: $ANDROID_ADB_SERVER_PORT, or 5037)\r\n"
    "\r\n"
    "commands:\r\n"
    " devices [-l]   list connected phones (-l for long output)\r\n"
    " get-state      print the phone's state: device | bootloader | recovery | sideload |\r\n"
    "                unknown (exit code 0 only for device)\r\n"
    " get-serialno   print the phone's serial number, or unknown\r\n"
    " shell [-n] [-t|-tt|-T] [-x] [COMMAND...]\r\n"
    "                run a command on the phone and exit with its exit code; standard input\r\n"
    "                goes to it. Without a command on a console: an interactive shell.\r\n"
    "                -n: no standard input; -t: a terminal (-tt: even without a console);\r\n"
    "                -T: no terminal; -x: the legacy shell (no exit code, no stderr)\r\n"
    " logcat [ARGS...]\r\n"
    "                show the phone's log (ARGS are logcat's: -d, -v brief, ...)\r\n"
    " wait-for[-usb|-local|-any]-STATE\r\n"
    "                wait for a phone in STATE: device, recovery, rescue, sideload,\r\n"
    "                bootloader, any or disconnect\r\n"
    " reboot [TARGET]\r\n"
    "                restart the phone, into TARGET if given (bootloader, recovery,\r\n"
    "                sideload, fastboot, ...)\r\n"
    " get-devpath    print the phone's device path\r\n"
    " keygen FILE    write a new key pair to FILE and FILE.pub\r\n"
    " push LOCAL... REMOTE\r\n"
    "                copy files or folders from this computer to the phone\r\n"
    " pull [-a] REMOTE... [LOCAL]\r\n"
    "                copy files or folders from the phone (-a: keep their times)\r\n"
    " install [-r] [-d] [-g] FILE.apk\r\n"
    "                install an app (-r: replace it, -d: allow an older version,\r\n"
    "                -g: grant its permissions)\r\n"
    " uninstall [-k] PACKAGE\r\n"
    "                remove an app (-k: keep its data)\r\n"
    " connect HOST[:PORT]     connect a phone over TCP (port 5555 by default)\r\n"
    " disconnect [HOST[:PORT]]\r\n"
    "                disconnect a TCP phone, or all of them\r\n"
    " start-server   start the background server if it is not running\r\n"
    " kill-server    stop the background server\r\n"
    " server, nodaemon server\r\n"
    "                run the server in this console\r\n"
    " version        show the version\r\n"
    " help           show this text\r\n"
    "\r\n"
    "Phones are reached through the adb server on 127.0.0.1:$ANDROID_ADB_SERVER_PORT (default\r\n"
    "5037). The first command starts ours in the background when none runs; it keeps each\r\n"
    "phone's connection, so a phone asks to allow this computer once per plug-in, and ends\r\n"
    "after 10 minutes without a request. Another adb's server is used as it is, never stopped.\r\n"
    "Keys: %USERPROFILE%\\.android\\adbkey, $ADB_VENDOR_KEYS.\r\n";

// get-state and get-serialno promise that "evice" appears only in the word "device": hints say
// "phone" instead, and a foreign text that still holds the letters is not shown.
std::string PhoneWording(std::string text) {
    // Handles the three spellings in turn, so "Device not found" becomes "Phone not found" and
    // "DEVICE" becomes "PHONE".
    for (std::string_view from : {"device", "Device", "DEVICE"}) {
        std::string to = from[0] == 'd' ? "phone" : from[1] == 'e' ? "Phone" : "PHONE";
        // The search resumes after the inserted word, so replaced text is never scanned again.
        for (std::size_t at = text.find(from); at != text.npos; at = text.find(from, at)) {
            text.replace(at, from.size(), to);
            at += to.size();
        }
    }
    for (char& c : text) {
        // Line breaks become spaces, so a foreign text cannot start a new line of its own.
        if (c == '\n' || c == '\r') c = ' ';
    }
    // Replacement covers only those three spellings. If the letters still appear (for instance in
    // "revice"), the whole text gives way to a fixed hint.
    if (text.find("evice") != text.npos) return "the phone cannot be used";
    return text;
}

// Only these four states pass through unchanged; rescue, host, an empty state or anything else
// prints as unknown.
std::string StateWord(const std::string& state) {
    for (std::string_view w : {"device", "bootloader", "recovery", "sideload"}) {
        if (state == w) return state;
    }
    return "unknown";
}

// get-state and get-serialno promise that "evice" appears in their output only as the state
// word device. Once `phoneWording` is set, everything else on stderr, key-file warnings with
// their paths included, is told line by line in phone words.
class GuardedPlatform : public Platform {
  public:
    explicit GuardedPlatform(Platform& inner) : inner_(inner) {}

    // Set by Run just before GetState or GetSerialNo. Every call other than WriteErr is forwarded
    // unchanged in both modes.
    bool phoneWording = false;
    // get-serialno: its whole output lands in the utility's title, so nothing but the answer.
    bool quiet = false;

    std::string Environment(const char* name) override { return inner_.Environment(name); }
    std::unique_ptr<ByteStream> ConnectTcp(const std::string& host, std::uint16_t port,
                                           int timeoutMs, std::string* error) override {
        return inner_.ConnectTcp(host, port, timeoutMs, error);
    }
    std::vector<std::unique_ptr<UsbPhone>> OpenUsbPhones() override {
        return inner_.OpenUsbPhones();
    }
    Authenticator& Keys(std::function<void(std::string_view)> warn) override {
        return inner_.Keys(std::move(warn));
    }
    void WriteOut(std::string_view text) override { inner_.WriteOut(text); }
    // quiet drops stderr completely. Otherwise, with phoneWording set, each line is reworded on
    // its own.
    void WriteErr(std::string_view text) override {
        if (quiet) return;
        if (!phoneWording) return inner_.WriteErr(text);
        std::string out;
        // Splits at each '\n'. A trailing '\r' is held back from PhoneWording, which would turn it
        // into a space, and then restored. So "error: device offline\r\n" becomes "error: phone
        // offline\r\n". A last line without '\n' is reworded but gets no newline added.
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            bool cr = !line.empty() && line.back() == '\r';
            if (cr) line.remove_suffix(1);
            out += PhoneWording(std::string(line));
            if (cr) out += '\r';
            if (end == text.npos) break;
            out += '\n';
            text.remove_prefix(end + 1);
        }
        inner_.WriteErr(out);
    }
    std::string ProgramPath() override { return inner_.ProgramPath(); }
    LocalFiles* Files() override { return inner_.Files(); }
    bool OutIsConsole() override { return inner_.OutIsConsole(); }
    bool StdinIsConsole() override { return inner_.StdinIsConsole(); }
    IoStatus ReadStdin(std::uint8_t* buffer, std::size_t capacity, std::size_t* got) override {
        return inner_.ReadStdin(buffer, capacity, got);
    }
    std::unique_ptr<Terminal> OpenTerminal() override { return inner_.OpenTerminal(); }
    bool WriteNewKey(const std::string& path, std::string* error) override {
        return inner_.WriteNewKey(path, error);
    }
    bool CanStartServer() override { return inner_.CanStartServer(); }
    bool StartServer(std::uint16_t port, std::string* error) override {
        return inner_.StartServer(port, error);
    }
    int RunServer(std::uint16_t port, bool detached) override {
        return inner_.RunServer(port, detached);
    }

  private:
    Platform& inner_;
};

class Runner {
  public:
    // platform_ is bound to guarded_, so every handler writes through the guard. This works
    // because guarded_ is declared first and is built before platform_ refers to it.
    Runner(Platform& platform, const Timeouts& timeouts)
        : guarded_(platform), platform_(guarded_), timeouts_(timeouts) {}

    int Run(const std::vector<std::string>& args) {
        std::size_t i = 0;
        std::optional<std::string> serial;
        // Options end at the first argument that does not start with '-'. An empty argument also
        // ends them and becomes the command.
        while (i < args.size() && !args[i].empty() && args[i][0] == '-') {
            if (args[i] == "-s") {
                if (i + 1 >= args.size()) return Usage("-s needs a serial number");
                serial = args[i + 1];
                i += 2;
            } else if (args[i] == "-d" || args[i] == "-e") {
                // -d, -e and -t all set the same selection, so the last one given wins.
                selection_ = {args[i] == "-d" ? Selection::Kind::kUsb : Selection::Kind::kLocal,
                              ""};
                ++i;
            } else if (args[i] == "-t") {
                // The id must be present, non-empty and made only of digits; "-t 3a" or a bare
                // "-t" prints usage.
                if (i + 1 >= args.size() || args[i + 1].empty() ||
                    args[i + 1].find_first_not_of("0123456789") != std::string::npos) {
                    return Usage("-t needs a transport id (a number, see 'adb devices -l')");
                }
                selection_ = {Selection::Kind::kId, args[i + 1]};
                i += 2;
            } else if (args[i] == "-P") {
                if (i + 1 >= args.size()) return Usage("-P needs a port number");
                portOption_ = args[i + 1];
                i += 2;
            } else if (args[i] == "--help" || args[i] == "-h") {
                platform_.WriteOut(kHelpText);
                return 0;
            } else if (args[i] == "--version") {
                return Version();
            } else {
                return Usage("unknown option " + args[i]);
            }
        }
        // An explicit -s wins over ANDROID_SERIAL. This must be set before the first Route() call,
        // since the Router is built from serial_.
        serial_ = serial ? *serial : platform_.Environment("ANDROID_SERIAL");
        if (i >= args.size()) {
            platform_.WriteOut(kHelpText);  // as adb does: the help on stdout, exit code 1
            return 1;
        }
        const std::string& command = args[i];
        // Everything after the command word, which the handlers check for their own arguments.
        std::vector<std::string> rest(args.begin() + std::ptrdiff_t(i) + 1, args.end());
        if (command == "version") return Version();
        if (command == "help") {
            platform_.WriteOut(kHelpText);
            return 0;
        }
        if (command == "server" || command == "nodaemon" || command == "fork-server") {
            // "server", "nodaemon server", and "fork-server server" as we start it ourselves.
            bool detached = command == "fork-server";
            // "nodaemon" and "fork-server" are accepted only when followed by exactly one word,
            // "server"; plain "server" takes no further words.
            if (command != "server" && (rest.size() != 1 || rest[0] != "server")) {
                return Usage("usage: adb [nodaemon] server");
            }
            if (command == "server" && !rest.empty()) return Usage("usage: adb server");
            // The first Route() call builds the Router, so a bad -P or port setting surfaces here
            // and exits 1.
            std::optional<std::uint16_t> port = Route().ServerPort();
            if (!port) return 1;
            return platform_.RunServer(*port, detached);
        }
        if (command == "start-server") {
            if (!rest.empty()) return Usage("usage: adb start-server");
            return StartServerCommand();
        }
        if (command == "kill-server") {
            if (!rest.empty()) return Usage("usage: adb kill-server");
            return KillServer();
        }
        if (command == "connect" || command == "disconnect") {
            if (rest.size() > 1 || (command == "connect" && rest.empty())) {
                return Usage("usage: adb " + command +
                             (command == "connect" ? " HOST[:PORT]" : " [HOST[:PORT]]"));
            }
            return ConnectCommand(command, rest.empty() ? "" : rest[0]);
        }
        if (command == "devices") {
            if (rest.size() > 1 || (rest.size() == 1 && rest[0] != "-l")) {
                return Usage("usage: adb devices [-l]");
            }
            return Devices(rest.size() == 1);
        }
        if (command == "get-state") {
            if (!rest.empty()) return Usage("usage: adb get-state");
            // Set before any phone is reached, so warnings printed along the way are reworded too.
            guarded_.phoneWording = true;
            return GetState();
        }
        if (command == "get-serialno") {
            if (!rest.empty()) return Usage("usage: adb get-serialno");
            guarded_.phoneWording = true;
            // get-serialno also silences stderr, so only the serial or "unknown" is printed.
            guarded_.quiet = true;
            return GetSerialNo();
        }
        if (command == "shell" || command == "logcat") {
            ShellOptions options;
            if (command == "shell") {
                std::string error;
                if (!ParseShellArgs(rest, &options, &error)) {
                    platform_.WriteErr(error + "\n");
                    return 1;
                }
            } else {
                options.logcat = true;
                // logcat needs no option parsing of its own; its arguments become the remote
                // logcat command.
                options.command = LogcatCommand(rest);
            }
            return Route().WithPhone(
                [&](PhoneLink& link) { return RunShellSession(link, platform_, options); },
                ErrorStyle());
        }
        if (IsFileCommand(command)) {
            LocalFiles* files = platform_.Files();
            if (!files) {
                platform_.WriteErr("adb: " + command + " is not available here\n");
                return 1;
            }
            // The file commands receive a callback that wraps each phone action in WithPhone with
            // ErrorStyle. A failure to reach the phone is therefore reported as it is for shell.
            return RunFileCommand(command, rest, platform_, *files, platform_.OutIsConsole(),
                                  [&](const std::function<int(PhoneLink&)>& action) {
                                      return Route().WithPhone(action, ErrorStyle());
                                  });
        }
        if (command == "reboot") {
            // Any target is the phone's to judge (bootloader, recovery, sideload, fastboot, ...).
            std::string target = rest.empty() ? "" : rest[0];
            return Route().WithPhone([&](PhoneLink& link) { return link.Reboot(target); },
                                     ErrorStyle());
        }
        // Any word starting with "wait-for-" goes here; WaitFor itself rejects unknown transports
        // and states.
        if (command.rfind("wait-for-", 0) == 0) return WaitFor(command);
        if (command == "get-devpath") return GetDevpath();
        if (command == "keygen") {
            if (rest.size() != 1) {
                platform_.WriteErr("adb: keygen requires an argument\n");
                return 1;
            }
            std::string error;
            if (!platform_.WriteNewKey(rest[0], &error)) {
                platform_.WriteErr("adb: " + error + "\n");
                return 1;
            }
            return 0;
        }
        return Usage("unknown command " + command);
    }

  private:
    int Usage(const std::string& what) {
        platform_.WriteErr("adb: " + what + "\nRun 'adb help' for the commands.\n");
        return 1;
    }

    int Version() {
        platform_.WriteOut(std::string(kVersionText) +
                           "Version 1.0.0-updateswitch\r\nInstalled as " + platform_.ProgramPath() +
                           "\r\n");
        return 0;
    }

    // shell and reboot: adb's own reasons on stderr.
    ReportFailure ErrorStyle() {
        // Each Problem becomes one stderr line and exit code 1. For kNoPhone, the server's own
        // words are used when it gave any, and kOffline adds the detail as a second line.
        return [this](const Failure& f) {
            std::string line;
            switch (f.problem) {
                case Problem::kNoPhone:
                    line = f.said.empty() ? "error: device not found\n" : "error: " + f.said + "\n";
                    break;
                case Problem::kMultiple:
                    line = "error: more than one device and emulator\n";
                    break;
                case Problem::kOffline:
                    line = "error: device offline\n";
                    if (!f.detail.empty()) line += "adb: " + f.detail + "\n";
                    break;
                case Problem::kUnauthorized:
                    line =
                        "error: device unauthorized. Please check the confirmation dialog on "
                        "your device.\n";
                    break;
                case Problem::kOther:
                case Problem::kNone:
                    line = "error: " + f.detail + "\n";
                    break;
            }
            platform_.WriteErr(line);
            return 1;
        };
    }

    // get-state and get-serialno: "unknown" on stdout, and a hint that never names a "device".
    ReportFailure UnknownStyle() {
        // "unknown" goes to stdout first. The hint goes to stderr through PhoneWording, so it
        // cannot name a device even when it repeats the server's text.
        return [this](const Failure& f) {
            platform_.WriteOut("unknown\r\n");
            std::string hint;
            switch (f.problem) {
                case Problem::kNoPhone:
                    hint = f.said.empty() ? "no phone found" : f.said;
                    break;
                case Problem::kMultiple:
                    hint = "more than one phone is connected; pick one with -s SERIAL";
                    break;
                case Problem::kOffline:
                    hint = "the phone is offline";
                    if (!f.detail.empty()) hint += " (" + f.detail + ")";
                    break;
                case Problem::kUnauthorized:
                    hint =
                        "this computer is not allowed yet: on the phone, tick \"Always allow "
                        "from this computer\" and tap Allow";
                    break;
                case Problem::kOther:
                case Problem::kNone:
                    hint = f.detail;
                    break;
            }
            platform_.WriteErr("adb: " + PhoneWording(hint) + "\n");
            return 1;
        };
    }

    int GetState() {
        return Route().WithPhone(
            [&](PhoneLink& link) {
                std::string word = StateWord(link.State());
                platform_.WriteOut(word + "\r\n");
                if (word == "unknown") {
                    platform_.WriteErr("adb: the phone is in a state this tool cannot use\n");
                }
                // The exit code is 0 only for device: a phone in recovery prints "recovery" and
                // exits 1.
                return word == "device" ? 0 : 1;
            },
            UnknownStyle());
    }

    int GetSerialNo() {
        return Route().WithPhone(
            [&](PhoneLink& link) {
                std::string serial = link.Serial();
                // A phone with no serial still counts as success: it prints "unknown" and exits 0.
                if (serial.empty()) serial = "unknown";
                platform_.WriteOut(serial + "\r\n");
                return 0;
            },
            UnknownStyle());
    }

    // wait-for[-TRANSPORT]-STATE: the server answers once the phone is there, however long
    // that takes, as adb waits.
    int WaitFor(const std::string& command) {
        // 9 is the length of "wait-for-". For "wait-for-usb-device", rest is "usb-device", the
        // dash is at 3, the transport is "usb" and the state is "device". "wait-for-device" has no
        // dash and keeps transport "any".
        std::string rest = command.substr(9);
        std::string transport = "any";
        std::size_t dash = rest.find('-');
        if (dash != rest.npos) {
            transport = rest.substr(0, dash);
            rest = rest.substr(dash + 1);
        }
        if (transport != "any" && transport != "usb" && transport != "local") {
            platform_.WriteErr("adb: unknown type " + transport +
                               "; expected 'any', 'local', or 'usb'\n");
            return 1;
        }
        if (rest != "any" && rest != "bootloader" && rest != "device" && rest != "recovery" &&
            rest != "rescue" && rest != "sideload" && rest != "disconnect") {
            platform_.WriteErr("adb: unknown state " + rest +
                               "; expected 'any', 'bootloader', 'device', 'recovery', 'rescue', "
                               "'sideload', or 'disconnect'\n");
            return 1;
        }
        Router::ServerRoute route = Route().FindServerForPhone();
        auto stream = route.any ? Route().ServerStream(route) : nullptr;
        if (!stream) {
            platform_.WriteErr(
                "error: waiting for a phone needs the adb server, and none can be "
                "reached or started\n");
            return 1;
        }
        // The request is always rebuilt in full form, so "wait-for-device" is sent as
        // "wait-for-any-device", behind the selected phone's host prefix.
        ServerReply reply =
            SendServerRequest(*stream, Route().Selected().HostPrefix() + command.substr(0, 9) +
                                           transport + "-" + rest);
        if (reply.kind != ServerReply::Kind::kOkay) {
            platform_.WriteErr("error: " + reply.text + "\n");
            return 1;
        }
        std::uint8_t status[4];
        std::size_t have = 0;
        // A second four-byte status arrives once the wait is over. Timeouts only loop again, so 60
        // s is a polling interval, not a limit; only a failed or closed stream ends the wait
        // early.
        while (have < sizeof status) {
            std::size_t got = 0;
            std::string error;
            IoStatus r = stream->ReadSome(status + have, sizeof status - have, &got, 60000, &error);
            if (r == IoStatus::kTimeout) continue;
            if (r != IoStatus::kOk) {
                platform_.WriteErr("error: the adb server went away\n");
                return 1;
            }
            have += got;
        }
        // Anything but OKAY is treated as a failure whose reason follows as a length-prefixed
        // text.
        if (std::string_view(reinterpret_cast<char*>(status), 4) == "OKAY") return 0;
        std::string text, error;
        if (!ReadLengthPrefixed(*stream, &text, &error)) text = "the adb server failed";
        platform_.WriteErr("error: " + text + "\n");
        return 1;
    }

    int GetDevpath() {
        Router::ServerRoute route = Route().FindServerForPhone();
        auto stream = route.any ? Route().ServerStream(route) : nullptr;
        std::string text;
        // Without a reachable server, or with an empty answer, this prints "unknown" and exits 0.
        // Only an explicit FAIL from the server is an error.
        if (stream) {
            ServerReply reply =
                QueryServer(*stream, Route().Selected().HostPrefix() + "get-devpath", &text);
            if (reply.kind == ServerReply::Kind::kFail) {
                platform_.WriteErr("error: " + reply.text + "\n");
                return 1;
            }
        }
        platform_.WriteOut((text.empty() ? std::string("unknown") : text) + "\r\n");
        return 0;
    }

    int Devices(bool longForm) {
        Router::ServerRoute route = Route().FindServerForPhone();
        if (route.any) {
            auto stream = Route().ServerStream(route);
            std::string list;
            // If the server cannot be reached or does not answer OKAY, the listing falls back to
            // the direct one below instead of failing.
            if (stream &&
                QueryServer(*stream, longForm ? "host:devices-l" : "host:devices", &list).kind ==
                    ServerReply::Kind::kOkay) {
                platform_.WriteOut("List of devices attached\r\n" + WithCrLf(list) + "\r\n");
                return 0;
            }
        }
        // Without a server: the phones on USB, and a TCP phone named by -s or ANDROID_SERIAL.
        std::string out = "List of devices attached\r\n" + Route().DirectDeviceList(longForm);
        platform_.WriteOut(out + "\r\n");
        return 0;
    }

    int StartServerCommand() {
        Router::ServerRoute route = Route().FindServer(true);
        // Success as soon as a server route exists. Otherwise the start error is shown, or a
        // generic message when there is none.
        if (route.any) return 0;
        platform_.WriteErr("adb: " +
                           (route.startError.empty() ? std::string("no adb server can be started")
                                                     : route.startError) +
                           "\n");
        return 1;
    }

    int KillServer() {
        std::optional<std::uint16_t> port = Route().ServerPort();
        if (!port) return 1;
        std::string error;
        auto stream = platform_.ConnectTcp("127.0.0.1", *port, timeouts_.serverConnectMs, &error);
        if (!stream) {
            platform_.WriteErr("adb: no adb server is running on port " + std::to_string(*port) +
                               "\n");
            // No server listening already counts as stopped: the message is printed, but the exit
            // code is 0.
            return 0;
        }
        ServerReply reply = SendServerRequest(*stream, "host:kill");
        if (reply.kind == ServerReply::Kind::kFail) {
            platform_.WriteErr("adb: the adb server refused to stop: " + reply.text + "\n");
            return 1;
        }
        // It is gone once it closes the connection and its port refuses new ones.
        std::uint8_t byte[64];
        // Waits up to 50 reads of 100 ms for the server to close the connection. A read that
        // neither times out nor delivers bytes ends the wait; stray data just continues it.
        for (int i = 0; i < 50; ++i) {
            std::size_t got = 0;
            if (stream->ReadSome(byte, sizeof byte, &got, 100, &error) != IoStatus::kTimeout &&
                got == 0) {
                break;
            }
        }
        stream.reset();
        // Then up to 30 connect attempts, each one closed again at the end of its iteration, until
        // the port refuses. The command exits 0 whether or not that happens.
        for (int i = 0; i < 30; ++i) {
            auto probe = platform_.ConnectTcp("127.0.0.1", *port, 100, &error);
            if (!probe) break;
            std::size_t got = 0;
            probe->ReadSome(byte, sizeof byte, &got, 100, &error);
        }
        return 0;
    }

    int ConnectCommand(const std::string& command, const std::string& address) {
        Router::ServerRoute route = Route().FindServer(true);
        auto stream = route.any ? Route().ServerStream(route) : nullptr;
        if (!stream) {
            platform_.WriteErr("adb: " + command +
                               " needs the adb server, and none can be started" +
                               (route.startError.empty() ? "" : ": " + route.startError) + "\n");
            return 1;
        }
        std::string text;
        // Sends "host:connect:ADDR", or for disconnect with no address "host:disconnect:" with an
        // empty address, which the help text describes as disconnecting all.
        ServerReply reply = QueryServer(*stream, "host:" + command + ":" + address, &text);
        if (reply.kind != ServerReply::Kind::kOkay) {
            platform_.WriteErr("error: " + reply.text + "\n");
            return 1;
        }
        platform_.WriteOut(WithCrLf(text) + "\r\n");
        if (command == "disconnect") return 0;
        // Only for connect does the reply text decide the exit code. An OKAY whose text starts
        // with neither "connected to" nor "already connected" still exits 1.
        return text.rfind("connected to", 0) == 0 || text.rfind("already connected", 0) == 0 ? 0
                                                                                             : 1;
    }

    // Created once the options are read.
    Router& Route() {
        // Built on first use, after Run has parsed serial_, portOption_ and selection_. The
        // selection is applied once, right after construction.
        if (!router_) {
            router_ = std::make_unique<Router>(platform_, timeouts_, serial_, portOption_);
            router_->Select(selection_);
        }
        return *router_;
    }

    GuardedPlatform guarded_;
    Platform& platform_;
    Timeouts timeouts_;
    std::string serial_;
    std::string portOption_;
    Selection selection_;
    std::unique_ptr<Router> router_;
};

}  // namespace

// Splits at the last colon, so "[::1]:5555" gives host "::1" and port 5555. It is rejected when
// there is no colon, the host or port is empty, or the port has non-digits, is 0 or is above
// 65535. "[::1]" alone fails because its last colon is followed by "1]".
bool ParseTcpSerial(std::string_view serial, std::string* host, std::uint16_t* port) {
    std::size_t colon = serial.rfind(':');
    if (colon == serial.npos || colon == 0 || colon + 1 == serial.size()) return false;
    std::string_view digits = serial.substr(colon + 1);
    // At most five digits keeps the value within 99999 before the 65535 check, so the sum cannot
    // overflow.
    if (digits.size() > 5) return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    *host = std::string(serial.substr(0, colon));
    // Brackets are removed only around a host longer than two characters, so "[]" stays as it is.
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
        *host = host->substr(1, host->size() - 2);
    }
    *port = std::uint16_t(value);
    return true;
}

int RunAdbCommand(const std::vector<std::string>& args, Platform& platform,
                  const Timeouts& timeouts) {
    // A new Runner is built for each call, so the guard flags and the Router never carry over
    // between commands.
    return Runner(platform, timeouts).Run(args);
}

}  // namespace adb
