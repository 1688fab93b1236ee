#include "carried/adb/core/route.h"

#include "carried/adb/core/host_server.h"
#include "carried/adb/core/server_client.h"
#include "carried/adb/core/shell_protocol.h"
#include "carried/adb/core/shell_session.h"

namespace adb {
namespace {

constexpr std::uint16_t kDefaultServerPort = 5037;

// Matching is by substring and in order, so the first rule that fits wins: a reason containing
// both " key" and "unauthorized" stays kOther with its text. For kNoPhone the server's words go in
// the third value, beside an empty second one.
Failure ClassifyServerFailure(const std::string& reason) {
    auto has = [&](std::string_view s) { return reason.find(s) != reason.npos; };
    // A key this computer cannot use (our server's words) is passed on as it is: the user
    // has to mend the key file, and no tap on the phone helps.
    if (has(" key")) return {Problem::kOther, reason};
    // The known reasons are told in our own words; only others are passed on.
    if (has("not found") || has("no devices") || has("no emulators") ||
        has("no device with transport id")) {
        return {Problem::kNoPhone, "", reason};
    }
    if (has("more than one")) return {Problem::kMultiple, ""};
    if (has("unauthorized") || has("authorizing")) return {Problem::kUnauthorized, ""};
    if (has("offline") || has("connecting")) return {Problem::kOffline, ""};
    return {Problem::kOther, reason};
}

// Maps the direct handshake's outcome onto the Problem set used for server replies: kLost and
// kProtocol count as offline, a refusal or missing key as kOther, and the error text is kept in
// each case.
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
    // Reached only for a value outside the listed enumerators.
    return {Problem::kOther, result.error};
}

// Output of a shell stream, v2 or legacy, to our stdout and stderr.
class ShellOutput {
  public:
    // The decoder's callback captures this, so a ShellOutput must stay where it was built; stderr
    // packets go to WriteErr and every other id to stdout.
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

    // Legacy streams are raw bytes passed straight to stdout; v2 bytes go through the decoder,
    // which calls the callback set up in the constructor.
    void Feed(const std::uint8_t* data, std::size_t size) {
        if (v2_) {
            decoder_.Feed(data, size);
        } else {
            platform_.WriteOut(std::string_view(reinterpret_cast<const char*>(data), size));
        }
    }

    // The exit code once the stream has ended; `broken` when it ended by a failure.
    int Finish(bool broken, const std::string& why) {
        // 255 stands both for a broken stream and for a v2 stream with no exit packet, after the
        // reason is printed in the broken case.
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
    // The lambda holds a reference to platform, so the returned function must not outlive it.
    return [&platform](std::string_view text) { platform.WriteErr(text); };
}

class DirectLink : public PhoneLink {
  public:
    // connection_ is built from *channel_, which works because channel_ is declared, and so
    // initialized, before connection_; swapping the two fields would hand Connection an empty
    // pointer.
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
        // The banner from the handshake decides between the v2 shell, with packets and an exit
        // status, and the legacy raw stream.
        bool v2 = connection_.PhoneBanner().HasFeature("shell_v2");
        ShellOutput output(platform_, v2);
        base::ByteBuffer first;
        // On v2 a close-stdin packet is handed to RunService with the service, since this shell
        // sends no input.
        if (v2) first = EncodeShellPacket(ShellPacketId::kCloseStdin, "");
        bool started = false;
        // started turns true at the first data; a failure before it is reported like a refused or
        // unreachable service, one after it as a broken stream ending in 255.
        Result r = connection_.RunService(ShellServiceName(v2, Pty::kRaw, "", command), first,
                                          [&](const base::ByteBuffer& data) {
                                              started = true;
                                              output.Feed(data.data(), data.size());
                                              return true;
                                          });
        if (!r.ok() && !started) return ReportUnstarted(r);
        return output.Finish(!r.ok(), r.error);
    }

