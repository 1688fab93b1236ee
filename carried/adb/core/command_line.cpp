#include "carried/adb/core/command_line.h"

#include <cstdio>
#include <optional>

#include "carried/adb/core/server_client.h"
#include "carried/adb/core/shell_protocol.h"

namespace adb {
namespace {

constexpr std::string_view kVersionText = "Android Debug Bridge version 1.0.41\r\n";
constexpr std::uint16_t kDefaultServerPort = 5037;

constexpr std::string_view kHelpText =
    "Android Debug Bridge version 1.0.41 (UpdateSwitch)\r\n"
    "\r\n"
    "usage: adb [-s SERIAL] COMMAND\r\n"
    "\r\n"
    " -s SERIAL      use the phone with this serial number; HOST:PORT reaches a phone over TCP\r\n"
    "                (default: $ANDROID_SERIAL)\r\n"
    "\r\n"
    "commands:\r\n"
    " devices [-l]   list connected phones (-l for long output)\r\n"
    " get-state      print the phone's state: device | bootloader | recovery | sideload |\r\n"
    "                unknown (exit code 0 only for device)\r\n"
    " get-serialno   print the phone's serial number, or unknown\r\n"
    " shell COMMAND...\r\n"
    "                run a command on the phone and exit with its exit code\r\n"
    " reboot [bootloader|recovery|sideload]\r\n"
    "                restart the phone, optionally into the bootloader or recovery\r\n"
    " version        show the version\r\n"
    " help           show this text\r\n"
    "\r\n"
    "Phones are reached through an adb server that is already running on\r\n"
    "127.0.0.1:$ANDROID_ADB_SERVER_PORT (default 5037), or else directly over USB.\r\n"
    "No server is ever started. Keys: %USERPROFILE%\\.android\\adbkey, $ADB_VENDOR_KEYS.\r\n";

enum class Problem { kNone, kNoPhone, kMultiple, kOffline, kUnauthorized, kOther };

struct Failure {
    Problem problem = Problem::kNone;
    std::string detail;
};

// Lines from a list (or a server) with LF ends, written with CR LF.
std::string WithCrLf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
        out += c;
    }
    return out;
}

// get-state and get-serialno promise that "evice" appears only in the word "device": hints say
// "phone" instead, and a foreign text that still holds the letters is not shown.
std::string PhoneWording(std::string text) {
    for (std::string_view from : {"device", "Device", "DEVICE"}) {
        std::string to = from[0] == 'd' ? "phone" : from[1] == 'e' ? "Phone" : "PHONE";
        for (std::size_t at = text.find(from); at != text.npos; at = text.find(from, at)) {
            text.replace(at, from.size(), to);
            at += to.size();
        }
    }
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    if (text.find("evice") != text.npos) return "the phone cannot be used";
    return text;
}

Failure ClassifyServerFailure(const std::string& reason) {
    auto has = [&](std::string_view s) { return reason.find(s) != reason.npos; };
    // The known reasons are told in our own words; only others are passed on.
    if (has("not found") || has("no devices") || has("no emulators")) {
        return {Problem::kNoPhone, ""};
    }
    if (has("more than one")) return {Problem::kMultiple, ""};
    if (has("unauthorized") || has("authorizing")) return {Problem::kUnauthorized, ""};
    if (has("offline") || has("connecting")) return {Problem::kOffline, ""};
    return {Problem::kOther, reason};
}

Failure FailureOf(const Result& result) {
    switch (result.outcome) {
        case Outcome::kOk:
            return {};
        case Outcome::kUnauthorized:
            return {Problem::kUnauthorized, result.error};
        case Outcome::kRefused:
        case Outcome::kNoKey:
            return {Problem::kOther, result.error};
        case Outcome::kOffline:
        case Outcome::kLost:
        case Outcome::kProtocol:
            return {Problem::kOffline, result.error};
    }
    return {Problem::kOther, result.error};
}

std::string StateWord(const std::string& state) {
    for (std::string_view w : {"device", "bootloader", "recovery", "sideload"}) {
        if (state == w) return state;
    }
    return "unknown";
}

