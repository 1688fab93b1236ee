#pragma once
// How a command reaches its phone, decided in one place (Router): through an adb server that
// answers on the port (ours, started here when nothing answers, or another adb's, used as it
// is), or directly over TCP or USB when no server can be had. And the links to one phone that
// each route gives.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carried/adb/core/command_line.h"

namespace adb {

enum class Problem { kNone, kNoPhone, kMultiple, kOffline, kUnauthorized, kOther };

struct Failure {
    Failure() = default;
    Failure(Problem p, std::string d, std::string s = {})
        : problem(p), detail(std::move(d)), said(std::move(s)) {}

    Problem problem = Problem::kNone;
    std::string detail;
    // The server's own words for a phone it cannot pick ("device 'S' not found", "no devices
    // found", "no device with transport id 'N'"), empty when it gave none.
    std::string said;
};

// Which phone a command is for: -s SERIAL (or ANDROID_SERIAL), -d, -e or -t ID.
struct Selection {
    enum class Kind { kAny, kSerial, kUsb, kLocal, kId } kind = Kind::kAny;
    std::string value;  // the serial or the transport id

    // The host service prefix ("host:", "host-serial:S:", "host-usb:", "host-local:",
    // "host-transport-id:N:") and the request that switches to the phone.
    std::string HostPrefix() const;
    std::string TransportRequest() const;
};

// One usable phone, reached one way or another.
class PhoneLink {
  public:
    virtual ~PhoneLink() = default;
    virtual std::string State() = 0;
    virtual std::string Serial() = 0;
    // Runs a shell command, passing its output through; returns the exit code to use.
    virtual int Shell(const std::string& command) = 0;
    virtual int Reboot(const std::string& target) = 0;
    // The phone's feature list ("shell_v2", "stat_v2", ...), empty when it cannot be had.
    virtual std::vector<std::string> Features() = 0;
    // A stream to `service` on the phone, both ways, for commands that stream (files, apps, an
    // interactive shell). nullptr when it cannot be opened; the reason is then already on stderr.
    virtual std::unique_ptr<ByteStream> OpenService(const std::string& service) = 0;
    // False where OpenService always refuses (a phone reached without a server).
    virtual bool Streams() { return true; }
};

using ReportFailure = std::function<int(const Failure&)>;

// Lines from a list (or a server) with LF ends, written with CR LF.
std::string WithCrLf(std::string_view text);

class Router {
  public:
    Router(Platform& platform, const Timeouts& timeouts, std::string serial, std::string portOption)
        : platform_(platform),
          timeouts_(timeouts),
          serial_(std::move(serial)),
          portOption_(std::move(portOption)) {}

    // How a command reaches its phone is decided here: through an adb server that answers on
    // the port (ours, which this starts when nothing answers, or another adb's, used as it is),
    // or directly when no server can be had.
    struct ServerRoute {
        std::uint16_t port = 0;
        std::unique_ptr<ByteStream> first;  // the connection that found the server, unused yet
        bool any = false;                   // a server answers
        bool ours = false;                  // known to be our own server
        std::string startError;             // why ours could not be started
        bool notAdb = false;                // what answers is not an adb server (said once)
    };

    // -P, else ANDROID_ADB_SERVER_PORT, else 5037; nullopt (said on stderr) when malformed.
    std::optional<std::uint16_t> ServerPort();
    // Finds a server on the port; starts ours there when nothing answers and mayStart.
    ServerRoute FindServer(bool mayStart);
    // The same for commands that reach a phone: they start ours unless the environment says
    // UPDATESWITCH_ADB_NO_SERVER_START=1, and say so when it cannot be started.
    ServerRoute FindServerForPhone();
    // The route's unused connection, or a new one.
    std::unique_ptr<ByteStream> ServerStream(ServerRoute& r);
    // Whether the server is ours: host:version answers with our number.
    bool IsOurs(ServerRoute& r);
    // Finds the one phone the command is for and runs `action` on it, or reports why not.
    int WithPhone(const std::function<int(PhoneLink&)>& action, const ReportFailure& report);
    // -d, -e and -t choose by transport instead of by serial.
    void Select(const Selection& selection) { selection_ = selection; }
    // The phone the command is for: the -d/-e/-t choice, else the serial, else any.
    Selection Selected() const;
    // Without a server: the phones on USB, and a TCP phone named by -s or ANDROID_SERIAL, as
    // lines of `adb devices` (CR LF).
    std::string DirectDeviceList(bool longForm);

  private:
    void NotAnAdbServer(ServerRoute& r);

    Platform& platform_;
    Timeouts timeouts_;
    std::string serial_;
    std::string portOption_;
    Selection selection_;
};

}  // namespace adb