    std::vector<std::string> Features() override { return connection_.PhoneBanner().features; }

    // A phone reached without a server runs one service at a time, to its end; streaming both
    // ways is what the server is for.
    bool Streams() override { return false; }
    // Always null after the message, because this link cannot hold a service open for the caller.
    std::unique_ptr<ByteStream> OpenService(const std::string&) override {
        platform_.WriteErr(
            "error: this command needs the adb server, and none could be reached or started "
            "(see 'adb start-server')\n");
        return nullptr;
    }

    int Reboot(const std::string& target) override {
        // Whatever the phone sends back is ignored.
        Result r = connection_.RunService("reboot:" + target, {},
                                          [&](const base::ByteBuffer&) { return true; });
        // The phone may drop the connection as it goes down; that is success too.
        if (r.ok() || r.outcome == Outcome::kLost) return 0;
        return ReportUnstarted(r);
    }

  private:
    // kRefused carries the phone's own reason; any other outcome is shown as an offline phone
    // followed by the detail, and the exit code is 1.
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
    // The base is built first, from the parameter, and only then does stream_ take ownership;
    // moving a unique_ptr leaves the object where it is, so the reference the base got stays valid
    // while this channel lives.
    explicit TcpChannel(std::unique_ptr<ByteStream> stream)
        : StreamPacketChannel(*stream), stream_(std::move(stream)) {}

  private:
    std::unique_ptr<ByteStream> stream_;
};

class UsbChannel : public UsbPacketChannel {
  public:
    // Same order as TcpChannel: the base gets phone->Pipes() before phone_ takes the phone, which
    // this object then keeps for its lifetime.
    explicit UsbChannel(std::unique_ptr<UsbPhone> phone)
        : UsbPacketChannel(phone->Pipes()), phone_(std::move(phone)) {}

  private:
    std::unique_ptr<UsbPhone> phone_;
};

class ServerLink : public PhoneLink {
  public:
    ServerLink(Platform& platform, std::uint16_t port, std::string serial, Selection selection,
               std::string state, int connectMs)
        : platform_(platform),
          port_(port),
          serial_(std::move(serial)),
          selection_(std::move(selection)),
          state_(std::move(state)),
          connectMs_(connectMs) {}

    std::string State() override { return state_; }

    // Asks the server, so the phone's own serial comes back even when it was chosen by USB, id or
    // any; on any failure the serial given to the Router is returned, which may be empty.
    std::string Serial() override {
        std::string text;
        auto stream = Open();
        if (stream && QueryServer(*stream, Prefix() + "get-serialno", &text).kind ==
                          ServerReply::Kind::kOkay) {
            return text;
        }
        return serial_;
    }

    std::vector<std::string> Features() override {
        std::vector<std::string> list;
        FeatureList(&list);
        return list;
    }

    // On success the stream is already switched to the phone and bound to the service, so its
    // bytes are the service's own; on failure the reason is on stderr and the result is null.
    std::unique_ptr<ByteStream> OpenService(const std::string& service) override {
        auto stream = Transport();
        if (!stream) return nullptr;
        ServerReply reply = SendServerRequest(*stream, service);
        if (reply.kind != ServerReply::Kind::kOkay) {
            Refused(reply);
            return nullptr;
        }
        return stream;
    }