// One usable phone, reached one way or another.
class PhoneLink {
  public:
    virtual ~PhoneLink() = default;
    virtual std::string State() = 0;
    virtual std::string Serial() = 0;
    // Runs a shell command, passing its output through; returns the exit code to use.
    virtual int Shell(const std::string& command) = 0;
    virtual int Reboot(const std::string& target) = 0;
};

// Output of a shell stream, v2 or legacy, to our stdout and stderr.
class ShellOutput {
  public:
    ShellOutput(Platform& platform, bool v2)
        : platform_(platform),
          v2_(v2),
          decoder_([this](ShellPacketId id, const std::uint8_t* data, std::size_t size) {
              std::string_view text(reinterpret_cast<const char*>(data), size);
              if (id == ShellPacketId::kStderr) {
                  platform_.WriteErr(text);
              } else {
                  platform_.WriteOut(text);
              }
          }) {}

    void Feed(const std::uint8_t* data, std::size_t size) {
        if (v2_) {
            decoder_.Feed(data, size);
        } else {
            platform_.WriteOut(std::string_view(reinterpret_cast<const char*>(data), size));
        }
    }

    // The exit code once the stream has ended; `broken` when it ended by a failure.
    int Finish(bool broken, const std::string& why) {
        if (broken) {
            platform_.WriteErr("error: " + why + "\n");
            return 255;
        }
        if (!v2_) return 0;  // the legacy shell has no exit status
        // A v2 stream that closes without its exit packet has no status either.
        return decoder_.ExitCode().value_or(255);
    }

  private:
    Platform& platform_;
    bool v2_;
    ShellDecoder decoder_;
};

// Text for the user, on the platform's stderr: key-file warnings and the handshake's notices.
std::function<void(std::string_view)> ToStderr(Platform& platform) {
    return [&platform](std::string_view text) { platform.WriteErr(text); };
}

class DirectLink : public PhoneLink {
  public:
    DirectLink(Platform& platform, std::unique_ptr<PacketChannel> channel, std::string serial,
               Deadlines deadlines)
        : platform_(platform),
          channel_(std::move(channel)),
          serial_(std::move(serial)),
          connection_(*channel_, &platform.Keys(ToStderr(platform)), deadlines,
                      ToStderr(platform)) {}

    Failure Connect() { return FailureOf(connection_.Handshake()); }

    std::string State() override { return connection_.PhoneBanner().state; }
    std::string Serial() override { return serial_; }
    const Banner& PhoneBanner() const { return connection_.PhoneBanner(); }

    int Shell(const std::string& command) override {
        bool v2 = connection_.PhoneBanner().HasFeature("shell_v2");
        ShellOutput output(platform_, v2);
        base::ByteBuffer first;
        if (v2) first = EncodeShellPacket(ShellPacketId::kCloseStdin, "");
        bool started = false;
        Result r = connection_.RunService(v2 ? "shell,v2,raw:" + command : "shell:" + command,
                                          first, [&](const base::ByteBuffer& data) {
                                              started = true;
                                              output.Feed(data.data(), data.size());
                                              return true;
                                          });
        if (!r.ok() && !started) return ReportUnstarted(r);
        return output.Finish(!r.ok(), r.error);
    }

    int Reboot(const std::string& target) override {
        Result r = connection_.RunService("reboot:" + target, {},
                                          [&](const base::ByteBuffer&) { return true; });
        // The phone may drop the connection as it goes down; that is success too.
        if (r.ok() || r.outcome == Outcome::kLost) return 0;
        return ReportUnstarted(r);
    }

  private:
    int ReportUnstarted(const Result& r) {
        if (r.outcome == Outcome::kRefused) {
            platform_.WriteErr("error: " + r.error + "\n");
        } else {
            platform_.WriteErr("error: device offline\nadb: " + r.error + "\n");
        }
        return 1;
    }

    Platform& platform_;
    std::unique_ptr<PacketChannel> channel_;
    std::string serial_;
    Connection connection_;
};

// A TCP phone: the socket and the channel over it.
class TcpChannel : public StreamPacketChannel {
  public:
    explicit TcpChannel(std::unique_ptr<ByteStream> stream)
        : StreamPacketChannel(*stream), stream_(std::move(stream)) {}

  private:
    std::unique_ptr<ByteStream> stream_;
};

class UsbChannel : public UsbPacketChannel {
  public:
    explicit UsbChannel(std::unique_ptr<UsbPhone> phone)
        : UsbPacketChannel(phone->Pipes()), phone_(std::move(phone)) {}

  private:
    std::unique_ptr<UsbPhone> phone_;
};

class ServerLink : public PhoneLink {
  public:
    ServerLink(Platform& platform, std::uint16_t port, std::string serial, std::string state,
               int connectMs)
        : platform_(platform),
          port_(port),
          serial_(std::move(serial)),
          state_(std::move(state)),
          connectMs_(connectMs) {}

    std::string State() override { return state_; }

    std::string Serial() override {
        std::string text;
        auto stream = Open();
        if (stream && QueryServer(*stream, Prefix() + "get-serialno", &text).kind ==
                          ServerReply::Kind::kOkay) {
            return text;
        }
        return serial_;
    }

    int Shell(const std::string& command) override {
        std::string features;
        auto stream = Open();
        if (!stream) return Broken("the adb server went away");
        ServerReply reply = QueryServer(*stream, Prefix() + "features", &features);
        if (reply.kind == ServerReply::Kind::kFail &&
            ClassifyServerFailure(reply.text).problem == Problem::kOther) {
            features.clear();  // a server from before feature lists: the legacy shell
        } else if (reply.kind != ServerReply::Kind::kOkay) {
            return Refused(reply);
        }
        bool v2 = false;
        for (std::size_t start = 0; start <= features.size();) {
            std::size_t end = features.find(',', start);
            if (end == features.npos) end = features.size();
            if (features.compare(start, end - start, "shell_v2") == 0) v2 = true;
            start = end + 1;
        }
        stream = Transport();
        if (!stream) return 1;
        reply = SendServerRequest(*stream, v2 ? "shell,v2,raw:" + command : "shell:" + command);
        if (reply.kind != ServerReply::Kind::kOkay) return Refused(reply);
        ShellOutput output(platform_, v2);
        if (v2) {
            base::ByteBuffer close = EncodeShellPacket(ShellPacketId::kCloseStdin, "");
            std::string ignored;
            stream->WriteAll(close.data(), close.size(), &ignored);
        }
        std::string why;
        bool broken = !Pump(
            *stream, [&](const std::uint8_t* d, std::size_t n) { output.Feed(d, n); }, &why);
        return output.Finish(broken, why);
    }

    int Reboot(const std::string& target) override {
        auto stream = Transport();
        if (!stream) return 1;
        ServerReply reply = SendServerRequest(*stream, "reboot:" + target);
        if (reply.kind != ServerReply::Kind::kOkay) return Refused(reply);
        std::string why;
        Pump(
            *stream, [](const std::uint8_t*, std::size_t) {}, &why);
        return 0;
    }

  private:
    std::string Prefix() const {
        return serial_.empty() ? "host:" : "host-serial:" + serial_ + ":";
    }

    std::unique_ptr<ByteStream> Open() {
        std::string error;
        return platform_.ConnectTcp("127.0.0.1", port_, connectMs_, &error);
    }

    std::unique_ptr<ByteStream> Transport() {
        auto stream = Open();
        if (!stream) {
            Broken("the adb server went away");
            return nullptr;
        }
        ServerReply reply = SendServerRequest(
            *stream, serial_.empty() ? "host:transport-any" : "host:transport:" + serial_);
        if (reply.kind != ServerReply::Kind::kOkay) {
            Refused(reply);
            return nullptr;
        }
        return stream;
    }