    int Shell(const std::string& command) override {
        std::vector<std::string> features;
        // Features are looked up first; if that fails, nothing has been opened yet.
        if (!FeatureList(&features)) return 1;
        bool v2 = HasFeature(features, "shell_v2");
        auto stream = OpenService(ShellServiceName(v2, Pty::kRaw, "", command));
        if (!stream) return 1;
        ShellOutput output(platform_, v2);
        if (v2) {
            base::ByteBuffer close = EncodeShellPacket(ShellPacketId::kCloseStdin, "");
            std::string ignored;
            // A failed write is ignored, and the output is still read to its end.
            WriteAll(*stream, close.data(), close.size(), kSocketWriteWaitMs, &ignored);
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
        // The reply is drained until the server closes; a timeout or lost connection here still
        // gives 0, as the direct link does for a dropped connection.
        Pump(
            *stream, [](const std::uint8_t*, std::size_t) {}, &why);
        return 0;
    }

  private:
    // False (said on stderr) when the server refuses for a reason that is not its age.
    bool FeatureList(std::vector<std::string>* list) {
        list->clear();
        std::string features;
        auto stream = Open();
        // Broken returns 1, so this prints the error and yields false; the same trick turns
        // Refused into false below.
        if (!stream) return Broken("the adb server went away") == 0;
        ServerReply reply = QueryServer(*stream, Prefix() + "features", &features);
        // A FAIL whose reason matches no known problem is taken as an old server without the
        // features request, so the list stays empty and the legacy shell is used.
        if (reply.kind == ServerReply::Kind::kFail &&
            ClassifyServerFailure(reply.text).problem == Problem::kOther) {
            return true;  // a server from before feature lists: no features
        }
        if (reply.kind != ServerReply::Kind::kOkay) return Refused(reply) == 0;
        // Splits on commas and drops empty items: "shell_v2,,cmd" gives two entries, and an empty
        // reply gives none.
        for (std::size_t start = 0; start < features.size();) {
            std::size_t end = features.find(',', start);
            if (end == features.npos) end = features.size();
            if (end > start) list->push_back(features.substr(start, end - start));
            start = end + 1;
        }
        return true;
    }

    std::string Prefix() const { return selection_.HostPrefix(); }

    std::unique_ptr<ByteStream> Open() {
        std::string error;
        // The connect error is dropped; callers only see null.
        return platform_.ConnectTcp("127.0.0.1", port_, connectMs_, &error);
    }

    // Two steps on one connection: open it, then ask the server to switch it to the selected
    // phone, after which requests on it go to that phone.
    std::unique_ptr<ByteStream> Transport() {
        auto stream = Open();
        if (!stream) {
            Broken("the adb server went away");
            return nullptr;
        }
        ServerReply reply = SendServerRequest(*stream, selection_.TransportRequest());
        if (reply.kind != ServerReply::Kind::kOkay) {
            Refused(reply);
            return nullptr;
        }
        return stream;
    }

    template <typename Sink>
    bool Pump(ByteStream& stream, Sink sink, std::string* why) {
        // Big reads: each one costs a call, and a shell may stream megabytes.
        std::vector<std::uint8_t> buffer(256 * 1024);
        // Returns true only on a clean close; a timeout or read failure sets why and returns
        // false. Each chunk goes to sink as soon as it is read.
        while (true) {
            std::size_t got = 0;
            std::string error;
            switch (
                stream.ReadSome(buffer.data(), buffer.size(), &got, kServerReadTimeoutMs, &error)) {
                case IoStatus::kOk:
                    sink(buffer.data(), got);
                    break;
                case IoStatus::kClosed:
                    return true;
                case IoStatus::kTimeout:
                    *why = "the phone stopped answering";
                    return false;
                case IoStatus::kFailed:
                    *why = "the connection to the adb server was lost: " + error;
                    return false;
            }
        }
    }

    int Broken(const std::string& why) {
        platform_.WriteErr("error: " + why + "\n");
        return 1;
    }

    // A FAIL carries the server's own reason; any other reply that is not OKAY is shown as a
    // server failure. Both paths return exit code 1.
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
    Selection selection_;
    std::string state_;
    int connectMs_;
};

}  // namespace

// The prefix for host queries about one phone: kSerial with value "X" gives "host-serial:X:", to
// which a request such as get-state is appended. kAny and any value outside the switch use plain
// "host:".
std::string Selection::HostPrefix() const {
    switch (kind) {
        case Kind::kSerial:
            return "host-serial:" + value + ":";
        case Kind::kUsb:
            return "host-usb:";
        case Kind::kLocal:
            return "host-local:";
        case Kind::kId:
            return "host-transport-id:" + value + ":";
        case Kind::kAny:
            break;
    }
    return "host:";
}

// The request that switches a server connection to one phone, choosing it the same way HostPrefix
// does for each kind.
std::string Selection::TransportRequest() const {
    switch (kind) {
        case Kind::kSerial:
            return "host:transport:" + value;
        case Kind::kUsb:
            return "host:transport-usb";
        case Kind::kLocal:
            return "host:transport-local";
        case Kind::kId:
            return "host:transport-id:" + value;
        case Kind::kAny:
            break;
    }
    return "host:transport-any";
}

// Lines from a list (or a server) with LF ends, written with CR LF.
std::string WithCrLf(std::string_view text) {
    std::string out;
    for (char c : text) {
        // CR is added only before an LF not already preceded by one in the output, so "a\nb\r\n"
        // becomes "a\r\nb\r\n" and existing CR LF pairs stay single.
        if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
        out += c;
    }
    return out;
}

std::optional<std::uint16_t> Router::ServerPort() {
    // -P wins over the environment; when the chosen text is empty the default 5037 is used.
    std::string text =
        portOption_.empty() ? platform_.Environment("ANDROID_ADB_SERVER_PORT") : portOption_;
    if (text.empty()) return kDefaultServerPort;
    unsigned long value = 0;
    for (char c : text) {
        // Any non-digit rejects the whole text. The bound is tested before each further digit, so
        // the value never passes 655359: "70000" reaches 70000 and is caught below, while
        // "1234567" stops at its seventh digit.
        if (c < '0' || c > '9' || value > 65535) {
            value = 0;
            break;
        }
        value = value * 10 + unsigned(c - '0');
    }
    // Zero stands for a bad text as well as "0", so both are refused, and the message names where
    // the text came from.
    if (value == 0 || value > 65535) {
        platform_.WriteErr(portOption_.empty()
                               ? "adb: ANDROID_ADB_SERVER_PORT must be a number from 1 to 65535; "
                                 "not asking an adb server\n"
                               : "adb: -P must be a number from 1 to 65535\n");
        return std::nullopt;
    }
    return std::uint16_t(value);
}

// Connects once; a live connection is kept in first for reuse, and any says something answers. A
// server is started only if nothing answers, mayStart holds and the platform can start one; then
// ours is set as well, while a failed start leaves its reason in startError.
Router::ServerRoute Router::FindServer(bool mayStart) {
    ServerRoute r;
    std::optional<std::uint16_t> port = ServerPort();
    if (!port) return r;
    r.port = *port;
    std::string error;
    r.first = platform_.ConnectTcp("127.0.0.1", r.port, timeouts_.serverConnectMs, &error);
    if (r.first) {
        r.any = true;
        return r;
    }
    if (!mayStart || !platform_.CanStartServer()) return r;
    platform_.WriteErr("* daemon not running. starting it now on port " + std::to_string(r.port) +
                       " *\n");
    if (!platform_.StartServer(r.port, &r.startError)) {
        platform_.WriteErr("* failed to start daemon *\n");
        return r;
    }
    platform_.WriteErr("* daemon started successfully *\n");
    r.any = r.ours = true;
    return r;
}

// Commands that reach a phone start our server unless the environment asks them not to.
Router::ServerRoute Router::FindServerForPhone() {
    // Any value other than exactly "1", unset included, allows starting.
    bool mayStart = platform_.Environment("UPDATESWITCH_ADB_NO_SERVER_START") != "1";
    ServerRoute r = FindServer(mayStart);
    // startError is set only when a start was tried and failed; the caller then carries on without
    // a server.
    if (!r.startError.empty()) {
        platform_.WriteErr("adb: " + r.startError + "; reaching the phone without a server\n");
    }
    return r;
}

// The route's unused connection, or a new one.
std::unique_ptr<ByteStream> Router::ServerStream(ServerRoute& r) {
    // The first connection is handed out once; later calls connect again.
    if (r.first) return std::move(r.first);
    std::string error;
    return platform_.ConnectTcp("127.0.0.1", r.port, timeouts_.serverConnectMs, &error);
}

// Something answers on the port but does not speak adb: said once, then the direct routes.
void Router::NotAnAdbServer(ServerRoute& r) {
    if (r.notAdb) return;
    r.notAdb = true;
    platform_.WriteErr("adb: port " + std::to_string(r.port) +
                       " is held by a program that is not an adb server; reaching the phone "
                       "without a server\n");
}

// Whether the server is ours: host:version answers with our number.
bool Router::IsOurs(ServerRoute& r) {
    // Only true is cached: while something answers but is not known to be ours, each call asks
    // again on a new connection.
    if (r.ours || !r.any) return r.ours;
    auto stream = ServerStream(r);
    std::string text;
    ServerReply reply;
    if (stream) reply = QueryServer(*stream, "host:version", &text);
    if (reply.kind == ServerReply::Kind::kBroken) NotAnAdbServer(r);
    // The version must be exactly four hex digits and equal kOurServerVersion; any other answer
    // counts as not ours.
    if (reply.kind != ServerReply::Kind::kOkay || text.size() != 4) return false;
    r.ours = ParseHexLength(text.data()) == kOurServerVersion;
    return r.ours;
}

Selection Router::Selected() const {
    // A serial given apart from the selection is used only when nothing else was selected.
    if (selection_.kind == Selection::Kind::kAny && !serial_.empty()) {
        return {Selection::Kind::kSerial, serial_};
    }
    return selection_;
}

// Finds the one phone the command is for and runs `action` on it, or reports why not.
int Router::WithPhone(const std::function<int(PhoneLink&)>& action, const ReportFailure& report) {
    ServerRoute route = FindServerForPhone();
    std::string host;
    std::uint16_t port = 0;
    Selection selection = Selected();
    bool bySerial = selection.kind == Selection::Kind::kSerial;

    if (route.any) {
        auto stream = ServerStream(route);
        // A server that was started by us or is known to be ours must answer; losing it is
        // reported, not a reason to go direct.
        if (!stream && route.ours) return report({Problem::kOther, "the adb server went away"});
        if (stream) {
            std::string state;
            std::string prefix = selection.HostPrefix();
            ServerReply reply = QueryServer(*stream, prefix + "get-state", &state);
            // The query connection closes here; ServerLink opens its own for each request.
            stream.reset();
            // Older servers answer OKAY with the state even when no phone is usable:
            // "unknown" for none (a phone on USB may still be free for us), or the state
            // of a phone they cannot use.
            if (reply.kind == ServerReply::Kind::kOkay && state != "unknown" && !state.empty()) {
                // The state text is classified by the same substring rules as a FAIL reason: an
                // offline or unauthorized phone is reported, anything else is taken as usable.
                Failure f = ClassifyServerFailure(state);
                if (f.problem == Problem::kOffline || f.problem == Problem::kUnauthorized) {
                    return report(f);
                }
                ServerLink link(platform_, route.port, serial_, selection, state,
                                timeouts_.serverConnectMs);
                return action(link);
            }
            if (reply.kind == ServerReply::Kind::kFail) {
                Failure f = ClassifyServerFailure(reply.text);
                // A phone another server does not know may still be on USB, free for us;
                // ours owns every USB phone.
                if (f.problem != Problem::kNoPhone || IsOurs(route)) return report(f);
            } else if (IsOurs(route)) {
                return report({Problem::kOther, "the adb server failed: " + reply.text});
            } else if (reply.kind == ServerReply::Kind::kBroken) {
                NotAnAdbServer(route);
            }
        }
    }

    // A HOST:PORT phone that no server keeps is ours to connect directly; one that another
    // server keeps is reached through it, so that commands needing a server work too.
    if (bySerial && ParseTcpSerial(serial_, &host, &port) && !IsOurs(route)) {
        std::string error;
        // The connect error becomes the no-phone reason.
        auto stream = platform_.ConnectTcp(host, port, timeouts_.tcpConnectMs, &error);
        if (!stream) return report({Problem::kNoPhone, error});
        DirectLink link(platform_, std::make_unique<TcpChannel>(std::move(stream)), serial_,
                        timeouts_.phone);
        // Connect runs the handshake, and the action runs only when it succeeded.
        Failure f = link.Connect();
        if (f.problem != Problem::kNone) return report(f);
        return action(link);
    }

    // Without a server: transport ids and TCP phones without HOST:PORT are the server's.
    if (selection.kind == Selection::Kind::kLocal) {
        return report({Problem::kNoPhone, "", "no emulators found"});
    }
    if (selection.kind == Selection::Kind::kId) {
        return report(
            {Problem::kNoPhone, "", "no device with transport id '" + selection.value + "'"});
    }
    // Every USB phone is opened to read its serial; with no serial given all of them match.
    std::vector<std::unique_ptr<UsbPhone>> phones = platform_.OpenUsbPhones();
    std::vector<std::unique_ptr<UsbPhone>> matching;
    for (auto& p : phones) {
        if (!bySerial || p->Serial() == serial_) matching.push_back(std::move(p));
    }
    phones.clear();  // close the others before talking to ours
    if (matching.empty()) {
        if (bySerial) return report({Problem::kNoPhone, "", "device '" + serial_ + "' not found"});
        if (selection.kind == Selection::Kind::kUsb) {
            return report({Problem::kNoPhone, "", "no devices found"});
        }
        return report({Problem::kNoPhone, ""});
    }
    // With two or more matching phones none is chosen.
    if (matching.size() > 1) return report({Problem::kMultiple, ""});
    // The serial is read before the phone moves into the channel, since matching[0] is empty
    // afterwards.
    std::string serial = matching[0]->Serial();
    DirectLink link(platform_, std::make_unique<UsbChannel>(std::move(matching[0])), serial,
                    timeouts_.phone);
    Failure f = link.Connect();
    if (f.problem != Problem::kNone) return report(f);
    return action(link);
}

namespace {

// A phone whose handshake failed is listed as unauthorized or, for any other problem, offline;
// only a successful one shows the state from its banner.
std::string StateOf(const Failure& f, const std::string& state) {
    switch (f.problem) {
        case Problem::kNone:
            return state;
        case Problem::kUnauthorized:
            return "unauthorized";
        default:
            return "offline";
    }
}

// The short form is serial TAB state. The long form pads the serial to 22 characters, so "abc"
// gets 19 spaces before " device", then adds product, model and device when a banner is given and
// they are non-empty. Lines end in CR LF.
std::string ListLine(const std::string& serial, const std::string& state, const Banner* banner,
                     bool longForm) {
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

}  // namespace

// Lists phones reachable without a server: the HOST:PORT serial given to the Router, if it parses
// and connects, then every USB phone. A TCP phone that does not connect is left out.
std::string Router::DirectDeviceList(bool longForm) {
    std::string out;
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
            out += ListLine(serial_, StateOf(f, link.State()),
                            f.problem == Problem::kNone ? &link.PhoneBanner() : nullptr, longForm);
        }
    }
    for (auto& phone : platform_.OpenUsbPhones()) {
        std::string serial = phone->Serial();
        // Each phone is handshaken in turn, and its line shows the outcome.
        DirectLink link(platform_, std::make_unique<UsbChannel>(std::move(phone)), serial, quick);
        Failure f = link.Connect();
        out += ListLine(serial, StateOf(f, link.State()),
                        f.problem == Problem::kNone ? &link.PhoneBanner() : nullptr, longForm);
    }
    return out;
}

}  // namespace adb