    template <typename Sink>
    bool Pump(ByteStream& stream, Sink sink, std::string* why) {
        std::uint8_t buffer[16384];
        while (true) {
            std::size_t got = 0;
            std::string error;
            switch (stream.ReadSome(buffer, sizeof buffer, &got, kServerReadTimeoutMs, &error)) {
                case ReadStatus::kOk:
                    sink(buffer, got);
                    break;
                case ReadStatus::kClosed:
                    return true;
                case ReadStatus::kTimeout:
                    *why = "the phone stopped answering";
                    return false;
                case ReadStatus::kFailed:
                    *why = "the connection to the adb server was lost: " + error;
                    return false;
            }
        }
    }

    int Broken(const std::string& why) {
        platform_.WriteErr("error: " + why + "\n");
        return 1;
    }

    int Refused(const ServerReply& reply) {
        if (reply.kind == ServerReply::Kind::kFail) {
            platform_.WriteErr("error: " + reply.text + "\n");
        } else {
            platform_.WriteErr("error: the adb server failed: " + reply.text + "\n");
        }
        return 1;
    }

    Platform& platform_;
    std::uint16_t port_;
    std::string serial_;
    std::string state_;
    int connectMs_;
};

// get-state and get-serialno promise that "evice" appears in their output only as the state
// word device. Once `phoneWording` is set, everything else on stderr, key-file warnings with
// their paths included, is told line by line in phone words.
class GuardedPlatform : public Platform {
  public:
    explicit GuardedPlatform(Platform& inner) : inner_(inner) {}

    bool phoneWording = false;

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
    void WriteErr(std::string_view text) override {
        if (!phoneWording) return inner_.WriteErr(text);
        std::string out;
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

  private:
    Platform& inner_;
};

class Runner {
  public:
    Runner(Platform& platform, const Timeouts& timeouts)
        : guarded_(platform), platform_(guarded_), timeouts_(timeouts) {}

    int Run(const std::vector<std::string>& args) {
        std::size_t i = 0;
        std::optional<std::string> serial;
        while (i < args.size() && !args[i].empty() && args[i][0] == '-') {
            if (args[i] == "-s") {
                if (i + 1 >= args.size()) return Usage("-s needs a serial number");
                serial = args[i + 1];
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
        serial_ = serial ? *serial : platform_.Environment("ANDROID_SERIAL");
        if (i >= args.size()) {
            platform_.WriteErr(kHelpText);
            return 1;
        }
        const std::string& command = args[i];
        std::vector<std::string> rest(args.begin() + std::ptrdiff_t(i) + 1, args.end());
        if (command == "version") return Version();
        if (command == "help") {
            platform_.WriteOut(kHelpText);
            return 0;
        }
        if (command == "devices") {
            if (rest.size() > 1 || (rest.size() == 1 && rest[0] != "-l")) {
                return Usage("usage: adb devices [-l]");
            }
            return Devices(rest.size() == 1);
        }
        if (command == "get-state") {
            if (!rest.empty()) return Usage("usage: adb get-state");
            guarded_.phoneWording = true;
            return GetState();
        }
        if (command == "get-serialno") {
            if (!rest.empty()) return Usage("usage: adb get-serialno");
            guarded_.phoneWording = true;
            return GetSerialNo();
        }
        if (command == "shell") {
            if (rest.empty()) {
                platform_.WriteErr(
                    "adb: an interactive shell is not supported; give a command: adb shell "
                    "COMMAND...\n");
                return 1;
            }
            std::string line;
            for (const std::string& a : rest) {
                if (!line.empty()) line += ' ';
                line += a;
            }
            return WithPhone([&](PhoneLink& link) { return link.Shell(line); }, ErrorStyle());
        }
        if (command == "reboot") {
            std::string target = rest.empty() ? "" : rest[0];
            if (rest.size() > 1 || !(target.empty() || target == "bootloader" ||
                                     target == "recovery" || target == "sideload")) {
                return Usage("usage: adb reboot [bootloader|recovery|sideload]");
            }
            return WithPhone([&](PhoneLink& link) { return link.Reboot(target); }, ErrorStyle());
        }
        return Usage("unknown command " + command);
    }

  private:
    using ReportFailure = std::function<int(const Failure&)>;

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
        return [this](const Failure& f) {
            std::string line;
            switch (f.problem) {
                case Problem::kNoPhone:
                    line = "error: device not found\n";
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
        return [this](const Failure& f) {
            platform_.WriteOut("unknown\r\n");
            std::string hint;
            switch (f.problem) {
                case Problem::kNoPhone:
                    hint = "no phone found";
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
                        "this computer is not allowed yet; allow USB debugging on the phone's "
                        "screen";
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
        return WithPhone(
            [&](PhoneLink& link) {
                std::string word = StateWord(link.State());
                platform_.WriteOut(word + "\r\n");
                if (word == "unknown") {
                    platform_.WriteErr("adb: the phone is in a state this tool cannot use\n");
                }
                return word == "device" ? 0 : 1;
            },
            UnknownStyle());
    }

    int GetSerialNo() {
        return WithPhone(
            [&](PhoneLink& link) {
                std::string serial = link.Serial();
                if (serial.empty()) serial = "unknown";
                platform_.WriteOut(serial + "\r\n");
                return 0;
            },
            UnknownStyle());
    }

    std::optional<std::uint16_t> ServerPort() {
        std::string text = platform_.Environment("ANDROID_ADB_SERVER_PORT");
        if (text.empty()) return kDefaultServerPort;
        unsigned long value = 0;
        for (char c : text) {
            if (c < '0' || c > '9' || value > 65535) {
                value = 0;
                break;
            }
            value = value * 10 + unsigned(c - '0');
        }
        if (value == 0 || value > 65535) {
            platform_.WriteErr(
                "adb: ANDROID_ADB_SERVER_PORT must be a number from 1 to 65535; "
                "not asking an adb server\n");
            return std::nullopt;
        }
        return std::uint16_t(value);
    }

    // Finds the one phone the command is for and runs `action` on it, or reports why not.
    int WithPhone(const std::function<int(PhoneLink&)>& action, const ReportFailure& report) {
        std::string host;
        std::uint16_t port = 0;
        if (ParseTcpSerial(serial_, &host, &port)) {
            std::string error;
            auto stream = platform_.ConnectTcp(host, port, timeouts_.tcpConnectMs, &error);
            if (!stream) return report({Problem::kNoPhone, error});
            DirectLink link(platform_, std::make_unique<TcpChannel>(std::move(stream)), serial_,
                            timeouts_.phone);
            Failure f = link.Connect();
            if (f.problem != Problem::kNone) return report(f);
            return action(link);
        }

        if (std::optional<std::uint16_t> serverPort = ServerPort()) {
            std::string error;
            auto stream =
                platform_.ConnectTcp("127.0.0.1", *serverPort, timeouts_.serverConnectMs, &error);
            if (stream) {
                std::string state;
                std::string prefix = serial_.empty() ? "host:" : "host-serial:" + serial_ + ":";
                ServerReply reply = QueryServer(*stream, prefix + "get-state", &state);
                stream.reset();
                // Older servers answer OKAY with the state even when no phone is usable:
                // "unknown" for none (a phone on USB may still be free for us), or the state
                // of a phone they cannot use.
                if (reply.kind == ServerReply::Kind::kOkay && state != "unknown" &&
                    !state.empty()) {
                    Failure f = ClassifyServerFailure(state);
                    if (f.problem == Problem::kOffline || f.problem == Problem::kUnauthorized) {
                        return report(f);
                    }
                    ServerLink link(platform_, *serverPort, serial_, state,
                                    timeouts_.serverConnectMs);
                    return action(link);
                }
                if (reply.kind == ServerReply::Kind::kFail) {
                    Failure f = ClassifyServerFailure(reply.text);
                    // A phone the server does not know may still be on USB, free for us.
                    if (f.problem != Problem::kNoPhone) return report(f);
                }
            }
        }

        std::vector<std::unique_ptr<UsbPhone>> phones = platform_.OpenUsbPhones();
        std::vector<std::unique_ptr<UsbPhone>> matching;
        for (auto& p : phones) {
            if (serial_.empty() || p->Serial() == serial_) matching.push_back(std::move(p));
        }
        phones.clear();  // close the others before talking to ours
        if (matching.empty()) return report({Problem::kNoPhone, ""});
        if (matching.size() > 1) return report({Problem::kMultiple, ""});
        std::string serial = matching[0]->Serial();
        DirectLink link(platform_, std::make_unique<UsbChannel>(std::move(matching[0])), serial,
                        timeouts_.phone);
        Failure f = link.Connect();
        if (f.problem != Problem::kNone) return report(f);
        return action(link);
    }

    static std::string StateOf(const Failure& f, const std::string& state) {
        switch (f.problem) {
            case Problem::kNone:
                return state;
            case Problem::kUnauthorized:
                return "unauthorized";
            default:
                return "offline";
        }
    }

    static std::string ListLine(const std::string& serial, const std::string& state,
                                const Banner* banner, bool longForm) {
        if (!longForm) return serial + "\t" + state + "\r\n";
        std::string line = serial;
        if (line.size() < 22) line.append(22 - line.size(), ' ');
        line += " " + state;
        if (banner) {
            if (!banner->product.empty()) line += " product:" + banner->product;
            if (!banner->model.empty()) line += " model:" + banner->model;
            if (!banner->device.empty()) line += " device:" + banner->device;
        }
        return line + "\r\n";
    }

    int Devices(bool longForm) {
        if (std::optional<std::uint16_t> serverPort = ServerPort()) {
            std::string error;
            auto stream =
                platform_.ConnectTcp("127.0.0.1", *serverPort, timeouts_.serverConnectMs, &error);
            std::string list;
            if (stream &&
                QueryServer(*stream, longForm ? "host:devices-l" : "host:devices", &list).kind ==
                    ServerReply::Kind::kOkay) {
                platform_.WriteOut("List of devices attached\r\n" + WithCrLf(list) + "\r\n");
                return 0;
            }
        }
        // Without a server: the phones on USB, and a TCP phone named by -s or ANDROID_SERIAL.
        std::string out = "List of devices attached\r\n";
        Deadlines quick = timeouts_.phone;
        quick.allowMs = 0;  // offer the key (the phone shows its prompt) but do not wait here
        std::string host;
        std::uint16_t port = 0;
        if (ParseTcpSerial(serial_, &host, &port)) {
            std::string error;
            if (auto stream = platform_.ConnectTcp(host, port, timeouts_.tcpConnectMs, &error)) {
                DirectLink link(platform_, std::make_unique<TcpChannel>(std::move(stream)), serial_,
                                quick);
                Failure f = link.Connect();
                out +=
                    ListLine(serial_, StateOf(f, link.State()),
                             f.problem == Problem::kNone ? &link.PhoneBanner() : nullptr, longForm);
            }
        }
        for (auto& phone : platform_.OpenUsbPhones()) {
            std::string serial = phone->Serial();
            DirectLink link(platform_, std::make_unique<UsbChannel>(std::move(phone)), serial,
                            quick);
            Failure f = link.Connect();
            out += ListLine(serial, StateOf(f, link.State()),
                            f.problem == Problem::kNone ? &link.PhoneBanner() : nullptr, longForm);
        }
        platform_.WriteOut(out + "\r\n");
        return 0;
    }

    GuardedPlatform guarded_;
    Platform& platform_;
    Timeouts timeouts_;
    std::string serial_;
};

}  // namespace

bool ParseTcpSerial(std::string_view serial, std::string* host, std::uint16_t* port) {
    std::size_t colon = serial.rfind(':');
    if (colon == serial.npos || colon == 0 || colon + 1 == serial.size()) return false;
    std::string_view digits = serial.substr(colon + 1);
    if (digits.size() > 5) return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    *host = std::string(serial.substr(0, colon));
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
        *host = host->substr(1, host->size() - 2);
    }
    *port = std::uint16_t(value);
    return true;
}

int RunAdbCommand(const std::vector<std::string>& args, Platform& platform,
                  const Timeouts& timeouts) {
    return Runner(platform, timeouts).Run(args);
}

}  // namespace adb
